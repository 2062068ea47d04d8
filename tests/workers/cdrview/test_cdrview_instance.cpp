// The CDR viewer against the running program: dispatcher and per-session instance (copies of the
// built program with its resources folder) run as one test user, and a Node ws client of that
// user, from an origin the user allowed, authorizes as "cdrview", makes its indexes, fills its
// database and reads 5000 rows back, which arrive as "C_KORVEL" pieces; a reply of 400 000 rows,
// longer than a connection's queue may hold, arrives in pieces too, and one past the reply's
// bound is refused; and a viewer's statement without end does not keep the instance from ending
// on SIGTERM.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/InstanceAsUser.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;

constexpr const char* kUser = "kvlt_cdr_1";
constexpr const char* kOrigin = "https://cdr.web.tavrin.example";
constexpr int kRows = 5000;

class CdrViewInstance : public kvlt::InstanceAsUser {
  protected:
    CdrViewInstance() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        writeSettings({{"analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort())},
                       {"whitelist", {{kOrigin, true}}}});
    }
};

const json kAuthorize =
    kvlt::authorizeRequest("a1", kvlt::appAuthorization("cdrview", "2.0", "pbx.example", "100"));

// Whether another process holds an SQLite lock on the database file: SQLite's shared lock is a
// read lock on a byte range past the first gigabyte of the file. Asking takes no lock.
bool lockedByAnotherProcess(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0x40000002;  // the shared range: 510 bytes after the pending and reserved bytes
    lock.l_len = 510;
    const bool locked = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

json cdrRequest(const std::string& id, const json& msgdata) {
    json full = msgdata;
    full["serial"] = "PBX-E2E";
    full["dbVersion"] = "2";
    return {{"id", id}, {"message", "M_CDR_VIEW"}, {"msgdata", full}};
}

TEST_F(CdrViewInstance, TheViewerFillsAndReadsItsDatabaseAndLongRepliesComeInPieces) {
    startDispatcher();
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure());

    const std::string select = "SELECT ID, DATE, \"FROM\", \"TO\", COST FROM EVENTS ORDER BY ID";
    const std::string fill =
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < " +
        std::to_string(kRows) +
        ") INSERT INTO EVENTS (DATE, \"FROM\", \"TO\", COST) SELECT 1700000000 + v, "
        "printf('+49 30 %07d', v), printf('Zielnummer für Anruf %d', v), v / 4.0 FROM n";
    const json steps =
        json::array({{{"send", kAuthorize.dump()}},
                     {{"waitMessages", 1}},
                     {{"send", cdrRequest("v1", {{"command", "getversion"}}).dump()}},
                     {{"send", cdrRequest("c1", {{"command", "createindex"}}).dump()}},
                     {{"send", cdrRequest("e1", {{"command", "exec"}, {"query", fill}}).dump()}},
                     {{"send", cdrRequest("q1", {{"command", "query"}, {"query", select}}).dump()}},
                     {{"waitMessages", 7}},
                     {{"sleep", 1500}},
                     {{"close", 1000}}});
    Process& client = webClient("viewer", 8888, kOrigin, steps);
    ASSERT_EQ(client.wait(), 0) << client.output();

    std::map<std::string, json> replies;
    std::vector<json> pieces;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "message")
            continue;
        json message = json::parse(event.value("data", ""), nullptr, false);
        if (message.value("message", "") == "C_KORVEL")
            pieces.push_back(message);
        else
            replies[message.value("id", "")] = message;
    }
    ASSERT_EQ(replies.count("a1"), 1u) << client.output();
    EXPECT_EQ(replies["a1"]["msgdata"]["status"], "authorized") << replies["a1"];
    EXPECT_EQ(replies["v1"], (json{{"id", "v1"}, {"message", "R_CDR_VIEW"}, {"msgdata", "1.0.8"}}));
    EXPECT_EQ(replies["c1"]["msgdata"], json::object());
    EXPECT_EQ(replies["e1"]["msgdata"], (json{{"affectedRows", kRows}, {"lastInsertId", kRows}}));

    // The rows: pieces of one message, in order, that join to its text.
    ASSERT_GE(pieces.size(), 3u) << instance.output();
    std::sort(pieces.begin(), pieces.end(), [](const json& a, const json& b) {
        return a["chunkNum"].get<int>() < b["chunkNum"].get<int>();
    });
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(pieces[i]["id"], "q1");
        EXPECT_EQ(pieces[i]["chunkNum"], i + 1);
        EXPECT_EQ(pieces[i]["chunksTotal"], pieces.size());
        EXPECT_LE(pieces[i]["chunk"].get<std::string>().size(), 98304u);
        joined += pieces[i]["chunk"].get<std::string>();
    }
    const json rows = json::parse(joined);
    EXPECT_EQ(rows["message"], "R_CDR_VIEW");
    ASSERT_EQ(rows["msgdata"].size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(rows["msgdata"][0], (json{{"ID", 1},
                                        {"DATE", 1700000001},
                                        {"FROM", "+49 30 0000001"},
                                        {"TO", "Zielnummer für Anruf 1"},
                                        {"COST", 0.25}}));

    // The file is the user's, in the cdr folder, with the rows and the viewer's indexes.
    const std::string file = writableDir() + "/cdr/cdr_PBX-E2E_1.0.8_2.db";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::getpwnam(kUser)->pw_uid);
    const std::string dump = dir_.file("shell.json");
    ASSERT_EQ(std::system(("sqlite3 -json '" + file + "' '" + select + "' > " + dump).c_str()), 0);
    EXPECT_EQ(rows["msgdata"], json::parse(kvlt::readText(dump)));
    const std::string count = dir_.file("count.txt");
    ASSERT_EQ(std::system(("sqlite3 '" + file +
                           "' \"SELECT count(*) FROM sqlite_master WHERE type = 'index' AND sql "
                           "IS NOT NULL\" > " +
                           count)
                              .c_str()),
              0);
    EXPECT_EQ(kvlt::readText(count), "20\n");
}

// The viewer reads a table of 400 000 records (a number and a text of 200 bytes, about 90 MB as the
// reply), longer than a connection's queue may hold: the reply arrives in pieces, numbered in
// order, that join to it, and the page stays open.
TEST_F(CdrViewInstance, AReplyLongerThanTheQueuesBoundArrivesInPieces) {
    constexpr int kLongRows = 400000;
    startDispatcher();
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(makeFolderOf("joined", *user_));

    const std::string fill =
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < " +
        std::to_string(kLongRows) +
        ") INSERT INTO LONG (N, S) SELECT v, printf('%07d \"für\" %.185c', v, 'x') FROM n";
    const json steps = json::array(
        {{{"send", kAuthorize.dump()}},
         {{"waitMessages", 1}},
         {{"joinChunks", dir_.file("joined")}},
         {{"send", cdrRequest("t1", {{"command", "exec"},
                                     {"query", "CREATE TABLE LONG (N INTEGER, S TEXT)"}})
                       .dump()}},
         {{"send", cdrRequest("e1", {{"command", "exec"}, {"query", fill}}).dump()}},
         {{"send",
           cdrRequest("q1", {{"command", "query"}, {"query", "SELECT N, S FROM LONG ORDER BY N"}})
               .dump()}},
         {{"waitFile", dir_.file("joined") + "/q1.joined"}},
         {{"close", 1000}}});
    Process& client = webClient("viewer", 8888, kOrigin, steps);
    ASSERT_EQ(client.wait(280000), 0) << client.output();

    std::map<std::string, json> replies;
    json joined;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "joined")
            joined = event;
        if (!event.is_object() || event.value("event", "") != "message")
            continue;
        const json message = json::parse(event.value("data", ""), nullptr, false);
        replies[message.value("id", "")] = message;
    }
    // The msgdata of the reply to the request, an empty object when there is none.
    const auto msgdataOf = [&](const std::string& id) {
        const json& data = replies[id]["msgdata"];
        return data.is_null() ? json::object() : data;
    };
    const json closed = kvlt::lastWebClientEvent(client, "close");
    EXPECT_EQ(closed.value("code", 0), 1000) << closed << instance.output();
    EXPECT_EQ(msgdataOf("e1").value("affectedRows", 0), kLongRows) << replies["e1"];

    // Every piece came, in order, and they join to the reply.
    ASSERT_EQ(joined.value("id", ""), "q1") << client.output().substr(0, 4000);
    EXPECT_TRUE(joined.value("inOrder", false)) << joined;
    EXPECT_GT(joined.value("bytes", 0), 64 << 20) << joined;
    EXPECT_GE(joined.value("chunks", 0), joined.value("bytes", 0) / 98304) << joined;
    EXPECT_EQ(closed["types"].value("C_KORVEL", 0), joined.value("chunks", -1)) << closed;
    json reply = json::parse(kvlt::readText(dir_.file("joined") + "/q1.joined"));
    EXPECT_EQ(reply["message"], "R_CDR_VIEW");
    EXPECT_EQ(reply["id"], "q1");
    const json& rows = reply["msgdata"];
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLongRows));
    int wrong = 0;
    for (int n = 1; n <= kLongRows; ++n) {
        const json expected = {{"N", n},
                               {"S", fmt::format("{:07d} \"für\" {}", n, std::string(185, 'x'))}};
        if (rows[n - 1] != expected && ++wrong <= 3)
            ADD_FAILURE() << "row " << n << ": " << rows[n - 1] << " is not " << expected;
    }
    EXPECT_EQ(wrong, 0);
    reply = json();
}

// Rows past the reply's bound (some 400 MB of them, made on the fly) are answered "request_failed"
// with the reason before they take the instance's memory; the page stays open and its next
// request is answered.
TEST_F(CdrViewInstance, RowsPastTheReplysBoundAreRefusedAndThePageGoesOn) {
    startDispatcher();
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure());
    const std::string pastTheBound =
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 400000) "
        "SELECT v AS N, printf('%.1000c', 'y') AS S FROM n";
    const json steps = json::array(
        {{{"send", kAuthorize.dump()}},
         {{"waitMessages", 1}},
         {{"send", cdrRequest("q2", {{"command", "query"}, {"query", pastTheBound}}).dump()}},
         {{"send", cdrRequest("v1", {{"command", "getversion"}}).dump()}},
         {{"waitMessages", 2}, {"type", "R_CDR_VIEW"}, {"within", 240000}},
         {{"close", 1000}}});
    Process& client = webClient("viewer", 8888, kOrigin, steps);
    ASSERT_EQ(client.wait(280000), 0) << client.output();
    std::map<std::string, json> replies;
    for (const json& message : kvlt::receivedMessages(client))
        if (message.is_object())
            replies[message.value("id", "")] = message;
    const json closed = kvlt::lastWebClientEvent(client, "close");
    EXPECT_EQ(closed.value("code", 0), 1000) << closed << instance.output();
    const json failed =
        replies["q2"].is_object() ? replies["q2"].value("msgdata", json::object()) : json::object();
    EXPECT_EQ(failed.value("reason", ""), "request_failed") << failed;
    EXPECT_EQ(failed.value("code", 0), 18) << failed;  // SQLITE_TOOBIG
    EXPECT_NE(failed.value("message", "").find("268435456 bytes"), std::string::npos) << failed;
    EXPECT_EQ(replies["v1"].value("msgdata", json()), "1.0.8") << client.output();
}

// A hostile viewer's statement without end runs in the instance; SIGTERM still ends it at once
// (long before the statement's time limit would stop the statement).
TEST_F(CdrViewInstance, AStatementWithoutEndDoesNotKeepTheInstanceFromEnding) {
    startDispatcher();
    Process& instance = startInstance();
    ASSERT_FALSE(HasFailure());

    // It reads its table once, which locks the file (see below).
    const std::string done = dir_.file("done");
    const json endless = cdrRequest(
        "q1", {{"command", "query"},
               {"query",
                "WITH RECURSIVE c(x) AS (SELECT count(*) FROM EVENTS UNION ALL SELECT x+1 FROM c) "
                "SELECT count(*) FROM c"}});
    const json steps = json::array({{{"send", kAuthorize.dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", endless.dump()}},
                                    {{"waitFile", done}},
                                    {{"close", 1000}}});
    Process& client = webClient("viewer", 8888, kOrigin, steps);

    // In its exclusive locking mode the worker's connection holds its file from its first read
    // to its end.
    const std::string file = writableDir() + "/cdr/cdr_PBX-E2E_1.0.8_2.db";
    ASSERT_TRUE(kvlt::eventually([&] { return lockedByAnotherProcess(file); }))
        << client.output() << instance.output();
    ::kill(instance.pid(), SIGTERM);
    EXPECT_GE(instance.wait(20000), 0) << instance.output();
    std::ofstream(done) << "done";
    EXPECT_EQ(client.wait(), 0) << client.output();
}

}  // namespace
