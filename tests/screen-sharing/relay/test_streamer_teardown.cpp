// Destroying the streamer while a connection attempt hangs in the handshake and while it
// reconnects after an error: no thread it started uses freed state, the destructor returns within
// the time-outs, and the log holds neither room nor ptrn. A session stopped while its RFB handshake
// waits for the client still tells the relay why before the connection closes. Without an X
// server: the session runs without a desktop target.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "RelayStandin.h"
#include "StreamerTestSupport.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/StreamerTeardown.h"

namespace {

using relayt::json;
using relayt::Standin;

const std::string kRoom = "Qx3TeardownRoom";
const std::string kPtrn = "Zq8TeardownPtrn";

class StreamerTeardown : public ::testing::Test {
  protected:
    void SetUp() override {
        relayt::isolateSettings();
        ::unsetenv("DISPLAY");
        kvl::setLogLevel(kvl::severityLevel::trace);
    }
    void TearDown() override {
        destroy();
        kvlt::expectStreamerEnded(capture_, kRoom, kPtrn);
    }
    void start(Standin& standin) {
        streamer_ = std::make_unique<ss::Streamer>(events_.callback());
        streamer_->start("127.0.0.1:" + std::to_string(standin.port), kRoom, kPtrn);
    }
    // How long the destructor took.
    std::int64_t destroy() {
        const kvl::TimePoint start = kvl::steadyNowNs();
        streamer_.reset();
        return kvl::elapsedMs(start);
    }

    kvlt::CoutCapture capture_;
    relayt::StatusEvents events_;
    std::unique_ptr<ss::Streamer> streamer_;
};

TEST_F(StreamerTeardown, InAStalledHandshake) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--silent", "60"});
    ASSERT_TRUE(standin.ok());
    start(standin);
    ASSERT_FALSE(standin.waitEvent("auth_failed", 1).is_null());
    // A second start while the attempt runs changes nothing.
    streamer_->start("127.0.0.1:" + std::to_string(standin.port), "other", "other");
    EXPECT_TRUE(standin.waitEvent("connection", 2, 500).is_null());
    EXPECT_LT(destroy(), 4000);
    EXPECT_EQ(events_.size(), 0u);
}

TEST_F(StreamerTeardown, WhileReconnectingAfterAnError) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer", "--silent", "60",
                     "--silent-from", "2"});
    ASSERT_TRUE(standin.ok());
    start(standin);
    ASSERT_FALSE(events_.waitFor("connected").is_null());
    ASSERT_FALSE(standin.waitEvent("server_init", 1).is_null());
    // A frame the relay may not send ends the session with an error; the streamer reconnects.
    standin.send({{"cmd", "raw"}, {"hex", "3eaa550000"}});
    EXPECT_EQ(events_.waitFor("disconnected"),
              (json{{"status", "disconnected"}, {"reason", "error"}}));
    ASSERT_FALSE(standin.waitEvent("auth_failed", 2).is_null()) << "no reconnect";
    EXPECT_LT(destroy(), 4000);
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(StreamerTeardown, RightAfterTheSessionEnded) {
    Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer"});
    ASSERT_TRUE(standin.ok());
    start(standin);
    ASSERT_FALSE(events_.waitFor("connected").is_null());
    standin.send({{"cmd", "raw"}, {"hex", "3eaa550000"}});
    ASSERT_FALSE(events_.waitFor("disconnected").is_null());
    EXPECT_LT(destroy(), 4000);
}

// The stand-in, as the viewer, holds the RFB handshake before the client's version and before
// ClientInit; the stop comes while it holds. The relay gets the server's side of the handshake,
// then the shutdown reason 0 and the shutdown message, and only then the end of the connection.
TEST_F(StreamerTeardown, AStopDuringTheRfbHandshakeStillReachesTheRelay) {
    for (const int held : {0, 1}) {
        SCOPED_TRACE("the viewer held after handshake step " + std::to_string(held));
        Standin standin({"--room", kRoom, "--ptrn", kPtrn, "--auto-viewer", "--hold-handshake",
                         std::to_string(held)});
        ASSERT_TRUE(standin.ok());
        start(standin);
        ASSERT_FALSE(standin.waitEvent("held", 1).is_null());
        streamer_->stop("usual exit");
        destroy();

        ASSERT_FALSE(standin.waitEvent("closed", 1).is_null());
        // What the stand-in saw before the connection closed.
        standin.rewind();
        EXPECT_FALSE(standin.waitEvent("server_init", 1, 0).is_null());
        standin.rewind();
        EXPECT_EQ(standin.waitFrame(66, 0).value("code", -1), 0);
        standin.rewind();
        const json shutdown = standin.waitFor(
            [](const json& e) { return relayt::hasFrameJson(e, "E_SCREEN_SHARING", "SHUTDOWN"); },
            0);
        ASSERT_FALSE(shutdown.is_null()) << "no shutdown message";
        EXPECT_EQ(relayt::frameJson(shutdown)["msgdata"],
                  (json{{"status", "disconnected"}, {"reason", "usual exit"}}));
        EXPECT_EQ(events_.list().back(),
                  (json{{"status", "disconnected"}, {"reason", "usual exit"}}));
    }
}

}  // namespace
