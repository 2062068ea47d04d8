#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "communication/wss/Server.h"
#include "support/WssTestSupport.h"

using namespace kvlt;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

// A server whose callbacks record into events; the message callback echoes "echo:" texts back.
class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override { tls.folder = creds.path; }

    std::unique_ptr<wss::Server> makeServer(int serverPort) {
        auto server = std::make_unique<wss::Server>(
            serverPort,
            [this](const std::string& id, const std::string& origin, int remotePort) {
                events.add("validate " + id + " " + origin);
                lastRemotePort = remotePort;
                if (onValidate) {
                    onValidate(id);
                }
                return events.accept.load();
            },
            [this](const std::string& id) {
                events.add("open " + id);
                if (onOpen) {
                    onOpen(id);
                }
            },
            [this](const std::string& id) { events.add("close " + id); },
            [this](const std::string& id, const std::string& text) {
                events.add("message " + id + " " + text);
                if (onMessage) {
                    onMessage(id, text);
                }
                if (text.rfind("echo:", 0) == 0) {
                    server_->write(id, text.substr(5));
                }
            },
            tls);
        server_ = server.get();
        return server;
    }

    // Runs the Node client to its end and returns its events, one JSON object per line.
    // Steps are a JSON list, or "@" and the path of a file that holds it.
    std::vector<json> runNode(const std::string& origin, const json& steps) {
        std::string stepsArgument = steps.is_string() ? steps.get<std::string>() : steps.dump();
        Process node({"node", dataPath("ws_client.js"), "wss://127.0.0.1:" + std::to_string(port),
                      origin, wss::authorityCertificatePath(creds.path), stepsArgument},
                     work.file("node.out"), {{"NODE_PATH", "/usr/share/nodejs"}});
        EXPECT_EQ(node.wait(), 0) << node.output();
        std::vector<json> result;
        std::istringstream lines(node.output());
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.front() == '{') {
                result.push_back(json::parse(line));
            }
        }
        return result;
    }

    static bool hasEvent(const std::vector<json>& all, const json& wanted) {
        for (const json& e : all) {
            bool match = true;
            for (auto it = wanted.begin(); it != wanted.end(); ++it) {
                match = match && e.contains(it.key()) && e[it.key()] == it.value();
            }
            if (match) {
                return true;
            }
        }
        return false;
    }

    TempDir creds{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    wss::TlsSettings tls;
    ServerEvents events;
    std::atomic<int> lastRemotePort{0};
    std::function<void(const std::string&)> onValidate;
    std::function<void(const std::string&)> onOpen;
    std::function<void(const std::string&, const std::string&)> onMessage;
    wss::Server* server_ = nullptr;
    int port = freePort();
};

TEST_F(ServerTest, NodeClientOriginReachesValidateAndTextsFlowBothWays) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    EXPECT_TRUE(server->isListening());

    auto out =
        runNode("https://app.example",
                json::array({{{"send", "echo:hello"}}, {{"waitMessages", 1}}, {{"close", 1000}}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "message"}, {"data", "hello"}, {"binary", false}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1000}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.snapshot(),
              (std::vector<std::string>{"validate wss:1 https://app.example", "open wss:1",
                                        "message wss:1 echo:hello", "close wss:1"}));
    EXPECT_GT(lastRemotePort.load(), 0);
    EXPECT_NE(lastRemotePort.load(), port);
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_FALSE(server->write("wss:1", "gone")) << "a closed id takes no writes";
}

TEST_F(ServerTest, RefusedConnectionGets400AndNoCallbacksAndIdsGoOn) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    events.accept = false;
    auto refused = runNode("https://evil.example", json::array());
    EXPECT_TRUE(hasEvent(refused, {{"event", "unexpected-response"}, {"status", 400}}));
    EXPECT_FALSE(hasEvent(refused, {{"event", "open"}}));

    events.accept = true;
    auto accepted = runNode("https://app.example", json::array({{{"close", 1000}}}));
    EXPECT_TRUE(hasEvent(accepted, {{"event", "open"}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:2"); }));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"validate wss:1 https://evil.example",
                                                           "validate wss:2 https://app.example",
                                                           "open wss:2", "close wss:2"}));
    EXPECT_EQ(server->connectionCount(), 0u);
}

// The verdict callback is given both ends of the connection's socket, as the peer's lookup needs
// them, and chooses the status of its refusals.
TEST_F(ServerTest, VerdictCallbackRefusesWithItsChosenStatus) {
    std::mutex mutex;
    std::vector<wss::ConnectionEnds> seen;
    auto server = std::make_unique<wss::Server>(
        port,
        [&](const std::string&, const std::string& origin, const wss::ConnectionEnds& ends) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(ends);
            return origin == "https://full.example" ? wss::Verdict::refused(503)
                                                    : wss::Verdict::accepted();
        },
        [](const std::string&) {}, [](const std::string&) {},
        [](const std::string&, const std::string&) {}, tls);
    ASSERT_TRUE(server->open());
    auto refused = runNode("https://full.example", json::array());
    EXPECT_TRUE(hasEvent(refused, {{"event", "unexpected-response"}, {"status", 503}}));
    auto accepted = runNode("https://app.example", json::array({{{"close", 1000}}}));
    EXPECT_TRUE(hasEvent(accepted, {{"event", "open"}}));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    for (const wss::ConnectionEnds& ends : seen) {
        EXPECT_EQ(ends.localAddress, "127.0.0.1");
        EXPECT_EQ(ends.localPort, port);
        EXPECT_EQ(ends.remoteAddress, "127.0.0.1");
        EXPECT_GT(ends.remotePort, 0);
        EXPECT_NE(ends.remotePort, port);
    }
    EXPECT_NE(seen[0].remotePort, seen[1].remotePort);
}

// A peer that stops reading is closed with 1008 once its queued output would pass the bound; the
// frames queued before are still delivered, in order, once it reads again.
TEST_F(ServerTest, PeerThatStopsReadingIsClosedAtTheOutputBound) {
    const std::size_t bound = std::size_t(1) << 20;
    const std::string frame(64 * 1024, 'x');
    std::atomic<int> accepted{0};
    std::atomic<std::size_t> maxQueued{0};
    std::atomic<int> drains{0};
    std::thread writer;
    onOpen = [&](const std::string&) {};
    auto server = makeServer(port);
    server->setMaxQueuedBytes(bound);
    server->setDrainCallback(bound / 4, [&] { ++drains; });
    ASSERT_TRUE(server->open());
    writer = std::thread([&] {
        if (!eventually([&] { return events.has("message wss:1 paused"); })) {
            return;
        }
        // Whatever the kernel's socket buffers take, the bound is reached in finite writes.
        for (int i = 0; i < 100000; ++i) {
            if (!server->write("wss:1", frame)) {
                break;
            }
            ++accepted;
            maxQueued = std::max(maxQueued.load(), server->queuedBytes("wss:1"));
        }
    });
    auto out = runNode("https://app.example", json::array({{{"quiet", true}},
                                                           {{"send", "paused"}},
                                                           {{"pauseReading", 2500}},
                                                           {{"sleep", 60000}}}));
    writer.join();
    EXPECT_GT(accepted.load(), 0);
    EXPECT_LE(maxQueued.load(), bound);
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1008}, {"received", accepted.load()}}))
        << out.size();
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(server->queuedBytes("wss:1"), 0u);
    // The output fell below the mark once the peer read again or the connection ended.
    EXPECT_GE(maxQueued.load(), bound / 4);
    EXPECT_GE(drains.load(), 1);
}

// Reads paused and resumed again at every text: the resume lands while the next read is in
// flight, and no second read may start beside it. Every text, larger than one read, arrives once
// and whole.
TEST_F(ServerTest, ReadsPausedAndResumedAtEveryTextLoseAndRepeatNothing) {
    const std::string text(20000, 't');
    onMessage = [&](const std::string& id, const std::string&) {
        server_->pauseReading(id);
        server_->resumeReading(id);
    };
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    auto out = runNode("https://app.example", json::array({{{"quiet", true}},
                                                           {{"send", text}, {"times", 500}},
                                                           {{"send", "echo:end"}},
                                                           {{"waitMessages", 1}},
                                                           {{"close", 1000}}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1000}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.count("message wss:1 " + text), 500u);
    EXPECT_EQ(events.count("message wss:1 "), 501u);
}

// A connection whose bound of texts is lowered is closed with 1009 by the first larger text, as
// soon as its header arrives; a smaller one still passes.
TEST_F(ServerTest, ALoweredTextBoundClosesWith1009) {
    onOpen = [&](const std::string& id) { server_->setMaxMessageSize(id, 1000); };
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    auto out = runNode("https://app.example", json::array({{{"send", std::string(1000, 's')}},
                                                           {{"send", std::string(1001, 'l')}},
                                                           {{"sleep", 60000}}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1009}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.count("message wss:1 s"), 1u);
    EXPECT_EQ(events.count("message wss:1 l"), 0u);
}

// A peer that goes on sending after the server closed it still reads the close code, through the
// closing handshake, instead of a reset socket (1006): a text over the connection's bound, closed
// with 1009 as soon as its header came while the rest of it and two more are on their way, and a
// close of the owner's (1008) in the middle of a burst of texts.
TEST_F(ServerTest, APeerThatGoesOnSendingReadsTheCloseCode) {
    std::atomic<bool> closeOnText{false};
    onOpen = [&](const std::string& id) { server_->setMaxMessageSize(id, 1 << 20); };
    onMessage = [&](const std::string& id, const std::string&) {
        if (closeOnText)
            server_->close(id, 1008, "too much");
    };
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    struct Case {
        const char* name;
        std::size_t textBytes;
        int times;
        bool closeOnText;
        int code;
    } cases[] = {{"over the bound", 31000000, 3, false, 1009},
                 {"closed by the owner", 500000, 200, true, 1008}};
    for (const Case& c : cases) {
        closeOnText = c.closeOnText;
        const std::string stepsFile = work.file("flood.json");
        std::ofstream(stepsFile) << json::array({{{"send", std::string(c.textBytes, 'f')},
                                                  {"times", c.times}},
                                                 {{"sleep", 60000}}})
                                        .dump();
        const auto out = runNode("https://app.example", "@" + stepsFile);
        EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", c.code}}))
            << c.name << ": " << json(out).dump();
    }
    ASSERT_TRUE(eventually([&] { return events.has("close wss:2"); }));
}

TEST_F(ServerTest, FragmentsAreJoinedAndBinaryIsDropped) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    runNode("", json::array({{{"binary", "not for you"}},
                             {{"fragments", json::array({"ab", "cd", "ef"})}},
                             {{"send", "echo:after"}},
                             {{"waitMessages", 1}},
                             {{"close", 1000}}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.snapshot(),
              (std::vector<std::string>{"validate wss:1 ", "open wss:1", "message wss:1 abcdef",
                                        "message wss:1 echo:after", "close wss:1"}));
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A large text crosses many TLS records and reads; characters split over frames are still one
// message; a text that is not UTF-8 ends the connection with 1007 and is never delivered.
TEST_F(ServerTest, TextsAreCheckedAsUtf8AcrossReadsAndFramesAndInvalidOnesClose1007) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    std::string large;
    for (int i = 0; large.size() < 300000; ++i) {
        large += "{\"n\":" + std::to_string(i) +
                 ",\"t\":\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"}";
    }
    std::string steps = json::array({{{"send", "echo:" + large}},
                                     {{"waitMessages", 1}},
                                     {{"rawFragments", {hex("x \xf0\x9f"), hex("\x98\x80 y")}}},
                                     {{"rawText", hex("bad \xed\xa0\x80 surrogate")}}})
                            .dump();
    std::string stepsFile = work.file("steps.json");
    { std::ofstream(stepsFile) << steps; }
    auto out = runNode("", "@" + stepsFile);
    EXPECT_TRUE(hasEvent(out, {{"event", "message"}, {"data", large}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1007}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{
                                     "validate wss:1 ", "open wss:1", "message wss:1 echo:" + large,
                                     "message wss:1 x \xf0\x9f\x98\x80 y", "close wss:1"}));
}

TEST_F(ServerTest, ServerCloseSends1012RestartAndCallsClose) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    std::thread closer([&] {
        if (eventually([&] { return events.has("open wss:1"); })) {
            server->close("wss:1");
        }
    });
    auto out = runNode("https://app.example", json::array());
    closer.join();
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1012}, {"reason", "restart"}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    EXPECT_FALSE(server->write("wss:1", "late"));
    // The owner may name another code and reason.
    std::thread policy([&] {
        if (eventually([&] { return events.has("open wss:2"); })) {
            server->close("wss:2", 1008, "too much");
        }
    });
    out = runNode("https://app.example", json::array());
    policy.join();
    EXPECT_TRUE(hasEvent(out, {{"event", "close"}, {"code", 1008}, {"reason", "too much"}}));
    ASSERT_TRUE(eventually([&] { return events.has("close wss:2"); }));
    server->close("wss:77");  // an unknown id only logs
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(ServerTest, WriteFromValidateFailsAndFromOpenWorks) {
    std::atomic<int> fromValidate{-1};
    onValidate = [&](const std::string& id) { fromValidate = server_->write(id, "early"); };
    onOpen = [&](const std::string& id) { server_->write(id, "welcome " + id); };
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    auto out = runNode("", json::array({{{"waitMessages", 1}}, {{"close", 1000}}}));
    EXPECT_EQ(fromValidate.load(), 0);
    EXPECT_TRUE(hasEvent(out, {{"event", "message"}, {"data", "welcome wss:1"}}));
    EXPECT_FALSE(hasEvent(out, {{"event", "message"}, {"data", "early"}}));
}

TEST_F(ServerTest, TakenPortFailsThenAnotherPortOpens) {
    // Someone else listens on the first port.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(
        io, {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    EXPECT_FALSE(wss::isPortFree(port, {}));

    auto server = makeServer(port);
    EXPECT_FALSE(server->open());
    EXPECT_FALSE(server->isListening());

    int next = freePort();
    EXPECT_TRUE(wss::isPortFree(next, {}));
    EXPECT_FALSE(wss::isPortFree(next, {next})) << "an excluded port is never free";
    EXPECT_FALSE(wss::isPortFree(next, std::map<int, int>{{next, 4242}}));
    server->setPort(next);
    ASSERT_TRUE(server->open());
    EXPECT_TRUE(server->isListening());
    EXPECT_FALSE(wss::isPortFree(next, {})) << "the listening server holds it";
    port = next;
    auto out = runNode("", json::array({{{"close", 1000}}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "open"}}));
}

// Three ways of giving up in the middle of a handshake: after TCP connect, after the TLS
// handshake, and right after sending the upgrade request.
void abortHandshake(int port, int how) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    stream.lowest_layer().connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    if (ec || how == 0) {
        return;
    }
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec || how == 1) {
        return;
    }
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Origin: https://app.example\r\n\r\n";
    asio::write(stream, asio::buffer(request), ec);
    // Gone without reading the answer: the server's reply meets a reset connection.
    stream.lowest_layer().set_option(asio::socket_base::linger(true, 0), ec);
}

TEST_F(ServerTest, AThousandAbortedHandshakesLeaveAnEmptyRegistry) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    for (int i = 0; i < 1000; ++i) {
        abortHandshake(port, i % 3);
    }
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }))
        << server->connectionCount() << " connections left behind";
    // Every connection that was reported open was also reported closed.
    EXPECT_TRUE(eventually([&] { return events.count("open ") == events.count("close "); }));
    // The server still serves.
    auto out = runNode("https://app.example", json::array({{{"close", 1000}}}));
    EXPECT_TRUE(hasEvent(out, {{"event", "open"}}));
    EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

TEST_F(ServerTest, DestructionWithAPeerThatNeverAnswersCloseCallsNoCloseCallback) {
    auto server = makeServer(port);
    ASSERT_TRUE(server->open());
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
    stream.lowest_layer().connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    stream.handshake(asio::ssl::stream_base::client);
    std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    asio::write(stream, asio::buffer(request));
    asio::streambuf answer;
    asio::read_until(stream, answer, "\r\n\r\n");
    std::string head(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    ASSERT_TRUE(eventually([&] { return events.has("open wss:1"); }));
    server.reset();  // waits its bounded time for a closing handshake that never comes
    EXPECT_FALSE(events.has("close wss:1"));
}

}  // namespace
