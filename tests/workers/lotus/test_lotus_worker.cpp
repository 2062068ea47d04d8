// The Lotus worker: its endpoint opens only once a Notes client process runs (also another user's,
// also one whose image name only its first argument tells), status and status events follow the
// plug-in connections, plug-in messages reach the web applications in their three forms, and
// requests reach one plug-in or all of them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/JsonAssert.h"
#include "support/LinePeer.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/WorkerMessages.h"
#include "support/XvfbServer.h"
#include "workers/lotus/LotusIntegrationWorker.h"

namespace {

using json = nlohmann::json;

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

rpc::Message request(json msgdata, const std::string& id = "r1") {
    return rpc::Message(
        json{{"id", id}, {"message", "M_LOTUS"}, {"source", "wss:4"}, {"msgdata", msgdata}});
}

// A program that sleeps, under a name of the Notes client: a copy of sleep, or a link to it (then
// the executable's own name is "sleep" and only the first argument tells the Notes name).
class FakeNotes {
  public:
    FakeNotes(const std::string& folder, const std::string& name, bool link = false,
              const kvlt::TestUser* user = nullptr)
        : path(folder + "/" + name), program_(made(path, link, user)) {}
    const std::string path;

  private:
    // Makes the program at the path and gives the command that runs it (as the user, when given).
    static std::vector<std::string> made(const std::string& path, bool link,
                                         const kvlt::TestUser* user) {
        if (link)
            std::filesystem::create_symlink("/bin/sleep", path);
        else
            std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::all);
        const std::vector<std::string> command{path, "300"};
        return user ? user->as(command) : command;
    }

    kvlt::Peer program_;
};

class LotusWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::LotusIntegrationWorker::resetFirstMessageFlag();
        port = freePort();
        worker = std::make_unique<kvl::LotusIntegrationWorker>(
            port,
            [this](kvl::UsageEvent id, const json& data) {
                std::lock_guard<std::mutex> lock(mutex);
                usage.emplace_back(id, data);
            },
            20);
    }
    void TearDown() override { worker.reset(); }

    // Every message the worker queued, after waiting for at least `count` of them.
    std::vector<json> taken(std::size_t count) { return kvlt::takenMessages(*worker, count); }
    std::vector<std::pair<kvl::UsageEvent, json>> usageEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return usage;
    }
    std::unique_ptr<kvlt::LinePeer> plugin() {
        auto peer = std::make_unique<kvlt::LinePeer>(std::vector<std::string>{
            "/usr/bin/python3", kvlt::testDataDir() + "/lotus/plugin.py", std::to_string(port)});
        EXPECT_EQ(peer->readLine(), "CONNECTED");
        return peer;
    }

    kvlt::TempDir dir{"kvlt_lotus_"};
    int port = 0;
    std::mutex mutex;
    std::vector<std::pair<kvl::UsageEvent, json>> usage;
    std::unique_ptr<kvl::LotusIntegrationWorker> worker;
};

TEST(NotesNames, OnlyTheClientImagesCount) {
    for (const char* name :
         {"nlnotes.exe", "notes2.exe", "notes.exe", "nnotesmm.exe", "lotusnotesaccess.exe"})
        EXPECT_TRUE(kvl::isNotesProcessName(name)) << name;
    for (const char* name : {"notes", "notes.exe ", "lotusnotesacces", "NOTES.EXE", ""})
        EXPECT_FALSE(kvl::isNotesProcessName(name)) << name;
}

TEST_F(LotusWorker, WithoutNotesOnlyTheStatusIsAnswered) {
    EXPECT_EQ(worker->name(), "lotus_integration_worker");
    EXPECT_TRUE(worker->isSupported("M_LOTUS"));
    EXPECT_FALSE(worker->isSupported("M_KORVEL"));
    const kvl::AppIdentity sender;
    EXPECT_TRUE(worker->onMessage(request({{"command", "GetStatus"}}), sender));
    EXPECT_TRUE(worker->onMessage(request({{"command", "dial"}, {"number", "1"}}, "r2"), sender));
    EXPECT_FALSE(worker->onMessage(request({{"number", "1"}}, "r3"), sender));
    EXPECT_FALSE(worker->onMessage(request({{"command", ""}}, "r4"), sender));
    const auto out = taken(3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(
        kvlt::sameJson(out[0], {{"id", "r1"},
                                {"message", "R_LOTUS"},
                                {"target", "wss:4"},
                                {"msgdata", {{"type", "status"}, {"status", "notrunning"}}}}));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(out[i]["message"], "R_LOTUS");
        EXPECT_EQ(out[i]["msgdata"],
                  (json{{"type", "error"}, {"reason", "missing_command_field"}}));
    }
    EXPECT_FALSE(worker->serverStarted());
    // Nothing listens on the port.
    kvlt::LinePeer probe({"/usr/bin/python3", "-c",
                          "import socket,sys\ntry:\n socket.create_connection(('127.0.0.1'," +
                              std::to_string(port) +
                              "))\n print('open')\nexcept OSError:\n "
                              "print('closed')"});
    EXPECT_EQ(probe.readLine(), "closed");
}

TEST_F(LotusWorker, PluginsTalkToTheWebApplicationsOnceNotesRuns) {
    // Known only by its first argument: the executable itself is sleep.
    FakeNotes notes(dir.path, "lotusnotesaccess.exe", true);
    ASSERT_TRUE(kvlt::eventually([&] { return worker->serverStarted(); }, 10000));
    auto a = plugin();
    auto first = taken(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["message"], "E_LOTUS");
    EXPECT_EQ(first[0]["target"], "wss:*");
    EXPECT_EQ(first[0]["msgdata"], (json{{"type", "status"}, {"status", "running"}}));

    // Empty object first: not the first message of the usage event.
    a->writeLine("{}");
    a->writeLine(R"({"message":"E_LOTUS","data":{"presence":"away"}})");
    a->writeLine(R"({"message":"R_APP_PALVANE","target":"wss:7","x":1})");
    a->writeLine(R"({"message":"E_LOTUS","target":7})");
    a->writeLine(R"({"presence":"dnd"})");
    const auto relayed = taken(5);
    ASSERT_EQ(relayed.size(), 5u);
    EXPECT_EQ(relayed[0]["message"], "E_LOTUS");
    EXPECT_EQ(relayed[0]["msgdata"], json::object());
    EXPECT_TRUE(kvlt::sameJson(
        relayed[1],
        {{"message", "E_LOTUS"}, {"data", {{"presence", "away"}}}, {"target", "wss:*"}}));
    EXPECT_TRUE(
        kvlt::sameJson(relayed[2], {{"message", "R_APP_PALVANE"}, {"target", "wss:7"}, {"x", 1}}));
    EXPECT_EQ(relayed[3]["target"], "wss:*");
    EXPECT_EQ(relayed[4]["message"], "E_LOTUS");
    EXPECT_EQ(relayed[4]["target"], "wss:*");
    EXPECT_EQ(relayed[4]["msgdata"], (json{{"presence", "dnd"}}));
    EXPECT_FALSE(relayed[4]["id"].get<std::string>().empty());
    const auto events = usageEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (std::pair<kvl::UsageEvent, json>{
                             kvl::UsageEvent::LotusIntegrationConnected, json::object()}));
    EXPECT_EQ(events[1].first, kvl::UsageEvent::LotusIntegrationGotMessage);
    EXPECT_EQ(events[1].second,
              (json{{"message", R"({"data":{"presence":"away"},"message":"E_LOTUS"})"}}));

    // A second plug-in: no second status event. Requests go to the one named, or to both.
    auto b = plugin();
    // The peer's connect returns before the server has taken the connection: a message that came
    // through shows that it has.
    b->writeLine(R"({"hello":2})");
    ASSERT_EQ(taken(1).at(0)["msgdata"], (json{{"hello", 2}}));
    const kvl::AppIdentity sender;
    EXPECT_TRUE(worker->onMessage(request({{"command", "call"}, {"client_id", 2}}), sender));
    EXPECT_EQ(json::parse(b->readLine()), (json{{"command", "call"}, {"client_id", 2}}));
    EXPECT_TRUE(worker->onMessage(request({{"command", "hangup"}}), sender));
    EXPECT_EQ(json::parse(a->readLine()), (json{{"command", "hangup"}}));
    EXPECT_EQ(json::parse(b->readLine()), (json{{"command", "hangup"}}));
    EXPECT_TRUE(worker->onMessage(request({{"command", "getstatus"}}, "s1"), sender));
    const auto status = taken(1);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["msgdata"], (json{{"type", "status"}, {"status", "running"}}));

    // One leaves: still running; the last leaves: notrunning, broadcast.
    b->writeLine("CLOSE");
    b->wait();
    EXPECT_TRUE(worker->onMessage(request({{"command", "getstatus"}}, "s2"), sender));
    const auto still = taken(1);
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0]["id"], "s2");
    EXPECT_EQ(still[0]["msgdata"]["status"], "running");
    a->writeLine("CLOSE");
    a->wait();
    const auto last = taken(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(kvlt::sameJson(last[0]["msgdata"], {{"type", "status"}, {"status", "notrunning"}}));
    EXPECT_EQ(last[0]["target"], "wss:*");
    EXPECT_EQ(usageEvents().size(), 3u);  // one connection event per plug-in, one first message
}

TEST_F(LotusWorker, AnotherUsersNotesOpensTheEndpointToo) {
    kvlt::TestUser user("kvltlotus");
    ASSERT_TRUE(user.made);
    std::filesystem::permissions(dir.path, std::filesystem::perms::all);
    FakeNotes notes(dir.path, "NOTES.EXE", false, &user);
    ASSERT_TRUE(kvlt::eventually([&] { return worker->serverStarted(); }, 10000));
    auto a = plugin();
    EXPECT_EQ(taken(1).at(0)["msgdata"]["status"], "running");
}

}  // namespace
