// The watchdog connection and the dummy probe: the probe answers only the watchdog's origin and
// only "M_WATCHDOG"; the connection reports RECEIVED_HELLO for any "R_KORVEL" reply, gives up
// after its attempts, and can be cancelled while a peer holds it unanswered.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss/Client.h"
#include "communication/wss/Server.h"
#include "ext/Clock.h"
#include "logging/Logger.h"
#include "service/dummywss/DummyWssServiceImpl.h"
#include "service/watchdog/WatchdogConnection.h"
#include "support/LogCapture.h"
#include "support/WssTestSupport.h"

namespace {

using json = nlohmann::json;
using kvl::WatchdogConnection;

// A socket listening on 127.0.0.1 at the port for the holder's life.
class PortHolder {
  public:
    explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

// What one client connection of the test saw: whether it opened, and the texts it received.
struct ClientRun {
    std::atomic<bool> opened{false};
    std::mutex mutex;
    std::vector<std::string> received;

    // Connects with the origin, sends the text once open, and ends after waitMs.
    void run(int port, const std::string& folder, const std::string& origin,
             const std::string& text, std::int64_t waitMs) {
        std::unique_ptr<wss::Client> client;
        client = std::make_unique<wss::Client>(
            [&] {
                opened = true;
                client->send(text);
            },
            [&](const std::string& payload) {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(payload);
            },
            folder);
        std::thread closer([&] {
            kvl::sleepMs(waitMs);
            client->close();
        });
        client->start("wss://127.0.0.1:" + std::to_string(port), origin);
        closer.join();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
};

class WatchdogProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(kvl::severityLevel::debug);
        tls.folder = creds.path;
        ASSERT_TRUE(wss::ensureLocalCredentials(tls));
    }
    void TearDown() override { kvl::setLogLevel(kvl::severityLevel::info); }

    std::unique_ptr<kvl::DummyWssServiceImpl> startDummy(int firstPort, int lastPort) {
        kvl::DummyWssOptions options;
        options.firstPort = firstPort;
        options.lastPort = lastPort;
        options.openRetryMs = 100;
        options.tls = tls;
        return std::make_unique<kvl::DummyWssServiceImpl>(options);
    }

    // Probes the port the way the watchdog does; the final status.
    WatchdogConnection::Status probe(int port) {
        WatchdogConnection connection(creds.path);
        connection.start(port, 5, 100);
        EXPECT_TRUE(kvlt::eventually([&] {
            return connection.status() == WatchdogConnection::RECEIVED_HELLO ||
                   connection.status() == WatchdogConnection::ABORTED;
        }));
        return connection.status();
    }

    kvlt::TempDir creds{"kvl_wss_test_"};
    wss::TlsSettings tls;
    kvlt::CoutCapture capture;
};

TEST_F(WatchdogProbe, DummyProbeSkipsAHeldPortAndAnswersTheWatchdog) {
    const int first = kvlt::freePort();
    PortHolder holder(first);
    ASSERT_TRUE(holder.ok());
    auto dummy = startDummy(first, first + 20);
    ASSERT_TRUE(kvlt::eventually([&] { return dummy->port() != 0; })) << capture.text();
    EXPECT_GT(dummy->port(), first);
    EXPECT_NE(capture.text().find("couldn't create context on port " + std::to_string(first)),
              std::string::npos);

    EXPECT_EQ(probe(dummy->port()), WatchdogConnection::RECEIVED_HELLO) << capture.text();
    EXPECT_NE(capture.text().find("(setStatus) changed SENT_HELLO -> RECEIVED_HELLO"),
              std::string::npos);

    // The reply to a lower-case request keeps its id.
    ClientRun watchdog;
    watchdog.run(dummy->port(), creds.path, "wss://watchdog",
                 R"({"id":"1","message":"m_watchdog","msgdata":{}})", 1500);
    ASSERT_EQ(watchdog.texts().size(), 1u) << capture.text();
    const json reply = json::parse(watchdog.texts()[0]);
    EXPECT_EQ(reply["message"], "R_KORVEL");
    EXPECT_EQ(reply["id"], "1");
    EXPECT_EQ(reply["msgdata"], (json{{"status", "ok"}, {"type", "dummy"}}));

    // Any other message type gets no reply, and the connection stays.
    ClientRun other;
    other.run(dummy->port(), creds.path, "wss://watchdog", R"({"id":"1","message":"M_KORVEL"})",
              1000);
    EXPECT_TRUE(other.opened);
    EXPECT_TRUE(other.texts().empty());
    EXPECT_NE(capture.text().find("message should be of M_WATCHDOG type"), std::string::npos);

    // Origins that only look like the watchdog's are refused at the handshake.
    for (const char* origin : {"wss://Watchdog", "wss://korvel"}) {
        ClientRun refused;
        refused.run(dummy->port(), creds.path, origin, "{}", 1000);
        EXPECT_FALSE(refused.opened) << origin;
        EXPECT_NE(capture.text().find(std::string("not a watchdog connected, origin: ") + origin),
                  std::string::npos);
    }
}

TEST_F(WatchdogProbe, DummyProbeEndsAfterItsLifetime) {
    kvl::DummyWssOptions options;
    options.firstPort = options.lastPort = kvlt::freePort();
    options.lifetimeMs = 300;
    options.tls = tls;
    kvl::DummyWssServiceImpl dummy(options);
    kvl::TimePoint start = 0;
    kvl::stampNow(start);
    dummy.run(0, nullptr);
    EXPECT_GE(kvl::elapsedMs(start), 300);
}

TEST_F(WatchdogProbe, NobodyListeningAbortsAfterFiveAttempts) {
    const int port = kvlt::freePort();
    EXPECT_EQ(probe(port), WatchdogConnection::ABORTED);
    const std::string log = capture.text();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_NE(log.find("(startThread) attempt: " + std::to_string(attempt)), std::string::npos);
        EXPECT_NE(log.find("(startThread) END, attempt: " + std::to_string(attempt)),
                  std::string::npos);
    }
    EXPECT_EQ(log.find("attempt: 6"), std::string::npos);
}

// A server of the test that answers each text with the reply the case names.
class AnsweringServer {
  public:
    AnsweringServer(const wss::TlsSettings& tls, std::string reply) : reply_(std::move(reply)) {
        server_ = std::make_unique<wss::Server>(
            port, [](const std::string&, const std::string&, int) { return true; },
            [](const std::string&) {}, [](const std::string&) {},
            [this](const std::string& id, const std::string&) {
                if (!reply_.empty())
                    server_->write(id, reply_);
            },
            tls);
        open = server_->open();
    }
    int port = kvlt::freePort();
    bool open = false;

  private:
    std::string reply_;
    std::unique_ptr<wss::Server> server_;
};

TEST_F(WatchdogProbe, AnyKorvelReplyCountsAndOthersDoNot) {
    struct Case {
        const char* reply;
        WatchdogConnection::Status status;
    } cases[] = {
        {R"({"id":"other","message":"r_korvel","msgdata":{}})", WatchdogConnection::RECEIVED_HELLO},
        {R"({"message":"R_HEADSET"})", WatchdogConnection::ABORTED},
        {"not json", WatchdogConnection::ABORTED},
    };
    for (const Case& c : cases) {
        AnsweringServer server(tls, c.reply);
        ASSERT_TRUE(server.open);
        WatchdogConnection connection(creds.path);
        connection.start(server.port, 1, 100);
        EXPECT_TRUE(kvlt::eventually([&] {
            return connection.status() == WatchdogConnection::RECEIVED_HELLO ||
                   connection.status() == WatchdogConnection::SENT_HELLO;
        }));
        if (c.status == WatchdogConnection::RECEIVED_HELLO) {
            EXPECT_TRUE(kvlt::eventually([&] {
                return connection.status() == WatchdogConnection::RECEIVED_HELLO;
            })) << c.reply;
        } else {
            // The reply arrives and changes nothing: the probe waits for its owner's limit.
            kvl::sleepMs(500);
            EXPECT_EQ(connection.status(), WatchdogConnection::SENT_HELLO) << c.reply;
        }
    }
    EXPECT_NE(capture.text().find("(onMessage) exception: "), std::string::npos);
}

TEST_F(WatchdogProbe, DestroyingAnUnansweredProbeReturnsPromptlyAborted) {
    AnsweringServer silent(tls, "");
    ASSERT_TRUE(silent.open);
    auto connection = std::make_unique<WatchdogConnection>(creds.path);
    connection->start(silent.port, 5, 100);
    ASSERT_TRUE(
        kvlt::eventually([&] { return connection->status() == WatchdogConnection::SENT_HELLO; }));
    kvl::TimePoint start = 0;
    kvl::stampNow(start);
    connection.reset();
    EXPECT_LT(kvl::elapsedMs(start), 5000);
    EXPECT_NE(capture.text().find("(setStatus) changed SENT_HELLO -> ABORTED"), std::string::npos);
}

}  // namespace
