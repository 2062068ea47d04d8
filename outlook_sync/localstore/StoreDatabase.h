#pragma once

// The local calendar and address book behind the MAPI provider libtavrin-mapi-store.so: one SQLite
// database of profiles, their stores, the stores' folders and the folders' items, each item a bag
// of MAPI properties keyed by property tag. Named properties get their ids (0x8000 and up) from one
// table of the database. Every change is written in one transaction together with its rows of the
// change log (one transaction number per transaction), which the provider's notification thread
// turns into change notifications.
//
// Entry ids are 16 random bytes; every id ever handed out is recorded, so that an id is never
// handed out twice and a deleted object's id never names a new one.
//
// All SQL takes its values as bound parameters. Failures throw StoreError with SQLite's text.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/SqlStatement.h"

namespace kvl::localstore {

class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

// The database file: $KORVEL_LOCAL_STORE when set, else
// ${XDG_DATA_HOME:-$HOME/.local/share}/Tavrin/LocalStore/store.db.
std::string defaultDatabasePath();

// Entry ids as text: two upper-case hexadecimal digits per byte; parsing accepts either case and
// gives nothing for odd lengths or other characters.
std::string hexText(const std::uint8_t* data, std::size_t size);
inline std::string hexText(const Bytes& bytes) {
    return hexText(bytes.data(), bytes.size());
}
std::optional<Bytes> parseHex(const std::string& text);

// One prepared statement of the store; parameters are numbered from 1, columns from 0. Failures
// throw StoreError with SQLite's text.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql);

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, const std::string& value);
    Statement& bind(int index, const Bytes& value);
    Statement& bindNull(int index);
    // One step: true with a row, false when the statement is done.
    bool step();
    // Steps to the end (for statements without rows).
    void run();
    void reset();

    bool isNull(int column) const { return statement_.columnType(column) == SQLITE_NULL; }
    int type(int column) const { return statement_.columnType(column); }
    std::int64_t integer(int column) const { return statement_.integer(column); }
    std::string text(int column) const { return statement_.text(column); }
    Bytes blob(int column) const { return statement_.blob(column); }
    const void* blobData(int column, int* size) const { return statement_.blobData(column, size); }

  private:
    void check(int code) const;

    SqlStatement statement_;
};

// A connection to the database; the file (and its folder) is created when missing, with mode 0600
// (0700 for the folder), in WAL mode, with the schema.
class Database {
  public:
    explicit Database(const std::string& path);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    void exec(const char* sql);
    // PRAGMA data_version: changes whenever another connection has committed.
    std::int64_t dataVersion();

  private:
    sqlite3* db_ = nullptr;
    std::string path_;
};

// Change log events.
enum class ChangeEvent : int { Created = 0, Modified = 1, Deleted = 2, Moved = 3 };

// A property value as stored: integers (PT_LONG, PT_BOOLEAN, PT_SYSTIME, PT_I8), UTF-8 text
// (PT_UNICODE, PT_STRING8) or bytes (PT_BINARY).
using PropertyData = std::variant<std::int64_t, std::string, Bytes>;
struct Property {
    std::uint32_t tag = 0;
    PropertyData data;
};

// The switches a store offers for trying out a client against unusual stores.
struct StoreOptions {
    bool isDefault = false;
    // The OpenMsgStore flag values the store accepts; empty: any.
    std::vector<std::uint32_t> acceptedOpenFlags;
    bool refuseAdvise = false;
    // The texts of GetLastError after a refused OpenMsgStore (defaults when empty).
    std::string errorText;
    std::string errorComponent;
    // At most this many rows per QueryRows of the store's tables; 0: as many as asked.
    std::uint32_t pageSize = 0;
};

// The writing side (the control tool): every call runs inside the open write transaction.
class StoreWriter {
  public:
    explicit StoreWriter(Database& db);
    StoreWriter(const StoreWriter&) = delete;
    StoreWriter& operator=(const StoreWriter&) = delete;
    // Rolls back unless committed.
    ~StoreWriter();

    void commit();

    std::int64_t addProfile(const std::string& name, bool isDefault);
    // A store with its root folder and the inbox, calendar and contacts folders below it.
    Bytes addStore(const std::string& profile, const std::string& name,
                   const StoreOptions& options);
    Bytes addFolder(const Bytes& parentFolder, const std::string& name,
                    const std::string& containerClass);

    // The store's default folder of a kind ("calendar", "contacts", "inbox", "root").
    Bytes defaultFolder(const std::string& storeName, const std::string& kind);
    // The store's entry id by name (profile-wide names are not unique: the first store so named).
    Bytes storeByName(const std::string& name);

    Bytes addItem(const Bytes& folder, const std::string& messageClass,
                  const std::vector<Property>& properties);
    // Sets the given properties of an item (others stay) and removes those of `removed`.
    void modifyItem(const Bytes& item, const std::vector<Property>& properties,
                    const std::vector<std::uint32_t>& removed = {});
    void deleteItem(const Bytes& item);
    std::string messageClassOf(const Bytes& item);

    // The tag id of a named property in a property set (MNID_ID), created when missing.
    std::uint32_t namedPropertyId(const std::uint8_t guid[16], std::int32_t lid);

  private:
    Bytes newEntryId();
    void logChange(std::int64_t storeId, ChangeEvent event, int objectType, const Bytes& entryId,
                   const Bytes& parentId);
    std::int64_t folderRow(const Bytes& folder, std::int64_t* storeId);
    std::int64_t createFolder(std::int64_t storeId, std::optional<std::int64_t> parent,
                              const std::string& name, const std::string& containerClass,
                              Bytes* entryId, const Bytes& parentEntryId);
    void writeProperties(std::int64_t item, const std::vector<Property>& properties);

    Database& db_;
    std::int64_t txn_ = 0;
    bool done_ = false;
};

// The 16 bytes of a GUID as stored (Data1 to Data3 little-endian, as in memory on this machine).
template <class G>
void guidBytes(const G& guid, std::uint8_t out[16]) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(guid.Data1 >> (8 * i));
    out[4] = static_cast<std::uint8_t>(guid.Data2);
    out[5] = static_cast<std::uint8_t>(guid.Data2 >> 8);
    out[6] = static_cast<std::uint8_t>(guid.Data3);
    out[7] = static_cast<std::uint8_t>(guid.Data3 >> 8);
    for (int i = 0; i < 8; ++i)
        out[8 + i] = guid.Data4[i];
}

}  // namespace kvl::localstore
