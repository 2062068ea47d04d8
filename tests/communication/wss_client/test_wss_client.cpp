#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "communication/wss/Client.h"
#include "communication/wss/ClientImpl.h"
#include "communication/wss/Server.h"
#include "support/WssTestSupport.h"

using namespace kvlt;

namespace {

// Our client against our server; the server echoes texts that start with "echo:".
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tls.folder = creds.path;
        server = std::make_unique<wss::Server>(
            port,
            [this](const std::string& id, const std::string& origin, int) {
                events.add("validate " + id + " " + origin);
                if (onValidate) {
                    onValidate();
                }
                return true;
            },
            [this](const std::string& id) { events.add("open " + id); },
            [this](const std::string& id) { events.add("close " + id); },
            [this](const std::string& id, const std::string& text) {
                events.add("message " + id + " " + text.substr(0, 40));
                if (onMessage) {
                    onMessage(text);
                }
                if (text.rfind("echo:", 0) == 0) {
                    server->write(id, text.substr(5));
                }
            },
            tls);
        ASSERT_TRUE(server->open());
    }

    std::string uri() const { return "wss://127.0.0.1:" + std::to_string(port); }

    TempDir creds{"kvl_wss_test_"};
    wss::TlsSettings tls;
    ServerEvents events;
    std::function<void()> onValidate;
    std::function<void(const std::string& text)> onMessage;
    int port = freePort();
    std::unique_ptr<wss::Server> server;
};

TEST_F(ClientTest, ConnectsWithItsOriginSendsAndReceives) {
    ServerEvents seen;
    std::unique_ptr<wss::Client> client;
    client = std::make_unique<wss::Client>(
        [&] {
            seen.add("open");
            EXPECT_TRUE(client->send("echo:one"));
        },
        [&](const std::string& text) {
            seen.add("message " + text);
            client->close();
        },
        creds.path);
    EXPECT_FALSE(client->send("too early")) << "no connection yet";
    client->start(uri(), "wss://korvel");  // returns once the closing handshake ended
    EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"open", "message one"}));
    EXPECT_FALSE(client->send("after close"));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.snapshot(),
              (std::vector<std::string>{"validate wss:1 wss://korvel", "open wss:1",
                                        "message wss:1 echo:one", "close wss:1"}));

    client->start(uri(), "wss://korvel");  // after close: returns at once, connects nothing
    EXPECT_EQ(events.count("validate "), 1u);
}

TEST_F(ClientTest, StartsAgainAfterTheServerClosedTheConnection) {
    std::atomic<int> opens{0};
    wss::Client client([&] { ++opens; }, nullptr, creds.path);
    std::thread runner([&] {
        for (int i = 0; i < 2; ++i) {
            client.start(uri(), "wss://korvel");
        }
    });
    ASSERT_TRUE(eventually([&] { return events.has("open wss:1"); }));
    server->close("wss:1");
    ASSERT_TRUE(eventually([&] { return events.has("open wss:2"); }));
    server->close("wss:2");
    runner.join();
    EXPECT_EQ(opens.load(), 2);
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

TEST_F(ClientTest, CloseWhileConnectingClosesAtOnceWithoutTheOpenCallback) {
    std::atomic<bool> opened{false};
    auto impl = std::make_unique<wss::ClientImpl>([&] { opened = true; }, nullptr, creds.path);
    onValidate = [&] { impl->close(); };  // the client is inside its opening handshake now
    impl->start(uri(), {{"origin", "wss://watchdog"}});
    EXPECT_FALSE(opened.load());
    EXPECT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_FALSE(events.has("message wss:1"));
}

TEST_F(ClientTest, RefusesAServerWithAnotherCertificate) {
    TempDir otherCreds{"kvl_wss_test_"};
    ASSERT_TRUE(wss::ensureLocalCredentials({otherCreds.path, wss::kDefaultLocalHostName}));
    std::atomic<bool> opened{false};
    wss::Client client([&] { opened = true; }, nullptr, otherCreds.path);
    client.start(uri(), "wss://korvel");  // the TLS handshake fails; start returns
    EXPECT_FALSE(opened.load());
    EXPECT_EQ(events.count("validate "), 0u) << "the request never reached the server's owner";

    TempDir empty{"kvl_wss_test_"};
    wss::Client unpinned([&] { opened = true; }, nullptr, empty.path);
    unpinned.start(uri(), "wss://korvel");  // nothing to trust: never "accept any"
    EXPECT_FALSE(opened.load());
}

TEST_F(ClientTest, RefusesOpensslServerWithAnotherCertificate) {
    TempDir work{"kvl_wss_test_"};
    std::string key = work.file("other.key");
    std::string cert = work.file("other.crt");
    Process gen({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                 "-addext", "subjectAltName=IP:127.0.0.1"},
                work.file("gen.out"));
    ASSERT_EQ(gen.wait(), 0) << gen.output();
    int otherPort = freePort();
    Process sserver({"openssl", "s_server", "-accept", std::to_string(otherPort), "-cert", cert,
                     "-key", key, "-www"},
                    work.file("s_server.out"), {}, false);
    ASSERT_TRUE(eventually([&] { return sserver.outputContains("ACCEPT"); })) << sserver.output();
    std::atomic<bool> opened{false};
    wss::Client client([&] { opened = true; }, nullptr, creds.path);
    client.start("wss://127.0.0.1:" + std::to_string(otherPort), "wss://korvel");
    EXPECT_FALSE(opened.load());
    // The peer saw our client give up inside the TLS handshake.
    EXPECT_TRUE(eventually([&] { return sserver.outputContains("alert"); }, 10000))
        << sserver.output();
}

// A server that stops reading: the client's queued output stays within the bound, the send that
// would pass it closes the connection with 1008 instead, and what was queued before still reaches
// the server, in order, once it reads again; the drain callback tells when the output went down.
TEST_F(ClientTest, ServerThatStopsReadingIsClosedAtTheOutputBound) {
    const std::size_t bound = std::size_t(1) << 20;
    const std::string frame(64 * 1024, 'x');
    std::mutex mutex;
    std::condition_variable released;
    bool reading = false;
    // The server's I/O thread stops in this callback: it reads nothing more until released.
    onMessage = [&](const std::string& text) {
        if (text != "stop reading")
            return;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return reading; });
    };
    std::atomic<int> drains{0};
    std::atomic<bool> opened{false};
    wss::Client client([&] { opened = true; }, nullptr, creds.path);
    client.setMaxQueuedBytes(bound);
    client.setDrainCallback(bound / 4, [&] { ++drains; });
    std::thread runner([&] { client.start(uri(), "wss://korvel"); });
    // The server may see the connection open before the client does: wait for both.
    const bool open = eventually([&] { return opened.load() && events.has("open wss:1"); });
    if (!open || !client.send("stop reading")) {
        client.close();
        runner.join();
        FAIL() << "no open connection to send on";
    }
    ASSERT_TRUE(eventually([&] { return events.has("message wss:1 stop reading"); }));
    // Whatever the kernel's socket buffers take, the bound is reached in finite sends.
    int accepted = 0;
    std::size_t maxQueued = 0;
    for (int i = 0; i < 100000 && client.send(frame); ++i) {
        ++accepted;
        maxQueued = std::max(maxQueued, client.queuedBytes());
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(maxQueued, bound / 2);
    EXPECT_LE(maxQueued, bound);
    EXPECT_FALSE(client.send("after the bound")) << "the connection is closing";
    {
        std::lock_guard<std::mutex> lock(mutex);
        reading = true;
    }
    released.notify_all();
    runner.join();  // the closing handshake ended
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.count("message wss:1 xxx"), static_cast<std::size_t>(accepted));
    EXPECT_FALSE(events.has("message wss:1 after"));
    EXPECT_EQ(client.queuedBytes(), 0u);
    EXPECT_GE(drains.load(), 1);
}

// Reads paused and resumed again at every text the client receives: no second read starts beside
// the one in flight, so every text, larger than one read, arrives once and whole.
TEST_F(ClientTest, ReadsPausedAndResumedAtEveryTextLoseAndRepeatNothing) {
    const std::string text(20000, 't');
    onMessage = [&](const std::string& received) {
        if (received == "echo:go")
            for (int i = 0; i < 500; ++i)
                server->write("wss:1", text);
    };
    std::atomic<int> whole{0};
    std::atomic<int> other{0};
    std::atomic<bool> opened{false};
    wss::Client* self = nullptr;
    wss::Client client([&] { opened = true; },
                       [&](const std::string& received) {
                           ++(received == text ? whole : other);
                           self->pauseReading();
                           self->resumeReading();
                       },
                       creds.path);
    self = &client;
    std::thread runner([&] { client.start(uri(), "wss://korvel"); });
    EXPECT_TRUE(eventually([&] { return opened.load(); }) && client.send("echo:go"));
    EXPECT_TRUE(eventually([&] { return whole.load() + other.load() >= 501; }));
    client.close();
    runner.join();
    EXPECT_EQ(whole.load(), 500);
    EXPECT_EQ(other.load(), 1);  // the echo of "go"
}

TEST_F(ClientTest, BadUriAndUnreachablePortReturnFromStart) {
    wss::Client client(nullptr, nullptr, creds.path);
    client.start("not a uri", "wss://korvel");
    client.start("wss://127.0.0.1:" + std::to_string(freePort()), "wss://korvel");
    EXPECT_FALSE(client.send("nobody"));
}

}  // namespace
