// The call-record worker on a temporary writable folder with the build's template database: file
// naming and the removal of older files, the template copy, the SQL commands and their replies,
// the guard around the application's SQL, SQLite's failures as error replies, the order of
// requests on the task thread, and one request through the parser and dispatcher.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/SqlStatement.h"
#include "fakes/FakeSession.h"
#include "platform/Platform.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/TestPaths.h"
#include "utils/rpc/Message.h"
#include "workers/cdrview/CdrViewWorker.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvl::CdrViewWorker;

const std::string kTemplate = kvlt::binaryDir() + "/resources/cdr.db";

json request(const json& msgdata, const std::string& id = "r1") {
    return {{"id", id}, {"message", "M_CDR_VIEW"}, {"source", "wss:5"}, {"msgdata", msgdata}};
}

// A reply as it goes out: its text, parsed (a query's rows are written as text).
json sent(const rpc::Message& reply) {
    return json::parse(reply.dump());
}

// Runs the sqlite3 shell on a file; its standard output.
std::string shell(const std::string& file, const std::string& sql,
                  const std::string& mode = "-list") {
    kvlt::TempDir out("kvlt_cdr_shell_");
    const std::string capture = out.file("out");
    const std::string command =
        "sqlite3 -batch " + mode + " '" + file + "' \"" + sql + "\" > '" + capture + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(capture);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CdrView : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(fs::exists(kTemplate)) << kTemplate;
        fs::create_directories(writable());
        worker = std::make_unique<CdrViewWorker>(CdrViewWorker::Folders{writable(), kTemplate});
    }
    std::string writable() const { return dir.file("writable"); }
    std::string cdr() const { return writable() + "/cdr"; }
    std::string db(const std::string& name) const { return cdr() + "/" + name; }

    // The reply to one request, handled on the test's thread.
    json ask(const json& msgdata, const std::string& id = "r1") {
        const std::atomic<bool> running{false};
        worker->handleRequest(rpc::Message(request(msgdata, id)), running);
        EXPECT_TRUE(worker->hasMessages());
        json reply = sent(worker->takeMessage());
        EXPECT_FALSE(worker->hasMessages());
        return reply;
    }
    json msgdataOf(const json& msgdata) { return ask(msgdata)["msgdata"]; }
    json exec(const std::string& serial, const std::string& sql) {
        return msgdataOf({{"command", "exec"}, {"serial", serial}, {"query", sql}});
    }
    json query(const std::string& serial, const std::string& sql) {
        return msgdataOf({{"command", "query"}, {"serial", serial}, {"query", sql}});
    }
    void touch(const std::string& name) {
        fs::create_directories(cdr());
        std::ofstream(db(name)) << "x";
    }

    kvlt::TempDir dir{"kvlt_cdrview_"};
    std::unique_ptr<CdrViewWorker> worker;
};

bool isRequestFailure(const json& msgdata, int code) {
    return msgdata.value("type", "") == "error" &&
           msgdata.value("reason", "") == "request_failed" && msgdata.value("code", -1) == code &&
           !msgdata.value("message", "").empty();
}

TEST_F(CdrView, NamesTheFileAfterThePbxAndRemovesOnlyOlderFilesOfThatPbx) {
    const std::vector<std::string> others = {
        "cdr_ABC123_1.0.7_7.db",
        "cdr_ABC123_1.0.8_6.db",
        "cdr_XYZ_1.0.8_7.db",
        "cdr_ABC1234_1.0.8_7.db",  // another PBX whose serial begins with this one
        "cdr_ABC123_1.0.8_7.db.old",
        "cdr_ABC123_x_7.db",
        "notes_ABC123.txt",
        "cdr_ABC123_1.0.7_1.0.7_7.db",  // PBX "ABC123_1.0.7"
        "cdr_1_1.0.8_7.db.bak",
        "cdr_cdr.db",
        "db"};
    struct Case {
        json msgdata;
        std::string file;                  // the request's database ("" for none in the folder)
        std::vector<std::string> removed;  // of `others`
    };
    const std::vector<Case> cases = {
        {{{"serial", "ABC123"}, {"dbVersion", "7"}},
         "cdr_ABC123_1.0.8_7.db",
         {"cdr_ABC123_1.0.7_7.db", "cdr_ABC123_1.0.8_6.db"}},
        {{{"serial", "XYZ"}}, "cdr_XYZ_1.0.8_0.db", {"cdr_XYZ_1.0.8_7.db"}},
        {{{"serial", "XYZ"}, {"dbVersion", ""}}, "cdr_XYZ_1.0.8_0.db", {"cdr_XYZ_1.0.8_7.db"}},
        {{{"serial", "ABC123_1.0.7"}, {"dbVersion", "7"}},
         "cdr_ABC123_1.0.7_1.0.8_7.db",
         {"cdr_ABC123_1.0.7_1.0.7_7.db"}},
        {{{"serial", "1"}, {"dbVersion", "7"}}, "cdr_1_1.0.8_7.db", {}},
        {{{"serial", "cdr"}, {"dbVersion", "7"}}, "cdr_cdr_1.0.8_7.db", {}},
        {{{"serial", "db"}, {"dbVersion", "7"}}, "cdr_db_1.0.8_7.db", {}},
        {{{"serial", ""}, {"dbVersion", "7"}}, "", {}},
        {{{"dbVersion", "7"}}, "", {}},
        {{{"serial", 42}}, "", {}},
        // Values that would name another folder or be cut short: a private temporary database.
        {{{"serial", "../ABC123"}}, "", {}},
        {{{"serial", "a/b"}}, "", {}},
        {{{"serial", "a\\b"}}, "", {}},
        {{{"serial", "c:"}}, "", {}},
        {{{"serial", "."}}, "", {}},
        {{{"serial", ".."}}, "", {}},
        {{{"serial", std::string("ABC123\0x", 8)}}, "", {}},
        {{{"serial", "ABC123"}, {"dbVersion", "../7"}}, "", {}},
        {{{"serial", "ABC123"}, {"dbVersion", ".."}}, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msgdata.dump());
        fs::remove_all(cdr());
        for (const std::string& name : others)
            touch(name);
        json msgdata = c.msgdata;
        msgdata["command"] = "query";
        msgdata["query"] = "SELECT count(*) AS n FROM sqlite_master";
        const json reply = msgdataOf(msgdata);

        std::set<std::string> expected(others.begin(), others.end());
        for (const std::string& name : c.removed)
            expected.erase(name);
        if (!c.file.empty()) {
            expected.insert(c.file);
            EXPECT_EQ(reply, (json::array({{{"n", 2}}})));  // the template's two tables
        } else {
            EXPECT_EQ(reply, (json::array({{{"n", 0}}})));  // an empty temporary database
        }
        EXPECT_EQ(kvlt::entryNames(cdr()),
                  std::vector<std::string>(expected.begin(), expected.end()));
        EXPECT_EQ(kvlt::entryNames(writable()), std::vector<std::string>{"cdr"});
    }
}

TEST_F(CdrView, NewDatabaseIsACopyOfTheTemplateAndKeepsItsContentAfterwards) {
    EXPECT_EQ(exec("P1", "INSERT INTO EVENTS (ID, DATE) VALUES (1, 100)"),
              (json{{"affectedRows", 1}, {"lastInsertId", 1}}));
    EXPECT_EQ(shell(db("cdr_P1_1.0.8_0.db"), ".tables"), "EVENTS        EVENTS_STATS\n");
    // The next request finds the file and does not copy the template over it.
    EXPECT_EQ(query("P1", "SELECT ID, DATE FROM EVENTS"),
              (json::array({{{"ID", 1}, {"DATE", 100}}})));

    // Without a template the new database starts empty, and the request still works.
    CdrViewWorker bare({writable(), dir.file("no-such-template.db")});
    const std::atomic<bool> running{false};
    bare.handleRequest(
        rpc::Message(request({{"command", "query"},
                              {"serial", "P2"},
                              {"query", "SELECT count(*) AS n FROM sqlite_master"}})),
        running);
    EXPECT_EQ(sent(bare.takeMessage())["msgdata"], (json::array({{{"n", 0}}})));
}

TEST_F(CdrView, RepliesCarryTheRequestsIdAndGoBackToItsSource) {
    const json reply = ask({{"command", "getversion"}}, "ver-7");
    EXPECT_EQ(reply, (json{{"id", "ver-7"},
                           {"message", "R_CDR_VIEW"},
                           {"msgdata", "1.0.8"},
                           {"target", "wss:5"}}));
    // In capitals too; and it opens nothing.
    EXPECT_EQ(msgdataOf({{"command", "GETVERSION"}, {"serial", "P1"}}), "1.0.8");
    EXPECT_FALSE(fs::exists(cdr()));

    // An unknown or missing command opens the database and answers {}.
    EXPECT_EQ(msgdataOf({{"command", "nonsense"}, {"serial", "P1"}}), json::object());
    EXPECT_TRUE(fs::exists(db("cdr_P1_1.0.8_0.db")));
    EXPECT_EQ(msgdataOf({{"serial", "P1"}}), json::object());
    EXPECT_EQ(ask(json::object())["msgdata"], json::object());
}

TEST_F(CdrView, QueryRowsMapTheColumnTypes) {
    exec("P1", "CREATE TABLE T (I INTEGER, R REAL, S TEXT, B BLOB, NOTE TEXT)");
    exec("P1", "INSERT INTO T VALUES (-9007199254740993, 3.25, 'Grüße', x'00ff', NULL)");
    exec("P1", "INSERT INTO T VALUES (9223372036854775807, 1e300, '', x'', 'n')");
    EXPECT_EQ(
        query("P1", "SELECT * FROM T"),
        (json::array({{{"I", -9007199254740993LL}, {"R", 3.25}, {"S", "Grüße"}, {"B", "BLOB"}},
                      {{"I", 9223372036854775807LL},
                       {"R", 1e300},
                       {"S", ""},
                       {"B", "BLOB"},
                       {"NOTE", "n"}}})));
    const json real = query("P1", "SELECT R FROM T LIMIT 1")[0]["R"];
    EXPECT_TRUE(real.is_number_float());
    // Two columns of one name: the later value stays, unless it is NULL.
    EXPECT_EQ(query("P1", "SELECT 1 AS A, 2 AS A, 3 AS B, NULL AS B"),
              (json::array({{{"A", 2}, {"B", 3}}})));
    // Statements that return no rows give [].
    EXPECT_EQ(query("P1", "SELECT * FROM T WHERE 0"), json::array());
    EXPECT_EQ(query("P1", ""), json::array());
    EXPECT_EQ(query("P1", "-- nothing"), json::array());
}

TEST_F(CdrView, InvalidUtf8InTextIsWrittenAsReplacementCharacters) {
    exec("P1", "CREATE TABLE T (S TEXT)");
    exec("P1", "INSERT INTO T VALUES (CAST(x'41ff42' AS TEXT))");
    const std::atomic<bool> running{false};
    worker->handleRequest(
        rpc::Message(
            request({{"command", "query"}, {"serial", "P1"}, {"query", "SELECT S FROM T"}})),
        running);
    const std::string text = worker->takeMessage().dump();
    EXPECT_NE(text.find("\"S\":\"A\xEF\xBF\xBD"
                        "B\""),
              std::string::npos)
        << text;
}

TEST_F(CdrView, ExecRunsOnlyTheFirstStatementAndReportsTheCounters) {
    exec("P1", "CREATE TABLE T (ID INTEGER PRIMARY KEY, V TEXT)");
    EXPECT_EQ(exec("P1", "INSERT INTO T (V) VALUES ('a'); INSERT INTO T (V) VALUES ('b')"),
              (json{{"affectedRows", 1}, {"lastInsertId", 1}}));
    EXPECT_EQ(query("P1", "SELECT V FROM T"), (json::array({{{"V", "a"}}})));
    exec("P1", "INSERT INTO T (V) VALUES ('c')");
    EXPECT_EQ(exec("P1", "UPDATE T SET V = 'z'"), (json{{"affectedRows", 2}, {"lastInsertId", 0}}));
    // A SELECT through exec is no failure; the counters are those of the fresh connection.
    EXPECT_EQ(exec("P1", "SELECT * FROM T"), (json{{"affectedRows", 0}, {"lastInsertId", 0}}));
    EXPECT_EQ(exec("P1", ""), (json{{"affectedRows", 0}, {"lastInsertId", 0}}));
}

TEST_F(CdrView, WithoutASerialEveryCommandRunsOnAnEmptyTemporaryDatabase) {
    EXPECT_EQ(query("", "SELECT name FROM sqlite_master"), json::array());
    EXPECT_EQ(exec("", "CREATE TABLE T (A)"), (json{{"affectedRows", 0}, {"lastInsertId", 0}}));
    // Gone with its connection.
    EXPECT_EQ(query("", "SELECT name FROM sqlite_master"), json::array());
    EXPECT_TRUE(isRequestFailure(query("", "SELECT * FROM T"), SQLITE_ERROR));
    EXPECT_FALSE(fs::exists(cdr()));
}

TEST_F(CdrView, QueryRowsEqualTheSqliteShellsJsonWithoutNulls) {
    exec("P1", "CREATE INDEX X ON EVENTS (DATE)");
    for (int i = 1; i <= 50; ++i) {
        const std::string n = std::to_string(i);
        exec("P1",
             "INSERT INTO EVENTS (DATE, \"FROM\", \"TO\", TYPE, DURATION, COST, TAGS) "
             "VALUES (" +
                 n + "00, '10" + n + "', '+4930" + n + "', 'out', " + n + ", " + n + ".5, " +
                 (i % 3 ? "'t\"ag " + n + "'" : "NULL") + ")");
    }
    const std::string sql = "SELECT * FROM EVENTS WHERE DATE > 1000 ORDER BY DATE DESC";
    const json ours = query("P1", sql);
    json theirs = json::parse(shell(db("cdr_P1_1.0.8_0.db"), sql, "-json"));
    for (json& row : theirs)
        for (auto it = row.begin(); it != row.end();)
            it = it->is_null() ? row.erase(it) : std::next(it);
    ASSERT_EQ(ours.size(), 40u);
    EXPECT_EQ(ours, theirs);
}

// The reply's text as the rows' JSON value serialises: each row an object of its columns by the
// type mapping, read through the statement wrapper's rows, and written by the JSON library.
std::string rowsAsTheLibraryWritesThem(const std::string& file, const std::string& sql) {
    kvl::SqlConnection connection(file);
    kvl::SqlStatement statement(connection, sql);
    json rows = json::array();
    for (kvl::SqlRow row = statement.query(); !row.empty(); row = statement.nextRow()) {
        json object = json::object();
        for (const kvl::SqlValue& value : row) {
            if (value.type == kvl::SqlValue::Integer)
                object[value.name] = value.integer;
            else if (value.type == kvl::SqlValue::Real)
                object[value.name] = value.real;
            else if (value.type != kvl::SqlValue::Null)
                object[value.name] = value.toString();
        }
        rows.push_back(std::move(object));
    }
    return json{{"id", "r1"}, {"message", "R_CDR_VIEW"}, {"msgdata", rows}, {"target", "wss:5"}}
        .dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST_F(CdrView, QueryRepliesAreByteForByteTheRowsJsonValue) {
    exec("P1", "CREATE TABLE T (a, B, \"Ä\", _, \"a\"\"q\", \"\")");
    const std::vector<std::string> inserts = {
        // Integers at their ends, reals in the library's shortest forms, -0.0 and an infinity
        // (which JSON writes as null).
        "INSERT INTO T VALUES (-9223372036854775808, 9223372036854775807, 0, -1, 0.1, -0.0)",
        "INSERT INTO T VALUES (1e300, 5e-324, 100.0, 1e999, -1e999, 123456789.125)",
        // Texts with every escape, multi-byte characters, an empty text and blobs.
        "INSERT INTO T VALUES ('q\"b\\s/', char(1, 8, 9, 10, 12, 13, 31, 127), 'Grüße €😀', '', "
        "x'00ff', x'')",
        // Not UTF-8: a bad byte, an overlong form, a surrogate, a sequence cut short.
        "INSERT INTO T VALUES (CAST(x'41ff42' AS TEXT), CAST(x'c0af' AS TEXT), "
        "CAST(x'eda080' AS TEXT), CAST(x'e282' AS TEXT), CAST(x'f4908080' AS TEXT), NULL)",
        "INSERT INTO T VALUES (NULL, NULL, NULL, NULL, NULL, NULL)",
    };
    for (const std::string& insert : inserts)
        EXPECT_EQ(exec("P1", insert)["affectedRows"], 1) << insert;
    const std::vector<std::string> queries = {
        "SELECT * FROM T", "SELECT * FROM T WHERE 0",
        // Shared names: the last column that is not NULL gives the value.
        "SELECT a AS x, B AS x, NULL AS x, 1 AS y, NULL AS y, NULL AS z FROM T",
        "SELECT 1 AS \"\xff\", 2 AS \"b\\\"\"\"",
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 300) "
        "SELECT v, v * 0.37 AS r, printf('%d \"%s\" \\ é', v, hex(v)) AS s, "
        "CASE WHEN v % 3 THEN NULL ELSE zeroblob(v % 5) END AS b, -v / 7.0 AS f FROM n"};
    for (const std::string& sql : queries) {
        SCOPED_TRACE(sql);
        const std::atomic<bool> running{false};
        worker->handleRequest(
            rpc::Message(request({{"command", "query"}, {"serial", "P1"}, {"query", sql}})),
            running);
        EXPECT_EQ(worker->takeMessage().dump(),
                  rowsAsTheLibraryWritesThem(db("cdr_P1_1.0.8_0.db"), sql));
    }
}

TEST_F(CdrView, CreateIndexMakesTheTwentyIndexesAndDropIndexRemovesThem) {
    const std::string file = db("cdr_P1_1.0.8_0.db");
    const std::string indexes =
        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL";
    EXPECT_EQ(msgdataOf({{"command", "createindex"}, {"serial", "P1"}}), json::object());
    EXPECT_EQ(shell(file, indexes), "20\n");
    EXPECT_EQ(shell(file, "SELECT sql FROM sqlite_master WHERE name = 'FROMXE_ASC'"),
              "CREATE INDEX FROMXE_ASC ON EVENTS (\"FROM\")\n");
    // Again: every statement fails on its existing index, nothing changes.
    EXPECT_EQ(msgdataOf({{"command", "createindex"}, {"serial", "P1"}}), json::object());
    EXPECT_EQ(shell(file, indexes), "20\n");
    EXPECT_EQ(msgdataOf({{"command", "DropIndex"}, {"serial", "P1"}}), json::object());
    EXPECT_EQ(shell(file, indexes), "0\n");
    EXPECT_EQ(msgdataOf({{"command", "dropindex"}, {"serial", "P1"}}), json::object());
}

TEST_F(CdrView, TheApplicationsSqlStaysInsideItsDatabaseFile) {
    const std::string outside = dir.file("outside.db");
    exec("P1", "CREATE TABLE T (A)");
    const std::vector<std::string> refused = {
        "ATTACH DATABASE '" + outside + "' AS o",
        "ATTACH '" + outside + "' || '' AS o",
        "VACUUM INTO '" + outside + "'",
        "ATTACH ':memory:' AS m",
        "PRAGMA temp_store_directory = '" + dir.path + "'",
        "PRAGMA main.DATA_STORE_DIRECTORY = '" + dir.path + "'",
        "SELECT load_extension('" + dir.file("x.so") + "')"};
    for (const std::string& sql : refused) {
        SCOPED_TRACE(sql);
        for (const json& reply : {exec("P1", sql), query("P1", sql)}) {
            EXPECT_EQ(reply.value("reason", ""), "request_failed") << reply;
            EXPECT_TRUE(isRequestFailure(reply, SQLITE_AUTH) ||
                        isRequestFailure(reply, SQLITE_ERROR))
                << reply;
        }
        EXPECT_FALSE(fs::exists(outside));
    }
    EXPECT_TRUE(isRequestFailure(exec("P1", "ATTACH '" + outside + "' AS o"), SQLITE_AUTH));
    // Defensive mode: the schema cannot be written by hand.
    exec("P1", "PRAGMA writable_schema = ON");
    EXPECT_TRUE(isRequestFailure(exec("P1", "UPDATE sqlite_master SET sql = 'x'"), SQLITE_ERROR));
    // Plain VACUUM attaches an unnamed database of its own and stays allowed.
    EXPECT_EQ(exec("P1", "VACUUM"), (json{{"affectedRows", 0}, {"lastInsertId", 0}}));
    EXPECT_EQ(kvlt::entryNames(dir.path), std::vector<std::string>{"writable"});
    EXPECT_EQ(shell(db("cdr_P1_1.0.8_0.db"), "PRAGMA integrity_check"), "ok\n");
    // The worker's settings hold for the application's statements.
    EXPECT_EQ(query("P1", "PRAGMA journal_mode"), (json::array({{{"journal_mode", "off"}}})));
    EXPECT_EQ(query("P1", "PRAGMA locking_mode"), (json::array({{{"locking_mode", "exclusive"}}})));
}

TEST_F(CdrView, SqliteFailuresAreAnsweredWithRequestFailed) {
    exec("P1", "CREATE TABLE T (A)");
    // SQL errors of either command.
    const json syntax = query("P1", "SELEC 1");
    EXPECT_TRUE(isRequestFailure(syntax, SQLITE_ERROR)) << syntax;
    EXPECT_NE(syntax.value("message", "").find("syntax error"), std::string::npos) << syntax;
    EXPECT_TRUE(isRequestFailure(exec("P1", "INSERT INTO NOPE VALUES (1)"), SQLITE_ERROR));
    // A failure after some rows: the rows are not passed off as the whole result.
    EXPECT_TRUE(
        isRequestFailure(query("P1",
                               "SELECT CASE WHEN value < 3 THEN value ELSE json('x') END AS v "
                               "FROM json_each('[1,2,3]')"),
                         SQLITE_ERROR));
    const json reply = ask({{"command", "query"}, {"serial", "P1"}, {"query", "SELEC"}}, "bad-1");
    EXPECT_EQ(reply["id"], "bad-1");
    EXPECT_EQ(reply["message"], "R_CDR_VIEW");
    EXPECT_EQ(reply["target"], "wss:5");

    // A file that is no database.
    std::ofstream(db("cdr_BROKEN_1.0.8_0.db")) << std::string(8192, 'z');
    EXPECT_TRUE(isRequestFailure(query("BROKEN", "SELECT * FROM EVENTS"), SQLITE_NOTADB));
    EXPECT_TRUE(
        isRequestFailure(exec("BROKEN", "INSERT INTO EVENTS (DATE) VALUES (1)"), SQLITE_NOTADB));
    // A name taken by a folder.
    fs::create_directories(db("cdr_FOLDER_1.0.8_0.db"));
    const json folder = query("FOLDER", "SELECT 1");
    EXPECT_EQ(folder.value("reason", ""), "request_failed") << folder;
}

// Rows up to the reply's bound are answered; rows past it end the request as soon as they pass it,
// answered "request_failed" (SQLITE_TOOBIG) with the bound in its text, and the worker goes on.
TEST_F(CdrView, RowsPastTheReplysBoundAreAnsweredWithRequestFailed) {
    // [{"N":1},{"N":2},...,{"N":9}]: 9 rows of 7 bytes, the commas and the brackets.
    const std::string rows =
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < {}) "
        "SELECT v AS N FROM n";
    const std::size_t nineRows = 9 * 7 + 8 + 2;
    const struct {
        std::size_t bound;
        bool answered;
    } cases[] = {{nineRows, true}, {nineRows - 1, false}};
    for (const auto& c : cases) {
        worker = std::make_unique<CdrViewWorker>(CdrViewWorker::Folders{writable(), kTemplate},
                                                 CdrViewWorker::kStatementTimeLimit, c.bound);
        const json reply = query("P1", fmt::format(rows, 9));
        if (c.answered) {
            ASSERT_TRUE(reply.is_array()) << reply;
            EXPECT_EQ(reply.size(), 9u);
            continue;
        }
        EXPECT_TRUE(isRequestFailure(reply, SQLITE_TOOBIG)) << reply;
        EXPECT_NE(reply.value("message", "").find(std::to_string(c.bound) + " bytes"),
                  std::string::npos)
            << reply;
        // A query without end past the bound ends at the bound, not at the time limit.
        EXPECT_TRUE(isRequestFailure(
            query("P1",
                  "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n) "
                  "SELECT v AS N FROM n"),
            SQLITE_TOOBIG));
        EXPECT_EQ(query("P1", "SELECT 1 AS N"), (json::array({{{"N", 1}}})));
    }
}

TEST_F(CdrView, ADatabaseLockedByAnotherProgramIsAnsweredWithBusy) {
    exec("P1", "CREATE TABLE T (A)");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db("cdr_P1_1.0.8_0.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO T VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    EXPECT_TRUE(isRequestFailure(query("P1", "SELECT * FROM T"), SQLITE_BUSY));
    EXPECT_TRUE(isRequestFailure(exec("P1", "INSERT INTO T VALUES (2)"), SQLITE_BUSY));
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(query("P1", "SELECT A FROM T"), (json::array({{{"A", 1}}})));
}

TEST_F(CdrView, AnUnusableFolderIsAnsweredWithRequestFailed) {
    fs::remove(writable());
    std::ofstream(writable()) << "a file where the folder belongs";
    const json reply = query("P1", "SELECT 1");
    EXPECT_EQ(reply, (json{{"type", "error"},
                           {"reason", "request_failed"},
                           {"message", "platform routine returned -10003"}}));
    // The folder is looked for again on the next request.
    fs::remove(writable());
    fs::create_directories(writable());
    EXPECT_EQ(query("P1", "SELECT 1 AS one"), (json::array({{{"one", 1}}})));
}

TEST_F(CdrView, RequestsAreAnsweredInArrivalOrderOnTheTaskThread) {
    EXPECT_EQ(worker->name(), "cdrview_worker");
    EXPECT_TRUE(worker->isSupported("M_CDR_VIEW"));
    EXPECT_FALSE(worker->isSupported("M_KORVEL"));
    EXPECT_FALSE(worker->onMessage(rpc::Message(json{{"message", "M_FAX_KORVEL"}}), {}));

    exec("P1", "CREATE TABLE T (ID INTEGER PRIMARY KEY, V INTEGER)");
    constexpr int kRequests = 40;
    for (int i = 0; i < kRequests; ++i) {
        const json msgdata =
            i % 2 ? json{{"command", "query"},
                         {"serial", "P1"},
                         {"query", "SELECT count(*) AS n FROM T"}}
                  : json{{"command", "exec"},
                         {"serial", "P1"},
                         {"query", "INSERT INTO T (V) VALUES (" + std::to_string(i) + ")"}};
        EXPECT_TRUE(worker->onMessage(rpc::Message(request(msgdata, std::to_string(i))), {}));
    }
    std::vector<json> replies;
    ASSERT_TRUE(kvlt::eventually([&] {
        while (worker->hasMessages())
            replies.push_back(sent(worker->takeMessage()));
        return replies.size() == kRequests;
    }));
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(replies[i]["id"], std::to_string(i));
        EXPECT_EQ(replies[i]["target"], "wss:5");
        if (i % 2)
            EXPECT_EQ(replies[i]["msgdata"], (json::array({{{"n", (i + 1) / 2}}})));
        else
            EXPECT_EQ(replies[i]["msgdata"]["lastInsertId"], i / 2 + 1);
    }
}

TEST_F(CdrView, StoppingDropsQueuedRequestsAndAnswersNothingMore) {
    const std::atomic<bool> stopping{true};
    worker->handleRequest(rpc::Message(request({{"command", "getversion"}})), stopping);
    EXPECT_FALSE(worker->hasMessages());

    // Requests still queued when the worker goes are dropped; the running one ends first.
    exec("P1", "CREATE TABLE T (A)");
    for (int i = 0; i < 20; ++i)
        worker->onMessage(
            rpc::Message(request(
                {{"command", "exec"}, {"serial", "P1"}, {"query", "INSERT INTO T VALUES (1)"}})),
            {});
    worker.reset();
    const int rows = std::stoi(shell(db("cdr_P1_1.0.8_0.db"), "SELECT count(*) FROM T"));
    EXPECT_GE(rows, 0);
    EXPECT_LE(rows, 20);
}

// A statement without end, as a hostile page would send it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";

TEST_F(CdrView, AStatementWithoutEndIsStoppedAfterTheTimeLimitAndLaterRequestsAreAnswered) {
    // A short limit, so that the test need not wait long: the statement never ends by itself.
    worker = std::make_unique<CdrViewWorker>(CdrViewWorker::Folders{writable(), kTemplate},
                                             std::chrono::milliseconds(200));
    exec("P1", "CREATE TABLE T (A INTEGER)");
    const std::vector<json> requests = {
        {{"command", "query"}, {"serial", "P1"}, {"query", kEndless}},
        {{"command", "exec"},
         {"serial", "P1"},
         {"query",
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) INSERT INTO T "
          "SELECT x FROM c"}},
        {{"command", "query"}, {"serial", "P1"}, {"query", "SELECT count(*) AS n FROM T"}},
    };
    for (std::size_t i = 0; i < requests.size(); ++i)
        ASSERT_TRUE(worker->onMessage(rpc::Message(request(requests[i], std::to_string(i))), {}));
    std::vector<json> replies;
    ASSERT_TRUE(kvlt::eventually([&] {
        while (worker->hasMessages())
            replies.push_back(sent(worker->takeMessage()));
        return replies.size() == requests.size();
    }));
    EXPECT_TRUE(isRequestFailure(replies[0]["msgdata"], SQLITE_INTERRUPT)) << replies[0];
    EXPECT_TRUE(isRequestFailure(replies[1]["msgdata"], SQLITE_INTERRUPT)) << replies[1];
    // The stopped statement's rows are gone with it, and the file is sound.
    EXPECT_EQ(replies[2]["msgdata"], (json::array({{{"n", 0}}})));
    EXPECT_EQ(shell(db("cdr_P1_1.0.8_0.db"), "PRAGMA integrity_check"), "ok\n");
}

// Sets the flag once a statement calls kvlt_running(): the test's sign that the worker's
// statement has begun. Registered for every connection the process opens.
std::atomic<bool> statementRuns{false};

void markRunning(sqlite3_context* context, int, sqlite3_value**) {
    statementRuns = true;
    sqlite3_result_int(context, 1);
}

int registerRunningFunction(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "kvlt_running", 0, SQLITE_UTF8, nullptr, markRunning,
                                   nullptr, nullptr);
}

TEST_F(CdrView, StoppingTheWorkerEndsTheStatementThatRuns) {
    using Init = void (*)();
    const auto init = reinterpret_cast<Init>(registerRunningFunction);
    ASSERT_EQ(sqlite3_auto_extension(init), SQLITE_OK);
    statementRuns = false;
    // With the product's time limit, far beyond the deadline below.
    ASSERT_GT(CdrViewWorker::kStatementTimeLimit, std::chrono::seconds(30));
    worker->onMessage(
        rpc::Message(
            request({{"command", "query"},
                     {"serial", "P1"},
                     {"query",
                      "WITH RECURSIVE c(x) AS (SELECT kvlt_running() UNION ALL SELECT x+1 FROM c) "
                      "SELECT count(*) FROM c"}})),
        {});
    worker->onMessage(rpc::Message(request({{"command", "getversion"}})), {});
    ASSERT_TRUE(kvlt::eventually([] { return statementRuns.load(); }));

    // The worker goes on a thread of its own, so that a worker that never ends cannot hang the
    // test; the flag outlives the test in that case.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread([gone = std::move(worker), ended]() mutable {
        gone.reset();
        *ended = true;
    }).detach();
    EXPECT_TRUE(kvlt::eventually([&] { return ended->load(); }, 15000));
    sqlite3_cancel_auto_extension(init);
}

TEST_F(CdrView, ALargeResultIsOneReplyThatSplitsIntoChunksWhichJoinToIt) {
    exec("P1", "CREATE TABLE T (ID INTEGER PRIMARY KEY, S TEXT)");
    exec("P1",
         "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 5000) "
         "INSERT INTO T (S) SELECT printf('row %05d ünïcode', v) FROM n");
    const std::atomic<bool> running{false};
    worker->handleRequest(
        rpc::Message(request(
            {{"command", "query"}, {"serial", "P1"}, {"query", "SELECT * FROM T ORDER BY ID"}},
            "big")),
        running);
    const std::string text = worker->takeMessage().dump();
    const json reply = json::parse(text);
    ASSERT_EQ(reply["msgdata"].size(), 5000u);
    EXPECT_EQ(reply["msgdata"][4999], (json{{"ID", 5000}, {"S", "row 05000 ünïcode"}}));
    ASSERT_GT(text.size(), rpc::kChunkWindow);
    std::string joined;
    for (const rpc::Message& chunk : rpc::splitIntoChunks(text, "big"))
        joined += chunk.getString("chunk");
    EXPECT_EQ(joined, text);
}

TEST(SqlValue, WritesEachTypeAsText) {
    kvl::SqlValue value;
    EXPECT_EQ(value.toString(), "invalid");
    value.type = kvl::SqlValue::Integer;
    value.integer = -42;
    EXPECT_EQ(value.toString(), "-42");
    value.type = kvl::SqlValue::Real;
    value.real = 3.14159265;
    EXPECT_EQ(value.toString(), "3.14159");
    value.type = kvl::SqlValue::Text;
    value.text = "t";
    EXPECT_EQ(value.toString(), "t");
    value.type = kvl::SqlValue::Blob;
    EXPECT_EQ(value.toString(), "BLOB");
    value.type = kvl::SqlValue::Null;
    EXPECT_EQ(value.toString(), "NULL");
    value.type = 9;
    EXPECT_EQ(value.toString(), "");
}

TEST(SqlStatement, BindsNamedParametersAndStopsAtTheFirstFailure) {
    kvl::SqlConnection connection("");
    ASSERT_TRUE(connection.isOpen());
    EXPECT_EQ(kvl::SqlStatement(connection).exec("CREATE TABLE T (A, B, C)"), 0);
    const std::string text = "it's; DROP TABLE T";
    const std::vector<std::uint8_t> bytes{0, 1, 2};
    kvl::SqlStatement insert(connection);
    insert.sql() << "INSERT INTO T VALUES (:a, :b, :c)";
    insert.bindText(":a", text);
    insert.bindBlob(":b", bytes);
    insert.bindNull(":c");
    EXPECT_EQ(insert.exec(), 0);

    kvl::SqlStatement select(connection,
                             "SELECT A, typeof(B) AS tb, length(B) AS lb, C FROM T "
                             "WHERE A = @a");
    select.bindText("@a", text);
    const kvl::SqlRow row = select.query();
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].text, text);
    EXPECT_EQ(row[1].text, "blob");
    EXPECT_EQ(row[2].integer, 3);
    EXPECT_EQ(row[3].type, kvl::SqlValue::Null);
    EXPECT_TRUE(select.nextRow().empty());
    EXPECT_EQ(select.errorCode(), 0);

    kvl::SqlStatement unknown(connection, "SELECT :x");
    unknown.bindText(":nope", text);
    EXPECT_TRUE(unknown.query().empty());
    EXPECT_EQ(unknown.errorCode(), SQLITE_RANGE);
    // A statement that yields a row reports it.
    EXPECT_EQ(kvl::SqlStatement(connection).exec("SELECT 1"), SQLITE_ROW);
}

// A "cdrview" application's request routed as the loop thread routes it: authorized on a
// connection of a maker origin, the parser passes it to the registered worker, whose reply
// reaches that connection's queue.
TEST(CdrViewRouting, AnAuthorizedCdrViewApplicationIsAnswered) {
    kvlt::FakeSession session;
    // The product's own writable folder (the session's isolated folders).
    auto worker = std::make_shared<CdrViewWorker>(CdrViewWorker::Folders{"", kTemplate});
    session.workers.add(worker);
    session.connect("wss:9", kvlt::kWeb);
    ASSERT_EQ(session
                  .authorize("wss:9", {{"app", "cdrview"},
                                       {"version", "3.0"},
                                       {"pbx", {{"hostname", "pbx.example"}, {"port", 443}}},
                                       {"user", {{"extension", "201"}}}})
                  .value("status", ""),
              "authorized");
    session.taken("wss:9");

    session.route({{"id", "q1"},
                   {"message", "M_CDR_VIEW"},
                   {"source", "wss:9"},
                   {"msgdata",
                    {{"command", "query"},
                     {"serial", "PBX42"},
                     {"dbVersion", "3"},
                     {"query", "SELECT name FROM sqlite_master ORDER BY name"}}}});
    std::vector<json> replies;
    ASSERT_TRUE(kvlt::eventually([&] {
        session.deliver();
        for (json& reply : session.taken("wss:9"))
            replies.push_back(std::move(reply));
        return !replies.empty();
    }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              (json{{"id", "q1"},
                    {"message", "R_CDR_VIEW"},
                    {"msgdata", json::array({{{"name", "EVENTS"}}, {{"name", "EVENTS_STATS"}}})}}));
    EXPECT_TRUE(fs::exists(platform::writableDir() + "/cdr/cdr_PBX42_1.0.8_3.db"));

    // An application that did not authorize as the viewer is refused before the worker.
    session.connect("wss:10", kvlt::kWeb);
    session.route({{"id", "q2"},
                   {"message", "M_CDR_VIEW"},
                   {"source", "wss:10"},
                   {"msgdata", {{"command", "getversion"}}}});
    const std::vector<json> refused = session.taken("wss:10");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["msgdata"]["type"], "error");
    EXPECT_FALSE(worker->hasMessages());
}

}  // namespace
