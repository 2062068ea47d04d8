#pragma once

// The call-record worker: the CDR viewer application's local SQLite databases, one file per PBX
// in the "cdr" folder of the per-user writable folder. Requests ("M_CDR_VIEW") run one at a time,
// in arrival order, on the worker's own task thread; each opens its database, applies the fixed
// connection settings, runs what it asks and closes the file again.
//
// Untrusted input: every field of msgdata comes from a web application.
// - "serial" and "dbVersion" become part of a file name. A value with '/', '\', ':' or a NUL byte,
//   or one that is "." or "..", cannot name a file in the folder: the request then runs against a
//   private temporary database, as one without a serial does.
// - Only files whose whole name is that of an older database of the request's own PBX
//   (cdr_<serial>_<digits and dots>_<dbVersion>.db) are ever deleted.
// - "query" is SQL that the application owns and that runs as it stands; an authorizer keeps it
//   inside the one database file (no ATTACH of a named file, hence no VACUUM INTO; no
//   temp_store_directory or data_store_directory), defensive mode protects the file's structure
//   and extensions cannot be loaded. The worker's own statements are fixed texts.
// - SQLite's failures (a file that is no database, a file locked by another program, an SQL
//   error) are answered with an error reply ("request_failed" with SQLite's code and text).
// - A query's rows are answered in one reply of at most the reply bound: rows that would make it
//   longer end the request with "request_failed" (SQLITE_TOOBIG) as soon as they pass the bound,
//   so that no query can take the program's memory; while the reply is written and queued the
//   program holds about twice its length.
// - No statement runs for longer than the statement time limit, and none goes on once the worker
//   stops: SQLite's progress handler interrupts it (answered "request_failed", SQLITE_INTERRUPT),
//   so a statement without end (a recursive query without a bound) neither holds the one task
//   thread, and with it every later request, nor keeps the program from ending.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "service/websocket/worker/Worker.h"
#include "utils/TaskQueue.h"

namespace kvl {

class SqlConnection;

class CdrViewWorker : public Worker {
  public:
    // The version of the worker's database layout: the "getversion" answer and part of every
    // database file name.
    static constexpr const char* kVersion = "1.0.8";

    // How long one statement may run. The viewer's heaviest statements (an index over a few
    // million records, a grouped query over all of them) take seconds; one still running after a
    // minute is a runaway, and every request queued behind it waits as long.
    static constexpr std::chrono::milliseconds kStatementTimeLimit{60000};
    // How long a query's rows may be as the reply's text. The viewer's tables hold some 250 bytes
    // of text a record, so this is about a million records; a reply that long already takes the
    // page seconds to join and parse.
    static constexpr std::size_t kReplyByteLimit = std::size_t(256) << 20;

    // Where the files are; an empty member means the product's own folder (the per-user writable
    // folder, "cdr.db" in the resources folder beside the executable).
    struct Folders {
        std::string writableDir;
        std::string templatePath;
    };

    CdrViewWorker();
    explicit CdrViewWorker(Folders folders,
                           std::chrono::milliseconds statementTimeLimit = kStatementTimeLimit,
                           std::size_t replyByteLimit = kReplyByteLimit);
    // Stops the task thread first: a running request is interrupted and awaited, queued ones are
    // dropped.
    ~CdrViewWorker() override;

    std::string name() const override;  // "cdrview_worker"
    bool isSupported(const std::string& messageType) const override;
    // Queues a copy of an "M_CDR_VIEW" request for the task thread and counts it as handled.
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // Answers one request (queues its reply); nothing when `stopping` is already set. Runs on the
    // task thread.
    void handleRequest(const rpc::Message& request, const std::atomic<bool>& stopping);

    // The database file of the request's PBX: "cdr_<serial>_1.0.8_<dbVersion>.db" in the "cdr"
    // folder, the template copied to it when it is new, older files of the PBX removed. Empty for
    // a missing or unusable serial. Throws std::runtime_error "platform routine returned {}" when
    // the folder cannot be found or made.
    std::string databasePath(const nlohmann::json& msgdata);

  private:
    class StatementWatch;

    std::string databaseDir();
    std::string templatePath();
    void copyTemplateDatabase(const std::string& path, const std::string& folder);

    static void applySettings(SqlConnection& connection);
    // The rows as the reply's JSON text: an array with one object per row. Throws the
    // request's failure once the text passes replyByteLimit bytes.
    static std::string runQuery(SqlConnection& connection, const std::string& sql,
                                std::size_t replyByteLimit);
    static void runExec(SqlConnection& connection, const std::string& sql, nlohmann::json& result);
    static void dropIndexes(SqlConnection& connection, StatementWatch& watch);
    static void createIndexes(SqlConnection& connection, StatementWatch& watch);

    const Folders folders_;
    const std::chrono::milliseconds statementTimeLimit_;
    const std::size_t replyByteLimit_;
    // Computed on first use by the task thread (a failure is tried again on the next request).
    std::string databaseDir_;
    std::string templatePath_;
    // Last member: the destructor empties it before anything the tasks use goes.
    std::unique_ptr<TaskQueue> tasks_;
};

}  // namespace kvl
