#include "workers/cdrview/CdrViewWorker.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/SqlStatement.h"
#include "ext/Clock.h"
#include "ext/Result.h"
#include "ext/proc/Heap.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "platform/Platform.h"
#include "platform/PlatformApi.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/FsUtils.h"
#include "utils/rpc/JsonText.h"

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

// A failure that the application is told of: SQLite's code (0 when the failure is not SQLite's;
// SQLITE_TOOBIG, as SQLite says of a value past its own length bound, for rows past the reply's
// bound) and text.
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

// Writes a statement's rows as the JSON text of the reply: an array with one object per row, in
// which each column's name is a key, an INTEGER a JSON integer, a FLOAT a JSON number, a TEXT a
// string, a BLOB the text "BLOB", and a NULL column is left out. The keys stand in ascending byte
// order, and where columns share a name the last of them that is not NULL gives the value: the text
// is byte for byte the serialisation of the JSON value those rows would make, without making it.
class RowsText {
  public:
    // The keys, from the columns of the statement's first row (a statement compiled again when
    // the schema changed may have other columns than before its first step).
    explicit RowsText(const SqlStatement& statement) {
        std::map<std::string, std::vector<int>> columns;
        for (int column = 0; column < statement.columnCount(); ++column)
            columns[statement.columnName(column)].push_back(column);
        for (auto& [name, sharing] : columns) {
            Key key{{}, std::move(sharing)};
            valid_ = rpc::appendJsonString(name, key.text) && valid_;
            key.text += ':';
            keys_.push_back(std::move(key));
        }
    }

    // Appends the row the statement stands on.
    void append(const SqlStatement& statement, std::string& text) {
        text += '{';
        bool first = true;
        for (const Key& key : keys_) {
            int column = -1;
            int type = SQLITE_NULL;
            for (auto c = key.columns.rbegin(); c != key.columns.rend() && type == SQLITE_NULL;
                 ++c) {
                column = *c;
                type = statement.columnType(column);
            }
            if (type == SQLITE_NULL)
                continue;
            if (!first)
                text += ',';
            first = false;
            text += key.text;
            switch (type) {
                case SQLITE_INTEGER:
                    rpc::appendJson(json(statement.integer(column)), text);
                    break;
                case SQLITE_FLOAT:
                    rpc::appendJson(json(statement.real(column)), text);
                    break;
                case SQLITE_TEXT:
                    valid_ = rpc::appendJsonString(statement.textView(column), text) && valid_;
                    break;
                case SQLITE_BLOB:
                    text += "\"BLOB\"";
                    break;
                default:
                    text += '0';
                    break;
            }
        }
        text += '}';
    }

    // False when a name or a text held invalid UTF-8 (written with U+FFFD).
    bool valid() const { return valid_; }

  private:
    struct Key {
        std::string text;          // the name as a JSON string, and the colon
        std::vector<int> columns;  // the columns of that name, in column order
    };
    std::vector<Key> keys_;
    bool valid_ = true;
};

// Room for the next row in the text of rows near its bound. The text grows by doubling as it is
// written, but not past the bound and room for a row (a text that passes the bound is given up):
// once doubling would pass the bound, the text gets room for all it may hold at once, so that
// while it grows the old and the new text together take at most one and a half times the bound.
// A row longer than that room grows the text as it is written.
void reserveRow(std::string& text, std::size_t bound) {
    constexpr std::size_t kRowRoom = std::size_t(64) << 10;
    if (text.capacity() - text.size() >= kRowRoom || 2 * text.capacity() < bound)
        return;
    text.reserve(std::max(bound, text.size()) + kRowRoom);
}

}  // namespace

CdrViewWorker::CdrViewWorker() : CdrViewWorker(Folders{}) {}

// Interrupts the statement running on a request's connection once the worker stops or the
// statement has run for the time limit: SQLite calls the progress handler every
// kProgressInstructions virtual machine instructions, and a handler that answers non-zero ends the
// statement with SQLITE_INTERRUPT.
class CdrViewWorker::StatementWatch {
  public:
    // Often enough to stop within a millisecond, seldom enough that the clock costs nothing.
    static constexpr int kProgressInstructions = 1000;

    StatementWatch(SqlConnection& connection, const std::atomic<bool>& stopping,
                   std::chrono::milliseconds limit)
        : db_(connection.handle()), stopping_(stopping), limit_(limit) {
        restart();
        sqlite3_progress_handler(db_, kProgressInstructions, &StatementWatch::onProgress, this);
    }
    StatementWatch(const StatementWatch&) = delete;
    StatementWatch& operator=(const StatementWatch&) = delete;
    ~StatementWatch() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

    // The next statement gets the whole time limit.
    void restart() { deadline_ = std::chrono::steady_clock::now() + limit_; }

  private:
    static int onProgress(void* context) {
        auto& watch = *static_cast<StatementWatch*>(context);
        if (watch.stopping_.load(std::memory_order_relaxed))
            return 1;
        if (std::chrono::steady_clock::now() < watch.deadline_)
            return 0;
        KLOG_WARN("statement stopped: it ran for longer than {} ms", watch.limit_.count());
        return 1;
    }

    sqlite3* const db_;
    const std::atomic<bool>& stopping_;
    const std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point deadline_;
};

CdrViewWorker::CdrViewWorker(Folders folders, std::chrono::milliseconds statementTimeLimit,
                             std::size_t replyByteLimit)
    : folders_(std::move(folders)),
      statementTimeLimit_(statementTimeLimit),
      replyByteLimit_(replyByteLimit),
      tasks_(std::make_unique<TaskQueue>(1)) {
    // Replies of many megabytes one after the other: their texts reuse the heap's memory instead
    // of faulting in new pages for each.
    ext::heap_keep_large_blocks();
}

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
    std::string rows;  // a query's reply, as its text
    rpc::Message reply;
    try {
        if (command == "getversion") {
            result = kVersion;
        } else {
            SqlConnection connection(databasePath(msgdata));
            if (!connection.isOpen())
                throw RequestFailure(connection.openCode(), connection.errorText());
            applySettings(connection);
            StatementWatch watch(connection, stopping, statementTimeLimit_);
            const std::string sql = rpc::Message::getString(msgdata, "query");
            if (command == "query")
                rows = runQuery(connection, sql, replyByteLimit_);
            else if (command == "exec")
                runExec(connection, sql, result);
            else if (command == "dropindex")
                dropIndexes(connection, watch);
            else if (command == "createindex")
                createIndexes(connection, watch);
        }
        reply = makeResponse(request, std::move(result), std::string(), AppKind::CDR_VIEW);
        // Moved in: the rows' text goes to the connection's queue without a copy.
        if (command == "query")
            reply.setMsgDataText(std::move(rows));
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

std::string CdrViewWorker::runQuery(SqlConnection& connection, const std::string& sql,
                                    std::size_t replyByteLimit) {
    SqlStatement statement(connection, sql);
    std::string text = "[";
    if (statement.prepare() == SQLITE_OK && statement.isPrepared()) {
        std::optional<RowsText> rows;
        while (statement.step() == SQLITE_ROW) {
            if (!rows)
                rows.emplace(statement);
            else
                text += ',';
            reserveRow(text, replyByteLimit);
            rows->append(statement, text);
            if (text.size() + 1 > replyByteLimit)  // with the closing bracket
                throw RequestFailure(
                    SQLITE_TOOBIG,
                    fmt::format("the rows would make the reply longer than its bound of {} bytes; "
                                "ask for fewer rows or columns",
                                replyByteLimit));
        }
        if (rows && !rows->valid())
            rpc::warnReplacedUtf8();
    }
    if (statement.errorCode() != SQLITE_OK)
        throw RequestFailure(statement.errorCode(), statement.errorText());
    text += ']';
    return text;
}

void CdrViewWorker::runExec(SqlConnection& connection, const std::string& sql, json& result) {
    SqlStatement statement(connection);
    statement.exec(sql);
    if (statement.errorCode() != SQLITE_OK)
        throw RequestFailure(statement.errorCode(), statement.errorText());
    result = {{"affectedRows", sqlite3_changes64(connection.handle())},
              {"lastInsertId", sqlite3_last_insert_rowid(connection.handle())}};
}

void CdrViewWorker::dropIndexes(SqlConnection& connection, StatementWatch& watch) {
    for (const char* statement : kDropIndexes) {
        watch.restart();
        SqlStatement(connection).exec(statement);
    }
}

void CdrViewWorker::createIndexes(SqlConnection& connection, StatementWatch& watch) {
    for (const char* statement : kCreateIndexes) {
        watch.restart();
        SqlStatement(connection).exec(statement);
    }
}

}  // namespace kvl
