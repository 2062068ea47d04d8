// The CDR viewer against the running program: dispatcher and per-session instance (copies of the
// built program with its resources folder) run as one test user, and a Node ws client of that
// user, from an origin the user allowed, authorizes as "cdrview", makes its indexes, fills its
// database and reads 5000 rows back, which arrive as "C_KORVEL" pieces.

#include <gtest/gtest.h>

#include <pwd.h>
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

#include <nlohmann/json.hpp>

#include "support/InstanceAsUser.h"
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
    const json authorize = {
        {"id", "a1"},
        {"message", "M_KORVEL"},
        {"msgdata",
         {{"command", "authorize"},
          {"msgdata",
           {{"app", "cdrview"},
            {"version", "2.0"},
            {"pbx", {{"hostname", "pbx.example"}, {"port", 443}, {"secure", true}}},
            {"user", {{"extension", "100"}}}}}}}};
    const std::string fill =
        "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < " +
        std::to_string(kRows) +
        ") INSERT INTO EVENTS (DATE, \"FROM\", \"TO\", COST) SELECT 1700000000 + v, "
        "printf('+49 30 %07d', v), printf('Zielnummer für Anruf %d', v), v / 4.0 FROM n";
    const json steps =
        json::array({{{"send", authorize.dump()}},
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

}  // namespace
