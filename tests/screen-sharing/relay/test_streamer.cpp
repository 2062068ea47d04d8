// The streamer on a private Xvfb against the relay stand-in: a session that a libvncclient viewer
// behind the stand-in sees, a session over a slow relay link, the keep-alive, the relay closing, a
// display resize, the relay's commands with the user's consent, and stopping.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "RelayStandin.h"
#include "StreamerTestSupport.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/LogCapture.h"
#include "support/StreamerTeardown.h"
#include "support/XvfbServer.h"

// A slow uplink has small buffers: the program's connections to the relay port named here get a
// send buffer of 8 KB (set before the connect, so the kernel keeps it), so that an update's bytes
// wait in the program's writes and not in the kernel, whatever the system's limits. The size the
// kernel gave the last of them is kept for the test to check.
static std::atomic<int> slowUplinkPort{0};
static std::atomic<int> slowUplinkSendBuffer{0};
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    using Real = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "connect"));
    const int port = slowUplinkPort.load();
    if (port != 0 && address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in) &&
        ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == port) {
        int size = 8192;
        socklen_t sizeLength = sizeof size;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeLength) == 0 &&
            ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) == 0)
            slowUplinkSendBuffer = size;
    }
    return real(fd, address, length);
}

namespace {

using relayt::frameJson;
using relayt::hasFrameJson;
using relayt::json;
using relayt::Standin;

const std::string kRoom = "Rm7fQ2xZroom";
const std::string kPtrn = "Pt9kLw3ptrn";

class StreamerSession : public ::testing::Test {
  protected:
    // Xvfb can make its screen smaller than it started, never larger.
    virtual const char* screen() const { return "1280x1024x24"; }
    void SetUp() override {
        relayt::isolateSettings();
        xvfb_ = std::make_unique<kvlt::XvfbServer>(screen());
        ASSERT_FALSE(xvfb_->display().empty());
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        kvl::setLogLevel(kvl::severityLevel::trace);
    }
    void TearDown() override {
        streamer_.reset();
        kvlt::expectStreamerEnded(capture_, kRoom, kPtrn);
    }
    void startStreamer(Standin& standin,
                       const ss::Streamer::Timing& timing = ss::Streamer::Timing()) {
        streamer_ = std::make_unique<ss::Streamer>(events_.callback(), timing);
        streamer_->start("127.0.0.1:" + std::to_string(standin.port), kRoom, kPtrn);
    }
    void waitConnected(std::size_t count = 1) {
        const json connected = events_.waitFor("connected", count);
        ASSERT_FALSE(connected.is_null()) << "no connected event";
        EXPECT_EQ(connected, (json{{"status", "connected"}, {"ptrn", kPtrn}, {"room", kRoom}}));
    }

    kvlt::CoutCapture capture_;
    std::unique_ptr<kvlt::XvfbServer> xvfb_;
    relayt::StatusEvents events_;
    std::unique_ptr<ss::Streamer> streamer_;
};

TEST_F(StreamerSession, TheViewerSeesTheDesktopAndTheLinkIsKeptAlive) {
    ASSERT_EQ(kvlt::run({"xsetroot", "-solid", "#2060a0"}), 0);
    Standin standin({"--room", kRoom, "--ptrn", kPtrn});
    ASSERT_TRUE(standin.ok());

    rfbClient* client = rfbGetClient(8, 3, 4);
    client->serverHost = ::strdup("127.0.0.1");
    client->serverPort = standin.viewerPort;
    client->appData.encodingsString = "tight raw";
    client->appData.compressLevel = 6;
    auto init = std::async(std::launch::async,
                           [client] { return rfbInitClient(client, nullptr, nullptr); });
    startStreamer(standin);
    const json auth = standin.waitEvent("auth");
    ASSERT_FALSE(auth.is_null());
    EXPECT_TRUE(auth["room_ok"].get<bool>());
    ASSERT_EQ(init.get(), TRUE);
    waitConnected();
    EXPECT_EQ(client->width, 1280);
    EXPECT_EQ(client->height, 1024);

    // The screen shows the root window's colour (JPEG may shift it a little; the pointer sits in
    // the middle).
    const auto centre = [client] {
        const std::uint8_t* p = client->frameBuffer + (300 * client->width + 200) * 4;
        return std::abs(p[0] - 0x20) < 8 && std::abs(p[1] - 0x60) < 8 && std::abs(p[2] - 0xa0) < 8;
    };
    const kvl::TimePoint start = kvl::steadyNowNs();
    bool shown = false;
    while (!shown && kvl::elapsedMs(start) < 30000) {
        const int n = WaitForMessage(client, 50000);
        ASSERT_GE(n, 0);
        if (n > 0) {
            ASSERT_TRUE(HandleRFBServerMessage(client));
        }
        shown = centre();
    }
    EXPECT_TRUE(shown) << "the viewer never showed the desktop";

    const json info = frameJson(standin.waitFrame(62));
    EXPECT_EQ(info["message"], "M_SCREEN_SHARING");
    EXPECT_EQ(info["msgdata"]["os_type"], "linux");

    // While the viewer is served, the first PING comes 5 s after "connected".
    std::atomic<bool> viewing{true};
    std::thread viewer([&] {
        while (viewing)
            if (WaitForMessage(client, 50000) > 0 && !HandleRFBServerMessage(client))
                break;
    });
    const json ping =
        standin.waitFor([](const json& e) { return e["event"] == "frame" && e["type"] == 64; });
    ASSERT_FALSE(ping.is_null());
    EXPECT_EQ(ping["kind"], 0);
    EXPECT_EQ(ping["seq"], 1);
    // The stand-in and the callback stamp with the same monotonic clock.
    EXPECT_GE(ping["ms"].get<std::int64_t>() - events_.msOf(0), 4950)
        << "the first PING came early";

    streamer_->stop("usual exit");
    streamer_->stop("none");
    const json shutdown = standin.waitFrame(66);
    EXPECT_EQ(shutdown["code"], 0);
    standin.rewind();
    const json last = frameJson(standin.waitFor(
        [](const json& e) { return hasFrameJson(e, "E_SCREEN_SHARING", "SHUTDOWN"); }));
    EXPECT_EQ(last["msgdata"], (json{{"status", "disconnected"}, {"reason", "usual exit"}}));
    EXPECT_EQ(events_.count("disconnected"), 1u);
    EXPECT_EQ(events_.list().back(), (json{{"status", "disconnected"}, {"reason", "usual exit"}}));
    viewing = false;
    viewer.join();
    streamer_.reset();
    rfbClientCleanup(client);
}

// A viewer behind a relay link that takes 64 KB a second, asking for what the link can carry
// between two keep-alive PONGs: the top half of the screen, then the bottom half, then the small
// changes of a clock. Each half holds 200 rows of colour noise that zlib cannot shrink, about
// 290 KB: more than one of the program's 256 KB output blocks, which takes the link four seconds.
// Every write of the program keeps moving bytes, so none fails (a write given three seconds for
// all of its bytes would), the noise arrives whole, and the session stays on its first
// connection throughout. That the link was that slow is the stand-in's own account of the bytes
// it read.
TEST_F(StreamerSession, ASlowLinkCarriesTheSessionOnItsFirstConnection) {
    constexpr int kWidth = 1280, kHalf = 512, kRate = 65536;
    constexpr int kNoiseX = 720, kNoiseY = 312, kNoiseWidth = 480, kNoiseHeight = 400;
    kvlt::TempDir dir("kvlt_slow_link_");
    const std::string noise = dir.path + "/noise.xwd";
    ASSERT_EQ(kvlt::run({"xsetroot", "-solid", "#305070"}), 0);
    // Each channel of each pixel drawn apart (the noise of a grey picture would be grey, and zlib
    // would halve it).
    ASSERT_EQ(kvlt::run({"convert", "-size",
                         std::to_string(kNoiseWidth) + "x" + std::to_string(kNoiseHeight),
                         "xc:gray", "-type", "TrueColor", "-seed", "3", "+noise", "Random", noise}),
              0);
    ASSERT_EQ(kvlt::run({"convert", noise, "-depth", "8", "rgb:" + dir.path + "/noise.rgb"}), 0);
    const std::string pixels = kvlt::readFile(dir.path + "/noise.rgb");
    ASSERT_EQ(pixels.size(), std::size_t(kNoiseWidth) * kNoiseHeight * 3);
    // Across the middle, right of the pointer (which sits in the middle of the screen): half of the
    // noise in each half of the screen.
    pid_t shown = kvlt::spawn({"xwud", "-in", noise, "-geometry",
                               "+" + std::to_string(kNoiseX) + "+" + std::to_string(kNoiseY)});
    ASSERT_EQ(kvlt::run({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--class",
                         "xwud"}),
              0);

    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--read-rate", std::to_string(kRate),
                     "--receive-buffer", "8192"});
    ASSERT_TRUE(standin.ok());
    slowUplinkPort = standin.port;

    // What the viewer has received of the area it waits for.
    struct Viewer {
        int x = 0, y = 0, width = 0, height = 0;
        std::int64_t covered = 0;
        int updates = 0;
    } seen;
    const auto awaitArea = [&seen](int x, int y, int width, int height) {
        seen = Viewer{x, y, width, height, 0, seen.updates};
    };
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->serverHost = ::strdup("127.0.0.1");
    client->serverPort = standin.viewerPort;
    client->appData.encodingsString = "tight";
    client->appData.compressLevel = 6;
    client->appData.enableJPEG = FALSE;
    // The first request (made by rfbInitClient) is for the top half.
    client->updateRect = {0, 0, kWidth, kHalf};
    rfbClientSetClientData(client, nullptr, &seen);
    client->GotFrameBufferUpdate = [](rfbClient* c, int x, int y, int w, int h) {
        auto* v = static_cast<Viewer*>(rfbClientGetClientData(c, nullptr));
        const int left = std::max(x, v->x), right = std::min(x + w, v->x + v->width);
        const int top = std::max(y, v->y), bottom = std::min(y + h, v->y + v->height);
        if (left < right && top < bottom)
            v->covered += std::int64_t(right - left) * (bottom - top);
    };
    client->FinishedFrameBufferUpdate = [](rfbClient* c) {
        ++static_cast<Viewer*>(rfbClientGetClientData(c, nullptr))->updates;
    };
    auto init = std::async(std::launch::async,
                           [client] { return rfbInitClient(client, nullptr, nullptr); });
    startStreamer(standin);
    ASSERT_EQ(init.get(), TRUE);
    // The viewer's own incremental requests, after each update, are for the bottom half from now
    // on: the server refreshes the whole screen once early in the session, and a second top half
    // would have the link carry three halves before the first PONG gets through.
    client->updateRect = {0, kHalf, kWidth, kHalf};
    waitConnected();
    // The viewer handles what arrives until the condition holds; false when the session ended
    // or the generous bound passed.
    const auto viewUntil = [&](const auto& done) {
        const kvl::TimePoint start = kvl::steadyNowNs();
        while (!done()) {
            if (kvl::elapsedMs(start) > 90000)
                return false;
            const int n = WaitForMessage(client, 100000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client)))
                return false;
        }
        return true;
    };
    const std::int64_t half = std::int64_t(kWidth) * kHalf;

    awaitArea(0, 0, kWidth, kHalf);
    ASSERT_TRUE(viewUntil([&] { return seen.covered >= half; })) << "the top half never came";
    awaitArea(0, kHalf, kWidth, kHalf);
    ASSERT_TRUE(SendFramebufferUpdateRequest(client, 0, kHalf, kWidth, kHalf, FALSE));
    ASSERT_TRUE(viewUntil([&] { return seen.covered >= half; })) << "the bottom half never came";
    // The noise came whole.
    std::size_t wrong = 0;
    for (int y = 0; y < kNoiseHeight; ++y)
        for (int x = 0; x < kNoiseWidth; ++x)
            wrong += std::memcmp(client->frameBuffer + ((kNoiseY + y) * kWidth + kNoiseX + x) * 4,
                                 pixels.data() + (std::size_t(y) * kNoiseWidth + x) * 3, 3) != 0;
    EXPECT_EQ(wrong, 0u) << "pixels of the noise differ in the viewer";
    // The stand-in's account of the bottom half: more bytes than one output block, taken no
    // faster than its rate allows (a receive of 4096 bytes buffered before the update began, two
    // at once after a pause).
    const json bottom = standin.waitFor([](const json& e) {
        return e.value("event", "") == "update" && e["box"].is_array() &&
               e["box"][1].get<int>() >= kHalf;
    });
    ASSERT_FALSE(bottom.is_null()) << "the stand-in gave no account of the bottom half";
    const std::int64_t bytes = bottom["bytes"].get<std::int64_t>();
    EXPECT_GT(bytes, 256 * 1024) << "the bottom half fits one output block";
    EXPECT_GE(bottom["read_ms"].get<std::int64_t>() * kRate / 1000 + 3 * 4096, bytes)
        << "the stand-in took the bytes faster than its rate";

    // Small changes: a clock, in a corner of the top half.
    client->updateRect = {0, 0, 160, 160};
    ASSERT_TRUE(SendIncrementalFramebufferUpdateRequest(client));
    pid_t clock = kvlt::spawn({"xclock", "-geometry", "120x120+20+20", "-update", "1"});
    const int before = seen.updates;
    EXPECT_TRUE(viewUntil([&] { return seen.updates >= before + 5; }))
        << "the clock's changes stopped coming";
    kvlt::stop(clock);
    kvlt::stop(shown);

    EXPECT_EQ(events_.count("connected"), 1u);
    EXPECT_EQ(events_.count("disconnected"), 0u);
    EXPECT_EQ(streamer_->status(), ss::Streamer::kStreaming);
    EXPECT_EQ(capture_.text().find("bytes left to send"), std::string::npos);
    standin.collect(100);
    for (const json& e : standin.events())
        EXPECT_NE(e.value("event", ""), "auth_failed") << e;
    standin.rewind();
    EXPECT_TRUE(standin.waitEvent("connection", 2, 0).is_null()) << "the session reconnected";
    // The link's buffers were the small ones asked for (the kernel doubles what it is given).
    standin.rewind();
    const json connection = standin.waitEvent("connection", 1, 0);
    ASSERT_TRUE(connection.is_object());
    EXPECT_LE(connection.value("receive_buffer", 1 << 30), 16384);
    EXPECT_GT(slowUplinkSendBuffer.load(), 0) << "the program's relay connection was not slowed";
    EXPECT_LE(slowUplinkSendBuffer.load(), 16384);
    streamer_.reset();
    slowUplinkPort = 0;
    rfbClientCleanup(client);
}

// The keep-alive's cases wait 6 s for the missing PONG instead of 15 (still after the first PING,
// 5 s in), and 250 ms between attempts instead of 4 s.
ss::Streamer::Timing shortTiming() {
    ss::Streamer::Timing timing;
    timing.pongTimeoutBaseMs = 4000;
    timing.reconnectDelayMs = 250;
    return timing;
}

TEST_F(StreamerSession, WithheldPongsGiveAReconnectWithoutAnEvent) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer", "--no-pongs"});
    ASSERT_TRUE(standin.ok());
    startStreamer(standin, shortTiming());
    waitConnected();
    ASSERT_FALSE(standin.waitEvent("auth", 2, 40000).is_null()) << "no reconnect";
    waitConnected(2);
    EXPECT_EQ(events_.count("disconnected"), 0u) << events_.list().back();
}

TEST_F(StreamerSession, EveryReconnectFailingAfterALostPongIsReportedOnce) {
    // The relay stops answering PINGs, then refuses every new handshake: 30 attempts.
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer", "--no-pongs", "--silent",
                     "0.1", "--silent-from", "2"});
    ASSERT_TRUE(standin.ok());
    startStreamer(standin, shortTiming());
    waitConnected();
    EXPECT_EQ(events_.waitFor("disconnected", 1, 240000),
              (json{{"status", "disconnected"}, {"reason", "error"}}));
    EXPECT_TRUE(kvlt::eventually([&] { return streamer_->stopped(); }, 10000));
    EXPECT_FALSE(standin.waitEvent("auth_failed", 31, 5000).is_null());
    EXPECT_TRUE(standin.waitEvent("connection", 32, 5000).is_null()) << "more than 30 attempts";
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(StreamerSession, TheRelayClosingGivesConnectionGoneAndNoReconnect) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    startStreamer(standin);
    waitConnected();
    ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());
    standin.send({{"cmd", "close"}});
    const json gone = events_.waitFor("disconnected");
    EXPECT_EQ(gone, (json{{"status", "disconnected"}, {"reason", "connection gone"}}));
    EXPECT_TRUE(kvlt::eventually([&] { return streamer_->stopped(); }, 10000));
    EXPECT_TRUE(standin.waitEvent("connection", 2, 6000).is_null()) << "it reconnected";
    EXPECT_EQ(events_.size(), 2u);

    // A peer without a port keeps the relay's address; the attempt still goes out.
    streamer_->start("no-port-here", kRoom, kPtrn);
    EXPECT_FALSE(standin.waitEvent("auth", 2).is_null());
}

class StreamerResize : public StreamerSession {
  protected:
    const char* screen() const override { return "1920x1080x24"; }
};

TEST_F(StreamerResize, AResizeEndsTheSessionAndTheNextHasTheNewSize) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    startStreamer(standin);
    waitConnected();
    const json first = standin.waitEvent("server_init", 1);
    EXPECT_EQ(first["width"], 1920);
    EXPECT_EQ(first["height"], 1080);

    ASSERT_EQ(kvlt::run({"xrandr", "--newmode", "1600x900", "118.25", "1600", "1696", "1856",
                         "2112", "900", "903", "908", "934", "-hsync", "+vsync"}),
              0);
    ASSERT_EQ(kvlt::run({"xrandr", "--addmode", "screen", "1600x900"}), 0);
    ASSERT_EQ(kvlt::run({"xrandr", "--output", "screen", "--mode", "1600x900"}), 0);

    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "none"}}));
    const json second = standin.waitEvent("server_init", 2);
    EXPECT_EQ(second["width"], 1600);
    EXPECT_EQ(second["height"], 900);
    waitConnected(2);
    // The relay learnt the new configuration.
    standin.rewind();
    const json config = standin.waitFor([](const json& e) {
        return hasFrameJson(e, "E_SCREEN_SHARING") &&
               frameJson(e)["msgdata"].value("type", "") == "config" &&
               frameJson(e)["msgdata"]["displays"][0].value("width", 0) == 1600;
    });
    EXPECT_FALSE(config.is_null());
}

TEST_F(StreamerSession, RelayCommandsWaitForConsentAndTypedOnesAreAnswered) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    startStreamer(standin);
    waitConnected();
    ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());

    // Remote control switched on by the user; the relay switching it off needs no consent.
    streamer_->setParameters(std::nullopt, 1, std::nullopt, true);
    EXPECT_TRUE(streamer_->control());
    standin.sendJson({{"command", "setparameters"}, {"control", 0}});
    EXPECT_TRUE(kvlt::eventually([&] { return !streamer_->control(); }, 10000));
    EXPECT_FALSE(streamer_->takeAllowControlRequest());

    // Switching it on waits for the user.
    standin.sendJson({{"command", "setparameters"}, {"control", 1}});
    EXPECT_TRUE(kvlt::eventually([&] { return streamer_->takeAllowControlRequest(); }, 10000));
    EXPECT_FALSE(streamer_->control());
    EXPECT_TRUE(streamer_->pending().control);
    const auto allow = [&](std::int32_t type) {
        std::lock_guard<std::recursive_mutex> lock(streamer_->mutex());
        streamer_->setAllowType(type);
        const ss::Streamer::Pending p = streamer_->pending();
        streamer_->setParameters(p.display, p.control ? 1 : 0, p.app, false);
        if (type == ss::Streamer::kAllowedOnce)
            streamer_->setAllowType(ss::Streamer::kNotAllowed);
    };
    allow(ss::Streamer::kAllowed);
    EXPECT_TRUE(streamer_->control());
    // Each applied change is reported, the one forced from the tray as the user's; a held one is
    // not.
    std::vector<json> reports;
    for (const json& m : events_.list())
        if (m.value("type", "") == "parameters")
            reports.push_back(m);
    EXPECT_EQ(reports,
              (std::vector<json>{
                  {{"type", "parameters"}, {"control", true}, {"display", 0}, {"user", true}},
                  {{"type", "parameters"}, {"control", false}, {"display", 0}},
                  {{"type", "parameters"}, {"control", true}, {"display", 0}}}));

    // Allowed once: the next request is held again.
    streamer_->setAllowType(ss::Streamer::kNotAllowed);
    standin.sendJson({{"command", "setparameters"}, {"control", false}});
    EXPECT_TRUE(kvlt::eventually([&] { return !streamer_->control(); }, 10000));
    standin.sendJson({{"command", "SetParameters"}, {"control", true}});
    EXPECT_TRUE(kvlt::eventually([&] { return streamer_->takeAllowControlRequest(); }, 10000));
    allow(ss::Streamer::kAllowedOnce);
    EXPECT_TRUE(streamer_->control());
    standin.sendJson({{"command", "setparameters"}, {"display", 1}});
    EXPECT_TRUE(kvlt::eventually([&] { return streamer_->takeAllowControlRequest(); }, 10000));
    EXPECT_EQ(streamer_->display(), 0);
    EXPECT_EQ(streamer_->pending().display, 1);

    // A bare getconfig gets no answer, a typed one its id; a typed ping its pong. Malformed
    // commands change nothing.
    standin.sendJson({{"command", "getconfig"}});
    standin.send({{"cmd", "json"}, {"text", "not json"}});
    standin.sendJson({{"message", "M_SCREEN_SHARING"}, {"id", "m-1"}, {"msgdata", json::object()}});
    standin.sendJson({{"command", "dance"}});
    standin.sendJson({{"message", "M_SCREEN_SHARING"},
                      {"id", "cfg-7"},
                      {"msgdata", {{"command", "getconfig"}}}});
    standin.sendJson(
        {{"message", "M_SCREEN_SHARING"}, {"id", "p-8"}, {"msgdata", {{"command", "ping"}}}});
    const json pong =
        standin.waitFor([](const json& e) { return hasFrameJson(e, "R_SCREEN_SHARING", "p-8"); });
    ASSERT_FALSE(pong.is_null());
    EXPECT_EQ(frameJson(pong)["msgdata"], (json{{"command", "pong"}}));
    std::vector<json> replies;
    for (const json& e : standin.events())
        if (hasFrameJson(e, "R_SCREEN_SHARING"))
            replies.push_back(frameJson(e));
    ASSERT_EQ(replies.size(), 2u) << "only the typed getconfig and the ping are answered";
    EXPECT_EQ(replies[0]["id"], "cfg-7");
    EXPECT_EQ(replies[0]["msgdata"]["type"], "config");
    EXPECT_EQ(replies[0]["msgdata"]["control"], true);
    EXPECT_EQ(replies[0]["msgdata"]["display"], 0);
    ASSERT_EQ(replies[0]["msgdata"]["displays"].size(), 1u);
    EXPECT_EQ(replies[0]["msgdata"]["displays"][0]["width"], 1280);
    EXPECT_EQ(replies[0]["msgdata"]["displays"][0]["primary"], true);
    EXPECT_EQ(streamer_->status(), ss::Streamer::kStreaming);

    // The relay moving the session to another relay takes the consent away.
    streamer_->setAllowType(ss::Streamer::kAllowed);
    standin.sendJson({{"message", "M_SCREEN_SHARING"},
                      {"id", "s-9"},
                      {"msgdata",
                       {{"command", "start"},
                        {"host", "localhost"},
                        {"port", standin.port},
                        {"room", kRoom},
                        {"ptrn", kPtrn}}}});
    ASSERT_FALSE(standin.waitEvent("server_init", 2).is_null());
    EXPECT_EQ(streamer_->allowType(), ss::Streamer::kNotAllowed);

    // The relay's exit stops the session.
    standin.sendJson({{"command", "exit"}});
    EXPECT_TRUE(kvlt::eventually([&] { return streamer_->stopped(); }, 20000));
    EXPECT_EQ(events_.list().back(), (json{{"status", "disconnected"}, {"reason", "none"}}));
}

TEST_F(StreamerSession, OverlongHostOrPtrnIsRefusedWithAnError) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    streamer_ = std::make_unique<ss::Streamer>(events_.callback());
    streamer_->start(std::string(512, 'h') + ":" + std::to_string(standin.port), kRoom, kPtrn);
    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "error"}}));
    streamer_->start("127.0.0.1:" + std::to_string(standin.port), kRoom, std::string(245, 'p'));
    EXPECT_EQ(events_.waitFor("disconnected", 2),
              (json{{"status", "disconnected"}, {"reason", "error"}}));
    EXPECT_TRUE(standin.waitEvent("connection", 0, 2000).is_null());
}

}  // namespace
