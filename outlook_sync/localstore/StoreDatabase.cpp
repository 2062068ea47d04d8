#include "outlook_sync/localstore/StoreDatabase.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "logging/Strings.h"

namespace kvl::localstore {

namespace {

constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(key, value) VALUES('txn', 0);
CREATE TABLE IF NOT EXISTS used_ids(entry_id BLOB PRIMARY KEY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS profiles(
    id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, is_default INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS stores(
    id INTEGER PRIMARY KEY, profile_id INTEGER NOT NULL REFERENCES profiles(id),
    entry_id BLOB NOT NULL UNIQUE, name TEXT NOT NULL, is_default INTEGER NOT NULL DEFAULT 0,
    accepted_flags TEXT, refuse_advise INTEGER NOT NULL DEFAULT 0, error_text TEXT,
    error_component TEXT, page_size INTEGER NOT NULL DEFAULT 0,
    root_folder INTEGER, inbox_folder INTEGER, calendar_folder INTEGER, contacts_folder INTEGER);
CREATE TABLE IF NOT EXISTS folders(
    id INTEGER PRIMARY KEY, store_id INTEGER NOT NULL REFERENCES stores(id), parent_id INTEGER,
    entry_id BLOB NOT NULL UNIQUE, name TEXT NOT NULL, container_class TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS folders_parent ON folders(parent_id, id);
CREATE TABLE IF NOT EXISTS items(
    id INTEGER PRIMARY KEY, folder_id INTEGER NOT NULL REFERENCES folders(id),
    entry_id BLOB NOT NULL UNIQUE, message_class TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS items_folder ON items(folder_id, id);
CREATE TABLE IF NOT EXISTS props(
    item_id INTEGER NOT NULL, tag INTEGER NOT NULL, value, PRIMARY KEY(item_id, tag)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS named_props(
    id INTEGER PRIMARY KEY, guid BLOB NOT NULL, lid INTEGER NOT NULL, UNIQUE(guid, lid));
CREATE TABLE IF NOT EXISTS changes(
    seq INTEGER PRIMARY KEY AUTOINCREMENT, txn INTEGER NOT NULL, store_id INTEGER NOT NULL,
    event INTEGER NOT NULL, object_type INTEGER NOT NULL, entry_id BLOB NOT NULL,
    parent_entry_id BLOB);
)sql";

constexpr int kObjectFolder = 3;   // MAPI_FOLDER
constexpr int kObjectMessage = 5;  // MAPI_MESSAGE

std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

std::string joinFlags(const std::vector<std::uint32_t>& flags) {
    std::string out;
    for (std::uint32_t f : flags) {
        if (!out.empty())
            out += ',';
        out += std::to_string(f);
    }
    return out;
}

}  // namespace

std::string defaultDatabasePath() {
    const std::string explicitPath = envOr("KORVEL_LOCAL_STORE", "");
    if (!explicitPath.empty())
        return explicitPath;
    const std::string data = envOr("XDG_DATA_HOME", envOr("HOME", "") + "/.local/share");
    return data + "/Tavrin/LocalStore/store.db";
}

std::string hexText(const std::uint8_t* data, std::size_t size) {
    return toUpper(kvl::hexText(data, size));
}

std::optional<Bytes> parseHex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = kvl::hexDigitValue(text[i]);
        const int low = kvl::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return out;
}

// ---- Statement ----------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, const char* sql) : statement_(db, sql) {
    const int rc = statement_.prepare();
    if (rc != SQLITE_OK)
        throw StoreError("cannot prepare a statement of the store: " + statement_.failureText(rc));
}

void Statement::check(int code) const {
    if (code != SQLITE_OK)
        throw StoreError(statement_.failureText(code));
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(statement_.bind(index, value));
    return *this;
}

Statement& Statement::bind(int index, const std::string& value) {
    check(statement_.bind(index, value));
    return *this;
}

Statement& Statement::bind(int index, const Bytes& value) {
    check(statement_.bind(index, value));
    return *this;
}

Statement& Statement::bindNull(int index) {
    check(statement_.bindNull(index));
    return *this;
}

bool Statement::step() {
    const int rc = statement_.step();
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    const std::string text = statement_.failureText(rc);
    statement_.reset();
    throw StoreError(text);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    statement_.reset();
    statement_.clearBindings();
}

// ---- Database -----------------------------------------------------------------------------------

Database::Database(const std::string& path) : path_(path) {
    const std::filesystem::path file(path);
    std::error_code ec;
    if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path())) {
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec)
            throw StoreError("cannot create the folder of " + path + ": " + ec.message());
        ::chmod(file.parent_path().c_str(), 0700);
    }
    // A new file is made private before SQLite first writes to it (its journal files take its
    // mode). An existing file is left alone: closing a descriptor of it would drop the POSIX locks
    // that other connections of this process hold on it.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            throw StoreError("cannot create " + path + ": " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
    }
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string text = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open the store " + path + ": " + text);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA foreign_keys=ON");
        exec(kSchema);
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

Database::~Database() {
    sqlite3_close(db_);
}

void Database::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        throw StoreError(text);
    }
}

std::int64_t Database::dataVersion() {
    Statement s(db_, "PRAGMA data_version");
    return s.step() ? s.integer(0) : 0;
}

// ---- StoreWriter --------------------------------------------------------------------------------

StoreWriter::StoreWriter(Database& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
    try {
        Statement(db_.handle(), "UPDATE meta SET value = value + 1 WHERE key = 'txn'").run();
        Statement s(db_.handle(), "SELECT value FROM meta WHERE key = 'txn'");
        s.step();
        txn_ = s.integer(0);
    } catch (...) {
        db_.exec("ROLLBACK");
        throw;
    }
}

StoreWriter::~StoreWriter() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (const StoreError&) {
            // Nothing more to undo: the transaction is gone with the failure.
        }
    }
}

void StoreWriter::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

Bytes StoreWriter::newEntryId() {
    Statement insert(db_.handle(), "INSERT OR IGNORE INTO used_ids(entry_id) VALUES(?)");
    for (;;) {
        Bytes id(16);
        std::size_t got = 0;
        while (got < id.size()) {
            const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
            if (n < 0 && errno != EINTR)
                throw StoreError(std::string("getrandom: ") + std::strerror(errno));
            if (n > 0)
                got += static_cast<std::size_t>(n);
        }
        insert.reset();
        insert.bind(1, id).run();
        if (sqlite3_changes(db_.handle()) == 1)
            return id;
    }
}

void StoreWriter::logChange(std::int64_t storeId, ChangeEvent event, int objectType,
                            const Bytes& entryId, const Bytes& parentId) {
    Statement s(db_.handle(),
                "INSERT INTO changes(txn, store_id, event, object_type, entry_id, parent_entry_id) "
                "VALUES(?, ?, ?, ?, ?, ?)");
    s.bind(1, txn_).bind(2, storeId).bind(3, static_cast<std::int64_t>(event));
    s.bind(4, std::int64_t{objectType}).bind(5, entryId).bind(6, parentId).run();
}

std::int64_t StoreWriter::addProfile(const std::string& name, bool isDefault) {
    if (name.empty())
        throw StoreError("a profile needs a name");
    if (isDefault)
        Statement(db_.handle(), "UPDATE profiles SET is_default = 0").run();
    Statement s(db_.handle(), "INSERT INTO profiles(name, is_default) VALUES(?, ?)");
    try {
        s.bind(1, name).bind(2, std::int64_t{isDefault}).run();
    } catch (const StoreError&) {
        throw StoreError("a profile named '" + name + "' exists already");
    }
    return sqlite3_last_insert_rowid(db_.handle());
}

std::int64_t StoreWriter::createFolder(std::int64_t storeId, std::optional<std::int64_t> parent,
                                       const std::string& name, const std::string& containerClass,
                                       Bytes* entryId, const Bytes& parentEntryId) {
    *entryId = newEntryId();
    Statement s(db_.handle(),
                "INSERT INTO folders(store_id, parent_id, entry_id, name, container_class) "
                "VALUES(?, ?, ?, ?, ?)");
    s.bind(1, storeId);
    if (parent)
        s.bind(2, *parent);
    else
        s.bindNull(2);
    s.bind(3, *entryId).bind(4, name).bind(5, containerClass).run();
    const std::int64_t id = sqlite3_last_insert_rowid(db_.handle());
    if (parent)
        logChange(storeId, ChangeEvent::Created, kObjectFolder, *entryId, parentEntryId);
    return id;
}

Bytes StoreWriter::addStore(const std::string& profile, const std::string& name,
                            const StoreOptions& options) {
    if (name.empty())
        throw StoreError("a store needs a name");
    Statement p(db_.handle(), "SELECT id FROM profiles WHERE name = ?");
    if (!p.bind(1, profile).step())
        throw StoreError("no profile named '" + profile + "'");
    const std::int64_t profileId = p.integer(0);
    if (options.isDefault)
        Statement(db_.handle(), "UPDATE stores SET is_default = 0 WHERE profile_id = ?")
            .bind(1, profileId)
            .run();
    const Bytes storeEntry = newEntryId();
    Statement s(db_.handle(),
                "INSERT INTO stores(profile_id, entry_id, name, is_default, accepted_flags, "
                "refuse_advise, error_text, error_component, page_size) "
                "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
    s.bind(1, profileId).bind(2, storeEntry).bind(3, name).bind(4, std::int64_t{options.isDefault});
    if (options.acceptedOpenFlags.empty())
        s.bindNull(5);
    else
        s.bind(5, joinFlags(options.acceptedOpenFlags));
    s.bind(6, std::int64_t{options.refuseAdvise});
    if (options.errorText.empty())
        s.bindNull(7);
    else
        s.bind(7, options.errorText);
    if (options.errorComponent.empty())
        s.bindNull(8);
    else
        s.bind(8, options.errorComponent);
    s.bind(9, std::int64_t{options.pageSize}).run();
    const std::int64_t storeId = sqlite3_last_insert_rowid(db_.handle());

    Bytes rootEntry;
    Bytes entry;
    const std::int64_t root = createFolder(storeId, std::nullopt, "", "", &rootEntry, {});
    const std::int64_t inbox = createFolder(storeId, root, "Inbox", "IPF.Note", &entry, rootEntry);
    const std::int64_t calendar =
        createFolder(storeId, root, "Calendar", "IPF.Appointment", &entry, rootEntry);
    const std::int64_t contacts =
        createFolder(storeId, root, "Contacts", "IPF.Contact", &entry, rootEntry);
    Statement u(db_.handle(),
                "UPDATE stores SET root_folder = ?, inbox_folder = ?, calendar_folder = ?, "
                "contacts_folder = ? WHERE id = ?");
    u.bind(1, root).bind(2, inbox).bind(3, calendar).bind(4, contacts).bind(5, storeId).run();
    return storeEntry;
}

std::int64_t StoreWriter::folderRow(const Bytes& folder, std::int64_t* storeId) {
    Statement s(db_.handle(), "SELECT id, store_id FROM folders WHERE entry_id = ?");
    if (!s.bind(1, folder).step())
        throw StoreError("no folder " + hexText(folder));
    *storeId = s.integer(1);
    return s.integer(0);
}

Bytes StoreWriter::addFolder(const Bytes& parentFolder, const std::string& name,
                             const std::string& containerClass) {
    if (name.empty())
        throw StoreError("a folder needs a name");
    std::int64_t storeId = 0;
    const std::int64_t parent = folderRow(parentFolder, &storeId);
    Bytes entry;
    createFolder(storeId, parent, name, containerClass, &entry, parentFolder);
    return entry;
}

Bytes StoreWriter::storeByName(const std::string& name) {
    Statement s(db_.handle(), "SELECT entry_id FROM stores WHERE name = ? ORDER BY id LIMIT 1");
    if (!s.bind(1, name).step())
        throw StoreError("no store named '" + name + "'");
    return s.blob(0);
}

Bytes StoreWriter::defaultFolder(const std::string& storeName, const std::string& kind) {
    const char* sql = nullptr;
    if (kind == "calendar")
        sql =
            "SELECT f.entry_id FROM stores s JOIN folders f ON f.id = s.calendar_folder "
            "WHERE s.name = ? ORDER BY s.id LIMIT 1";
    else if (kind == "contacts")
        sql =
            "SELECT f.entry_id FROM stores s JOIN folders f ON f.id = s.contacts_folder "
            "WHERE s.name = ? ORDER BY s.id LIMIT 1";
    else if (kind == "inbox")
        sql =
            "SELECT f.entry_id FROM stores s JOIN folders f ON f.id = s.inbox_folder "
            "WHERE s.name = ? ORDER BY s.id LIMIT 1";
    else if (kind == "root")
        sql =
            "SELECT f.entry_id FROM stores s JOIN folders f ON f.id = s.root_folder "
            "WHERE s.name = ? ORDER BY s.id LIMIT 1";
    else
        throw StoreError("no default folder kind '" + kind + "'");
    Statement s(db_.handle(), sql);
    if (!s.bind(1, storeName).step())
        throw StoreError("no store named '" + storeName + "'");
    return s.blob(0);
}

void StoreWriter::writeProperties(std::int64_t item, const std::vector<Property>& properties) {
    Statement remove(db_.handle(), "DELETE FROM props WHERE item_id = ? AND (tag >> 16) = ?");
    Statement insert(db_.handle(), "INSERT INTO props(item_id, tag, value) VALUES(?, ?, ?)");
    for (const Property& p : properties) {
        // One value per property id, whatever its type.
        remove.reset();
        remove.bind(1, item).bind(2, std::int64_t{p.tag >> 16}).run();
        insert.reset();
        insert.bind(1, item).bind(2, std::int64_t{p.tag});
        if (const auto* n = std::get_if<std::int64_t>(&p.data))
            insert.bind(3, *n);
        else if (const auto* t = std::get_if<std::string>(&p.data))
            insert.bind(3, *t);
        else
            insert.bind(3, std::get<Bytes>(p.data));
        insert.run();
    }
}

Bytes StoreWriter::addItem(const Bytes& folder, const std::string& messageClass,
                           const std::vector<Property>& properties) {
    std::int64_t storeId = 0;
    const std::int64_t folderId = folderRow(folder, &storeId);
    const Bytes entry = newEntryId();
    Statement s(db_.handle(),
                "INSERT INTO items(folder_id, entry_id, message_class) VALUES(?, ?, ?)");
    s.bind(1, folderId).bind(2, entry).bind(3, messageClass).run();
    writeProperties(sqlite3_last_insert_rowid(db_.handle()), properties);
    logChange(storeId, ChangeEvent::Created, kObjectMessage, entry, folder);
    return entry;
}

void StoreWriter::modifyItem(const Bytes& item, const std::vector<Property>& properties,
                             const std::vector<std::uint32_t>& removed) {
    Statement s(db_.handle(),
                "SELECT i.id, f.store_id, f.entry_id FROM items i JOIN folders f "
                "ON f.id = i.folder_id WHERE i.entry_id = ?");
    if (!s.bind(1, item).step())
        throw StoreError("no item " + hexText(item));
    const std::int64_t id = s.integer(0);
    writeProperties(id, properties);
    Statement remove(db_.handle(), "DELETE FROM props WHERE item_id = ? AND (tag >> 16) = ?");
    for (std::uint32_t tag : removed) {
        remove.reset();
        remove.bind(1, id).bind(2, std::int64_t{tag >> 16}).run();
    }
    logChange(s.integer(1), ChangeEvent::Modified, kObjectMessage, item, s.blob(2));
}

void StoreWriter::deleteItem(const Bytes& item) {
    Statement s(db_.handle(),
                "SELECT i.id, f.store_id, f.entry_id FROM items i JOIN folders f "
                "ON f.id = i.folder_id WHERE i.entry_id = ?");
    if (!s.bind(1, item).step())
        throw StoreError("no item " + hexText(item));
    const std::int64_t id = s.integer(0);
    Statement(db_.handle(), "DELETE FROM props WHERE item_id = ?").bind(1, id).run();
    Statement(db_.handle(), "DELETE FROM items WHERE id = ?").bind(1, id).run();
    logChange(s.integer(1), ChangeEvent::Deleted, kObjectMessage, item, s.blob(2));
}

std::string StoreWriter::messageClassOf(const Bytes& item) {
    Statement s(db_.handle(), "SELECT message_class FROM items WHERE entry_id = ?");
    if (!s.bind(1, item).step())
        throw StoreError("no item " + hexText(item));
    return s.text(0);
}

std::uint32_t StoreWriter::namedPropertyId(const std::uint8_t guid[16], std::int32_t lid) {
    const Bytes set(guid, guid + 16);
    Statement find(db_.handle(), "SELECT id FROM named_props WHERE guid = ? AND lid = ?");
    if (find.bind(1, set).bind(2, std::int64_t{lid}).step())
        return static_cast<std::uint32_t>(find.integer(0));
    Statement add(db_.handle(),
                  "INSERT INTO named_props(id, guid, lid) "
                  "VALUES((SELECT COALESCE(MAX(id) + 1, 32768) FROM named_props), ?, ?)");
    add.bind(1, set).bind(2, std::int64_t{lid}).run();
    const auto id = static_cast<std::uint32_t>(sqlite3_last_insert_rowid(db_.handle()));
    if (id > 0xFFFE)
        throw StoreError("no named property id left");
    return id;
}

}  // namespace kvl::localstore
