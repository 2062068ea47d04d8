#pragma once

// Folders of a store that the provider cannot read, while every other folder reads as before: a
// view stands in for a table of the store and raises an error on the rows of those folders, so the
// provider's table of them fails as a damaged store's would. makeItemsUnreadable spoils the items
// of one of the store's default folders (its contents table fails), makeChildCalendarsUnreadable
// the folders below the store's calendar (the hierarchy tables of the store's folders fail). While
// a view is in place the store's schema cannot be set up again, so kvl-store cannot open the store.

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace kvlt {

// The statements run on a plain connection to the store file (not the store's own, which would
// set its schema up on opening).
inline void runOnStore(const std::string& databasePath, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + databasePath);
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        throw std::runtime_error(text);
}

// The id of a default folder of the first store of the name: folderColumn "calendar_folder" or
// "contacts_folder", as SQL.
inline std::string defaultFolderOf(const std::string& storeName, const std::string& folderColumn) {
    std::string quotedName = "'";
    for (char c : storeName)
        quotedName += c == '\'' ? std::string("''") : std::string(1, c);
    quotedName += "'";
    return "(SELECT " + folderColumn + " FROM stores WHERE name = " + quotedName +
           " ORDER BY id LIMIT 1)";
}

inline void makeItemsUnreadable(const std::string& databasePath, const std::string& storeName,
                                const std::string& folderColumn) {
    runOnStore(databasePath,
               "ALTER TABLE items RENAME TO items_kept;"
               "CREATE VIEW items AS SELECT id, folder_id, entry_id, CASE WHEN folder_id = " +
                   defaultFolderOf(storeName, folderColumn) +
                   " THEN json('unreadable') ELSE message_class END AS message_class FROM "
                   "items_kept;");
}

inline void makeCalendarUnreadable(const std::string& databasePath, const std::string& storeName) {
    makeItemsUnreadable(databasePath, storeName, "calendar_folder");
}

inline void makeItemsReadable(const std::string& databasePath) {
    runOnStore(databasePath, "DROP VIEW items; ALTER TABLE items_kept RENAME TO items;");
}

inline void makeCalendarReadable(const std::string& databasePath) {
    makeItemsReadable(databasePath);
}

inline void makeChildCalendarsUnreadable(const std::string& databasePath,
                                         const std::string& storeName) {
    runOnStore(databasePath,
               "ALTER TABLE folders RENAME TO folders_kept;"
               "CREATE VIEW folders AS SELECT id, store_id, parent_id, entry_id, CASE WHEN "
               "parent_id = " +
                   defaultFolderOf(storeName, "calendar_folder") +
                   " THEN json('unreadable') ELSE name END AS name, container_class FROM "
                   "folders_kept;");
}

inline void makeFoldersReadable(const std::string& databasePath) {
    runOnStore(databasePath, "DROP VIEW folders; ALTER TABLE folders_kept RENAME TO folders;");
}

}  // namespace kvlt
