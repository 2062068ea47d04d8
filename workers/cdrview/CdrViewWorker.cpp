#include "workers/cdrview/CdrViewWorker.h"

#include <sqlite3.h>

#include <cctype>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/SqlStatement.h"
#include "ext/Clock.h"
#include "ext/Result.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "platform/Platform.h"
#include "platform/PlatformApi.h"
#include "service/websocket/MessageVocabulary.h"
#include "utils/FsUtils.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr const char* kRequestType = "M_CDR_VIEW";

// The connection settings every request applies, in this order: no rollback journal, no
// synchronous writes, temporary tables in memory, the file lock held for the whole connection.
constexpr const char* kSettings[] = {
    "PRAGMA synchronous = OFF",   "PRAGMA locking_mode = EXCLUSIVE", "PRAGMA cache_size = 20000",
    "PRAGMA temp_store = MEMORY", "PRAGMA journal_mode = OFF",
};

// The indexes of the viewer's tables that "dropindex" removes (those named without IF EXISTS fail
// harmlessly when missing) and "createindex" makes (an existing one makes its statement fail).
constexpr const char* kDropIndexes[] = {
    "drop INDEX BILLXE_ASC;",
    "drop INDEX IF EXISTS BILLXE_DESC;",
    "drop INDEX CLASSXE_ASC;",
    "drop INDEX IF EXISTS CLASSXE_DESC;",
    "drop INDEX COSTXE_ASC;",
    "drop INDEX IF EXISTS COSTXE_DESC;",
    "drop INDEX COUNTRYXE_ASC;",
    "drop INDEX IF EXISTS COUNTRYXE_DESC;",
    "drop INDEX DATEXES_ASC;",
    "drop INDEX DAYOFWEEKXE_ASC;",
    "drop INDEX IF EXISTS DAYOFWEEKXE_DESC;",
    "drop INDEX DAYXE_ASC;",
    "drop INDEX IF EXISTS DAYXE_DESC;",
    "drop INDEX DURATIONXE_ASC;",
    "drop INDEX IF EXISTS DURATIONXE_DESC;",
    "drop INDEX FROMGROUPXE_ASC;",
    "drop INDEX IF EXISTS FROMGROUPXE_DESC;",
    "drop INDEX FROMXE_ASC;",
    "drop INDEX IF EXISTS FROMXE_DESC;",
    "drop INDEX HOURXE_ASC;",
    "drop INDEX IF EXISTS HOURXE_DESC;",
    "drop INDEX IF EXISTS IDXE_DESC;",
    "drop INDEX MONTHXE_ASC;",
    "drop INDEX IF EXISTS MONTHXE_DESC;",
    "drop INDEX RINGXE_ASC;",
    "drop INDEX IF EXISTS RINGXE_DESC;",
    "drop INDEX TOGROUPXE_ASC;",
    "drop INDEX IF EXISTS TOGROUPXE_DESC;",
    "drop INDEX TOXE_ASC;",
    "drop INDEX IF EXISTS TOXE_DESC;",
    "drop INDEX TYPEXE_ASC;",
    "drop INDEX IF EXISTS TYPEXE_DESC;",
    "drop INDEX YEARXE_ASC;",
    "drop INDEX IF EXISTS YEARXE_DESC;",
    "drop INDEX TAGS_ASC;",
    "drop INDEX IF EXISTS TAGS_DESC;",
    "drop INDEX IF EXISTS EVENTS_DATE_COST_BILL_RING_IDX;",
};

constexpr const char* kCreateIndexes[] = {
    "CREATE INDEX BILLXE_ASC ON EVENTS (BILL);",
    "CREATE INDEX CLASSXE_ASC ON EVENTS (CLASS);",
    "CREATE INDEX COSTXE_ASC ON EVENTS (COST);",
    "CREATE INDEX COUNTRYXE_ASC ON EVENTS (COUNTRY);",
    "CREATE INDEX DATEXES_ASC ON EVENTS_STATS (DATE);",
    "CREATE INDEX DAYOFWEEKXE_ASC ON EVENTS (DAY_OF_WEEK);",
    "CREATE INDEX DAYXE_ASC ON EVENTS (DAY);",
    "CREATE INDEX DURATIONXE_ASC ON EVENTS (DURATION);",
    "CREATE INDEX FROMGROUPXE_ASC ON EVENTS (FROM_GROUP);",
    "CREATE INDEX FROMXE_ASC ON EVENTS (\"FROM\");",
    "CREATE INDEX HOURXE_ASC ON EVENTS (HOUR);",
    "CREATE INDEX IDXE_DESC ON EVENTS (ID);",
    "CREATE INDEX MONTHXE_ASC ON EVENTS (MONTH);",
    "CREATE INDEX RINGXE_ASC ON EVENTS (RING);",
    "CREATE INDEX TOGROUPXE_ASC ON EVENTS (TO_GROUP);",
    "CREATE INDEX TOXE_ASC ON EVENTS ([TO]);",
    "CREATE INDEX TYPEXE_ASC ON EVENTS ([TYPE]);",
    "CREATE INDEX YEARXE_ASC ON EVENTS (YEAR);",
    "CREATE INDEX TAGS_ASC ON EVENTS (TAGS);",
    "CREATE INDEX EVENTS_DATE_COST_BILL_RING_IDX ON EVENTS (DATE, COST, BILL, RING);",
};

// A failure that the application is told of: SQLite's code (0 when the failure is not SQLite's)
// and text.
class RequestFailure : public std::runtime_error {
  public:
    RequestFailure(int code, const std::string& text) : std::runtime_error(text), code(code) {}
    const int code;
};

// Whether the text can stand in a file name of the database folder without naming another folder
// or being cut short.
bool isFileNamePart(const std::string& text) {
    return !text.empty() && text != "." && text != ".." &&
           text.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// Whether fileName is that of a database of the PBX: "cdr_<serial>_<version>_<dbVersion>.db",
// the version made of digits and dots, the schema version not empty and without '_' (so that the
// files of a PBX whose serial extends this one with "_..." never match).
bool isDatabaseOf(const std::string& fileName, const std::string& serial) {
    const std::string prefix = "cdr_" + serial + "_";
    const std::string suffix = ".db";
    if (fileName.size() <= prefix.size() + suffix.size() ||
        fileName.compare(0, prefix.size(), prefix) != 0 ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string rest =
        fileName.substr(prefix.size(), fileName.size() - prefix.size() - suffix.size());
    const std::size_t cut = rest.find('_');
    if (cut == 0 || cut == std::string::npos || cut + 1 == rest.size())
        return false;
    for (std::size_t i = 0; i < cut; ++i)
        if (!std::isdigit(static_cast<unsigned char>(rest[i])) && rest[i] != '.')
            return false;
    return rest.find('_', cut + 1) == std::string::npos;
}

// Keeps the application's SQL inside its own database file.
int authorize(void*, int action, const char* first, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
            // Only the unnamed temporary database that plain VACUUM attaches; a name given as an
            // expression arrives as null and is refused too.
            return first && *first == '\0' ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_PRAGMA:
            if (first && (sqlite3_stricmp(first, "temp_store_directory") == 0 ||
                          sqlite3_stricmp(first, "data_store_directory") == 0))
                return SQLITE_DENY;
            return SQLITE_OK;
        default:
            return SQLITE_OK;
    }
}

json rowToJson(SqlRow& row) {
    json object = json::object();
    for (SqlValue& value : row) {
        switch (value.type) {
            case SqlValue::Integer:
                object[value.name] = value.integer;
                break;
            case SqlValue::Real:
                object[value.name] = value.real;
                break;
            case SqlValue::Null:
                break;
            case SqlValue::Text:
                object[value.name] = std::move(value.text);
                break;
            default:
                object[value.name] = value.toString();
                break;
        }
    }
    return object;
}

}  // namespace

CdrViewWorker::CdrViewWorker() : CdrViewWorker(Folders{}) {}

CdrViewWorker::CdrViewWorker(Folders folders)
    : folders_(std::move(folders)), tasks_(std::make_unique<TaskQueue>(1)) {}

CdrViewWorker::~CdrViewWorker() {
    tasks_.reset();
}

std::string CdrViewWorker::name() const {
    return "cdrview_worker";
}

bool CdrViewWorker::isSupported(const std::string& messageType) const {
    return messageType == kRequestType;
}

bool CdrViewWorker::onMessage(const rpc::Message& message, const AppIdentity&) {
    if (!isSupported(message.getString("message")))
        return false;
    tasks_->push([this, request = message](const std::atomic<bool>& stopping) {
        handleRequest(request, stopping);
    });
    return true;
}

void CdrViewWorker::handleRequest(const rpc::Message& request, const std::atomic<bool>& stopping) {
    if (stopping)
        return;
    LogScopeGuard scope("cdrview");
    TimePoint start = 0;
    stampNow(start);

    const json msgdata = request.getMsgData();
    const std::string command = rpc::Message::getCommand(msgdata);
    json result = json::object();
    rpc::Message reply;
    try {
        if (command == "getversion") {
            result = kVersion;
        } else {
            SqlConnection connection(databasePath(msgdata));
            if (!connection.isOpen())
                throw RequestFailure(connection.openCode(), connection.errorText());
            applySettings(connection);
            const std::string sql = rpc::Message::getString(msgdata, "query");
            if (command == "query")
                runQuery(connection, sql, result);
            else if (command == "exec")
                runExec(connection, sql, result);
            else if (command == "dropindex")
                dropIndexes(connection);
            else if (command == "createindex")
                createIndexes(connection);
        }
        // Moved in: a large result is not copied.
        reply = makeResponse(request, std::move(result), std::string(), AppKind::CDR_VIEW);
    } catch (const RequestFailure& e) {
        KLOG_ERROR("'{}' request failed: {} ({})", command, e.what(), e.code);
        reply = makeErrorResponseWithData(request, {{"code", e.code}, {"message", e.what()}},
                                          reason::kRequestFailed, AppKind::CDR_VIEW);
    } catch (const std::exception& e) {
        KLOG_ERROR("'{}' request failed: {}", command, e.what());
        reply = makeErrorResponseWithData(request, {{"message", e.what()}}, reason::kRequestFailed,
                                          AppKind::CDR_VIEW);
    }
    KLOG_INFO("query execution took {}", formatDuration(elapsedMs(start)));
    enqueue(std::move(reply));
}

std::string CdrViewWorker::databasePath(const json& msgdata) {
    std::string serial = rpc::Message::getString(msgdata, "serial");
    std::string dbVersion = rpc::Message::getString(msgdata, "dbVersion");
    if (dbVersion.empty())
        dbVersion = "0";
    if (!isFileNamePart(serial) || !isFileNamePart(dbVersion))
        return {};

    const std::string folder = databaseDir();
    const std::string name = fmt::format("cdr_{}_{}_{}.db", serial, kVersion, dbVersion);
    const std::string path = joinPath(folder, name);
    for (const std::string& entry : listFiles(folder)) {
        const std::string entryName = fileName(entry);
        if (entryName != name && isDatabaseOf(entryName, serial)) {
            KLOG_INFO("removing '{}', serial: {}, newDbName: {}", entry, serial, name);
            removePath(entry);
        }
    }
    if (!pathExists(path))
        copyTemplateDatabase(path, folder);
    return path;
}

std::string CdrViewWorker::databaseDir() {
    if (databaseDir_.empty()) {
        const std::string writable =
            folders_.writableDir.empty() ? platform::writableDir() : folders_.writableDir;
        const std::string folder = joinPath(writable, "cdr");
        if (!kvl_platform_mkdir(folder.c_str()))
            throw std::runtime_error(
                fmt::format("platform routine returned {}", ext::stepFailed(3)));
        databaseDir_ = folder;
    }
    return databaseDir_;
}

std::string CdrViewWorker::templatePath() {
    if (templatePath_.empty())
        templatePath_ = folders_.templatePath.empty() ? joinPath(platform::resourcesDir(), "cdr.db")
                                                      : folders_.templatePath;
    return templatePath_;
}

void CdrViewWorker::copyTemplateDatabase(const std::string& path, const std::string& folder) {
    try {
        const std::string source = templatePath();
        KLOG_INFO("copying '{}' to '{}'", source, path);
        if (!ext_mkdir(folder))
            throw std::runtime_error(
                fmt::format("ext_mkdir() returned {}", ext::kSystemCallFailed));
        if (!pathExists(source))
            throw std::runtime_error(fmt::format("template '{}' not found", source));
        copyFile(source, path);
    } catch (const std::exception& e) {
        KLOG_ERROR("copyOriginalDb failed: {}", e.what());
    }
}

void CdrViewWorker::applySettings(SqlConnection& connection) {
    for (const char* setting : kSettings)
        SqlStatement(connection).exec(setting);
    // After the settings: defensive mode set earlier would keep journal_mode from changing.
    sqlite3* db = connection.handle();
    sqlite3_set_authorizer(db, authorize, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
}

void CdrViewWorker::runQuery(SqlConnection& connection, const std::string& sql, json& result) {
    result = json::array();
    SqlStatement statement(connection, sql);
    for (SqlRow row = statement.query(); !row.empty(); row = statement.nextRow())
        result.push_back(rowToJson(row));
    if (statement.errorCode() != SQLITE_OK)
        throw RequestFailure(statement.errorCode(), statement.errorText());
}

void CdrViewWorker::runExec(SqlConnection& connection, const std::string& sql, json& result) {
    SqlStatement statement(connection);
    statement.exec(sql);
    if (statement.errorCode() != SQLITE_OK)
        throw RequestFailure(statement.errorCode(), statement.errorText());
    result = {{"affectedRows", sqlite3_changes64(connection.handle())},
              {"lastInsertId", sqlite3_last_insert_rowid(connection.handle())}};
}

void CdrViewWorker::dropIndexes(SqlConnection& connection) {
    for (const char* statement : kDropIndexes)
        SqlStatement(connection).exec(statement);
}

void CdrViewWorker::createIndexes(SqlConnection& connection) {
    for (const char* statement : kCreateIndexes)
        SqlStatement(connection).exec(statement);
}

}  // namespace kvl
