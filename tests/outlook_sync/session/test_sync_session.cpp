// The link to Korvel, seen from a stand-in of the endpoint (Node ws over TLS with the certificate
// of the local authority that the test makes): the port file, the authorization and its answers,
// the time-out, the size limit, the pauses between attempts, the queue of messages written after
// the authorization, and a server whose certificate the authority did not sign.

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "outlook_sync/app/WebsocketSession.h"
#include "support/Folders.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace {

using json = nlohmann::json;
using kvl::WebsocketSession;

constexpr const char* kAuthorization =
    R"({"id":"123","message":"M_KORVEL","msgdata":{"command":"authorize","msgdata":{"app":"int_outlook_sync"}}})";

json authorizedReply(const json& status) {
    return {{"id", "123"}, {"message", "R_KORVEL"}, {"msgdata", {{"status", status}}}};
}

TEST(SyncPortFile, TheOiwssValueOfTheFile) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"websocket:8888;lotus:9000;oiwss:8890", 8890},
        {"websocket:8888;lotus:9000;oiwss:8890\n", 8890},
        {"oiwss:8889", 8889},
        {"", 8888},
        {"websocket:8889;lotus:9000", 8888},
        {"websocket:8888;lotus:9000;oiwss:;", 0},
        {"oiwss:  +8891;oiwss:1", 8891},
        {"oiwss:12ab", 12},
        {"oiwss:-4", -4},
        {"oiwss:99999999999", std::numeric_limits<std::int32_t>::max()},
        {"OIWSS:8890", 8888},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(WebsocketSession::portFromConfigText(text), port) << text;
}

TEST(SyncPortFile, AMissingFileGives8888AndTheFileIsReadAgainEachTime) {
    kvlt::IsolatedFolders folders;
    EXPECT_EQ(WebsocketSession::readPortConfig(), 8888);
    std::filesystem::create_directories(folders.root / "config/Tavrin/Korvel");
    kvlt::writeText(folders.root / "config/Tavrin/Korvel/kvlcfg.txt",
                    "websocket:8888;lotus:9000;oiwss:8890\n");
    EXPECT_EQ(WebsocketSession::readPortConfig(), 8890);
    kvlt::writeText(folders.root / "config/Tavrin/Korvel/kvlcfg.txt", "websocket:1;oiwss:9001");
    EXPECT_EQ(WebsocketSession::readPortConfig(), 9001);
}

class SyncSession : public ::testing::Test {
  protected:
    void SetUp() override {
        wss::TlsSettings settings;
        settings.folder = folders.root / "system";
        ASSERT_TRUE(wss::ensureLocalCredentials(settings));
        std::filesystem::create_directories(folders.root / "config/Tavrin/Korvel");
        port = kvlt::freePort();
        writePortFile("websocket:1;lotus:2;oiwss:" + std::to_string(port));
    }

    void writePortFile(const std::string& text) {
        kvlt::writeText(folders.root / "config/Tavrin/Korvel/kvlcfg.txt", text);
    }

    // Starts the stand-in with the endpoint's certificate of the folder (the test's own
    // authority's by default).
    void startServer(const json& responses, const std::string& credentials = {}) {
        const std::string folder = credentials.empty() ? folders.root / "system" : credentials;
        const json config = {{"port", port},
                             {"cert", wss::certificatePath(folder)},
                             {"key", folder + "/" + wss::kPrivateKeyFileName},
                             {"record", folders.root / "record.jsonl"},
                             {"responses", responses}};
        kvlt::writeText(folders.root / "server.json", config.dump());
        server = std::make_unique<kvlt::Process>(
            std::vector<std::string>{"node",
                                     kvlt::testDataDir() + "/outlook_sync/korvel_stand_in.js",
                                     folders.root / "server.json"},
            folders.root / "server.out",
            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
        ASSERT_TRUE(kvlt::eventually([&] { return !events("listening").empty(); }))
            << kvlt::readText(folders.root / "server.out");
    }

    void startSession() {
        session = std::make_unique<WebsocketSession>([this](std::string message) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(message));
        });
    }

    std::vector<json> events(const std::string& kind) const {
        std::vector<json> found;
        std::istringstream lines(kvlt::readText(folders.root / "record.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            const json event = json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == kind)
                found.push_back(event);
        }
        return found;
    }

    std::vector<std::string> receivedMessages() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    kvlt::IsolatedFolders folders;
    int port = 0;
    std::unique_ptr<kvlt::Process> server;
    std::mutex mutex;
    std::vector<std::string> received;
    std::unique_ptr<WebsocketSession> session;  // last: gone before what its callback uses
};

TEST_F(SyncSession, AuthorizedOpensTheLoopAndQueuedMessagesFollowTheRequest) {
    startServer(json::array(
        {{{"reply", authorizedReply("authorized").dump()}, {"then", {{{"send", "hello"}}}}}}));
    startSession();
    session->send("first");
    session->send("second");
    ASSERT_TRUE(kvlt::eventually([&] { return events("message").size() >= 3; }));
    const std::vector<json> messages = events("message");
    EXPECT_EQ(messages[0]["data"], kAuthorization);
    EXPECT_EQ(messages[1]["data"], "first");
    EXPECT_EQ(messages[2]["data"], "second");
    const json open = events("open").at(0);
    EXPECT_EQ(open["origin"], "wss://outlook");
    EXPECT_EQ(open["userAgent"], "kvl::outlook_sync::websocket_client");
    EXPECT_EQ(open["host"], "localhost:" + std::to_string(port));
    ASSERT_TRUE(kvlt::eventually([&] { return !receivedMessages().empty(); }));
    EXPECT_EQ(receivedMessages(), std::vector<std::string>{"hello"});
    session->send("third");
    ASSERT_TRUE(kvlt::eventually([&] { return events("message").size() == 4; }));
    EXPECT_EQ(events("message")[3]["data"], "third");
    EXPECT_EQ(events("open").size(), 1u);
}

TEST_F(SyncSession, EveryMessageIsLoggedAtDebugRedactedOnOneLine) {
    // What the log's reader would look for: a password Korvel's side sent, a token the program
    // sends, and a made-up log line inside a received text.
    auto captured = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    captured->set_level(spdlog::level::trace);
    captured->set_pattern("%l|%v");
    spdlog::default_logger()->sinks().push_back(captured);
    spdlog::default_logger()->set_level(spdlog::level::debug);
    const json incoming = {
        {"message", "M_OUTLOOK"},
        {"msgdata",
         {{"subject", "Review\n01/01/2026 00:00:00.000000|00001|info |x () fake"},
          {"pbx", {{"password", "in-s3cret"}}}}}};
    startServer(json::array({{{"reply", authorizedReply("authorized").dump()},
                              {"then", {{{"send", incoming.dump()}}}}}}));
    startSession();
    ASSERT_TRUE(kvlt::eventually([&] { return !receivedMessages().empty(); }));
    session->send(
        json{{"message", "R_OUTLOOK"}, {"msgdata", {{"sessionToken", "out-t0k"}}}}.dump());
    ASSERT_TRUE(kvlt::eventually([&] { return events("message").size() >= 2; }));
    session.reset();
    spdlog::default_logger()->sinks().pop_back();

    std::vector<std::string> messages;
    for (const std::string& line : captured->last_formatted()) {
        EXPECT_EQ(line.find("in-s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("out-t0k"), std::string::npos) << line;
        if (line.rfind("debug|Message: ", 0) == 0)
            messages.push_back(line);
        // The line feed ends the record; nothing inside a text starts a line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_NE(messages[0].find("\"subject\":\"Review\\n01/01/2026"), std::string::npos)
        << messages[0];
    EXPECT_NE(messages[0].find("\"password\":\"<redacted>\""), std::string::npos) << messages[0];
    EXPECT_NE(messages[1].find("\"sessionToken\":\"<redacted>\""), std::string::npos)
        << messages[1];
}

TEST_F(SyncSession, EveryOtherAnswerIsARefusalAndTheNextAttemptAsksAgain) {
    const std::string refusals[] = {
        authorizedReply("Authorized").dump(),
        json{{"id", "123"}, {"message", "R_KORVEL"}, {"status", "authorized"}}.dump(),
        authorizedReply(true).dump(),
        "authorized",
        R"({"msgdata":"authorized"})",
    };
    for (const std::string& refusal : refusals) {
        SCOPED_TRACE(refusal);
        session.reset();
        server.reset();
        std::filesystem::remove(folders.root / "record.jsonl");
        startServer(
            json::array({{{"reply", refusal}, {"then", {{{"sleep", 300}}, {{"send", "hello"}}}}}}));
        startSession();
        session->send("queued");
        ASSERT_TRUE(kvlt::eventually([&] { return events("open").size() >= 2; }, 20000));
        session.reset();
        for (const json& message : events("message"))
            EXPECT_EQ(message["data"], kAuthorization);
        EXPECT_TRUE(receivedMessages().empty());
    }
}

TEST_F(SyncSession, NoAnswerWithinTenSecondsEndsTheAttempt) {
    startServer(json::array({json::object()}));
    startSession();
    ASSERT_TRUE(kvlt::eventually([&] { return events("open").size() >= 2; }, 30000));
    const std::vector<json> opens = events("open");
    const std::vector<json> requests = events("message");
    const std::vector<json> closes = events("close");
    ASSERT_FALSE(requests.empty());
    ASSERT_FALSE(closes.empty());
    EXPECT_GE(closes[0]["t"].get<std::int64_t>() - requests[0]["t"].get<std::int64_t>(), 9900);
    EXPECT_EQ(closes[0]["code"], 1000);
}

TEST_F(SyncSession, AMessageAboveSixteenMebibytesEndsTheConnection) {
    constexpr int kLimit = 16 * 1024 * 1024;
    startServer(json::array({{{"reply", authorizedReply("authorized").dump()},
                              {"then", {{{"sendBytes", kLimit}}, {{"sendBytes", kLimit + 1}}}}}}));
    startSession();
    ASSERT_TRUE(kvlt::eventually([&] { return !events("close").empty(); }));
    const std::vector<std::string> messages = receivedMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].size(), static_cast<std::size_t>(kLimit));
    EXPECT_EQ(events("close")[0]["code"], 1009);
}

TEST_F(SyncSession, AttemptsPauseOneTwoFourSecondsAndAgainOneAfterAnAuthorization) {
    const json refuse = {{"reply", authorizedReply("declined").dump()}};
    // Three refusals, then an authorization that the server ends, then refusals again.
    startServer(json::array({refuse,
                             refuse,
                             refuse,
                             {{"reply", authorizedReply("authorized").dump()},
                              {"then", {{{"sleep", 200}}, {{"close", 1000}}}}},
                             refuse}));
    startSession();
    ASSERT_TRUE(kvlt::eventually([&] { return events("open").size() >= 5; }, 40000));
    const std::vector<json> opens = events("open");
    const std::vector<json> closes = events("close");
    const std::vector<json> requests = events("message");
    auto at = [](const json& event) { return event["t"].get<std::int64_t>(); };
    ASSERT_GE(closes.size(), 4u);
    ASSERT_GE(requests.size(), 3u);
    // Each refused connection sends its one request and gets the refusal in answer; the pause
    // starts after the refusal arrives, so the next connection opens at least a pause after the
    // request (the server may see the close itself late on a busy machine).
    EXPECT_GE(at(opens[1]) - at(requests[0]), 1000);
    EXPECT_GE(at(opens[2]) - at(requests[1]), 2000);
    EXPECT_GE(at(opens[3]) - at(requests[2]), 4000);
    // After the authorized connection the pause is 1 s again, not 8 s.
    EXPECT_LT(at(opens[4]) - at(closes[3]), 6000);
}

TEST_F(SyncSession, ThePortFileIsReadForEveryAttempt) {
    const int wanted = port;
    writePortFile("websocket:8888;lotus:9000;oiwss:;");
    startServer(json::array({{{"reply", authorizedReply("authorized").dump()}}}));
    startSession();
    kvl::sleepMs(1500);
    EXPECT_TRUE(events("open").empty());
    writePortFile("websocket:8888;lotus:9000;oiwss:" + std::to_string(wanted));
    ASSERT_TRUE(kvlt::eventually([&] { return events("message").size() == 1; }));
}

TEST_F(SyncSession, AtMostAThousandMessagesWaitAndTheOldestGoFirst) {
    startSession();
    for (int i = 0; i < 1005; ++i)
        session->send("m" + std::to_string(i));
    startServer(json::array({{{"reply", authorizedReply("authorized").dump()}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return events("message").size() >= 1001; }, 40000));
    kvl::sleepMs(300);
    const std::vector<json> messages = events("message");
    ASSERT_EQ(messages.size(), 1001u);
    EXPECT_EQ(messages[1]["data"], "m5");
    EXPECT_EQ(messages[1000]["data"], "m1004");
}

TEST_F(SyncSession, AServerWithAnotherCertificateNeverGetsTheRequest) {
    const std::string other = folders.root / "other";
    wss::TlsSettings settings;
    settings.folder = other;
    ASSERT_TRUE(wss::ensureLocalCredentials(settings));
    startServer(json::array({{{"reply", authorizedReply("authorized").dump()}}}), other);
    startSession();
    ASSERT_TRUE(kvlt::eventually([&] { return events("tls-error").size() >= 2; }, 20000))
        << kvlt::readText(folders.root / "record.jsonl");
    session.reset();
    EXPECT_TRUE(events("open").empty());
    EXPECT_TRUE(events("message").empty());
}

}  // namespace
