#pragma once

// A store's default calendar whose items the provider cannot read, while every other folder reads
// as before: a view stands in for the items table and raises an error on that folder's rows, so the
// provider's contents table of the folder fails as a damaged store's would. While it is in place
// the store's schema cannot be set up again, so kvl-store cannot open the store.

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

inline void makeCalendarUnreadable(const std::string& databasePath, const std::string& storeName) {
    std::string quotedName = "'";
    for (char c : storeName)
        quotedName += c == '\'' ? std::string("''") : std::string(1, c);
    quotedName += "'";
    runOnStore(databasePath,
               "ALTER TABLE items RENAME TO items_kept;"
               "CREATE VIEW items AS SELECT id, folder_id, entry_id, CASE WHEN folder_id = "
               "(SELECT calendar_folder FROM stores WHERE name = " +
                   quotedName +
                   " ORDER BY id LIMIT 1) THEN json('unreadable') ELSE message_class END AS "
                   "message_class FROM items_kept;");
}

inline void makeCalendarReadable(const std::string& databasePath) {
    runOnStore(databasePath, "DROP VIEW items; ALTER TABLE items_kept RENAME TO items;");
}

}  // namespace kvlt
