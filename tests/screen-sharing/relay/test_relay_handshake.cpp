// The program's side of the relay handshake against the relay stand-in: the request marker with
// the padded ptrn, the reply marker, the challenge and the room encrypted with the relay's second
// key; wrong and silent relays; the markers from the settings.

#include <gtest/gtest.h>

#include <string>

#include "RelayStandin.h"
#include "config/LiveConfig.h"
#include "integrations/screen-sharing/Streamer.h"
#include "integrations/screen-sharing/ext/ExtSocket.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "support/LogCapture.h"

namespace {

using relayt::json;
using relayt::Standin;

struct Outcome {
    bool result = false;
    json auth;
    std::int64_t ms = 0;
    std::string log;
};

Outcome handshake(const std::string& room, const std::string& ptrn,
                  std::vector<std::string> options,
                  const ss::RelayMarkers& markers = ss::defaultRelayMarkers()) {
    relayt::isolateSettings();
    options.insert(options.end(), {"--handshake-only", "--room", room, "--ptrn", ptrn});
    Standin standin(options);
    Outcome out;
    EXPECT_TRUE(standin.ok());
    kvlt::CoutCapture capture;
    kvl::setLogLevel(kvl::severityLevel::trace);
    std::unique_ptr<ss::ExtSocket> socket =
        ss::extSocketConnect("127.0.0.1", std::uint16_t(standin.port), 3000);
    EXPECT_TRUE(socket);
    if (!socket)
        return out;
    const kvl::TimePoint start = kvl::steadyNowNs();
    out.result = ss::relayAuthenticate(*socket, room, ptrn, markers);
    out.ms = kvl::elapsedMs(start);
    out.auth = standin.waitFor(
        [](const json& e) { return e["event"] == "auth" || e["event"] == "auth_failed"; }, 5000);
    out.log = capture.text();
    return out;
}

std::string hexOf(const std::string& text) {
    return kvl::hexText(text.data(), text.size());
}

TEST(RelayHandshake, PtrnAndRoomArePaddedAndCutAsTheRelayExpects) {
    struct Case {
        const char* label;
        std::string room, ptrn, wantPtrn, wantRoomHex;
    };
    const std::string longPtrn(30, 'p');
    const Case cases[] = {
        {"short ptrn and short room", "r0om5", "abc", "abc" + std::string(21, 'X'),
         hexOf("r0om5") + std::string(22, '0')},
        {"room of 20 bytes", "0123456789abcdefWXYZ", "kx-" + std::string(21, 'q'),
         "kx-" + std::string(21, 'q'), hexOf("0123456789abcdef")},
        {"ptrn longer than 24 is used whole", "room-sixteen-by!", longPtrn, longPtrn,
         hexOf("room-sixteen-by!")},
    };
    for (const Case& c : cases) {
        const Outcome out = handshake(c.room, c.ptrn, {});
        EXPECT_TRUE(out.result) << c.label;
        ASSERT_EQ(out.auth["event"], "auth") << c.label;
        EXPECT_EQ(out.auth["marker"], ss::defaultRelayMarkers().request) << c.label;
        EXPECT_EQ(out.auth["ptrn"], c.wantPtrn) << c.label;
        EXPECT_EQ(out.auth["room_hex"], c.wantRoomHex) << c.label;
        EXPECT_TRUE(out.auth["room_ok"].get<bool>()) << c.label;
        const std::string challenge = out.auth["challenge"];
        EXPECT_EQ(challenge.size(), 16u);
        EXPECT_EQ(challenge.find_first_not_of("0123456789"), std::string::npos) << challenge;
        EXPECT_EQ(out.log.find(c.ptrn), std::string::npos) << "ptrn in the log: " << out.log;
        EXPECT_EQ(out.log.find(c.room.substr(0, 16)), std::string::npos) << out.log;
        EXPECT_NE(out.log.find("tavrin auth reply 'KVLRELAYOK' received"), std::string::npos);
    }
}

TEST(RelayHandshake, TheSecondKeyEndsAtItsFirstZeroByte) {
    const Outcome out = handshake("room", "ptrn", {"--second-key-hex", "4142004344454647"});
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.auth["key_hex"], "4142000000000000");
    EXPECT_TRUE(out.auth["room_ok"].get<bool>()) << "the room was encrypted with another key";
}

TEST(RelayHandshake, ChallengesDiffer) {
    const Outcome a = handshake("room", "ptrn", {});
    const Outcome b = handshake("room", "ptrn", {});
    EXPECT_NE(a.auth["challenge"], b.auth["challenge"]);
}

TEST(RelayHandshake, AWrongReplyOrASilentRelayFails) {
    const Outcome wrong = handshake("room", "ptrn", {"--answer-marker", "KVLRELAYNO"});
    EXPECT_FALSE(wrong.result);
    EXPECT_NE(wrong.log.find("invalid tavrin auth reply"), std::string::npos);

    const Outcome silent = handshake("room", "ptrn", {"--silent", "20"});
    EXPECT_FALSE(silent.result);
    EXPECT_GE(silent.ms, 2900) << "the reply is waited for 3000 ms";
    EXPECT_LT(silent.ms, 15000);
}

TEST(RelayHandshake, PtrnOver244BytesIsRefusedBeforeAnythingIsSent) {
    relayt::isolateSettings();
    Standin standin({"--handshake-only", "--room", "room", "--ptrn", "p"});
    auto socket = ss::extSocketConnect("127.0.0.1", std::uint16_t(standin.port), 3000);
    ASSERT_TRUE(socket);
    EXPECT_FALSE(
        ss::relayAuthenticate(*socket, "room", std::string(245, 'p'), ss::defaultRelayMarkers()));
    EXPECT_TRUE(standin.waitEvent("auth", 0, 500).is_null());
}

TEST(RelayHandshake, MarkersComeFromTheSettingsWhenTheyAreTenCharacters) {
    relayt::isolateSettings();
    cfg::liveConfig().set("relayRequestMarker", "ABCDEFGHIJ");
    cfg::liveConfig().set("relayReplyMarker", "short");
    const ss::RelayMarkers markers = ss::relayMarkers();
    EXPECT_EQ(markers.request, "ABCDEFGHIJ");
    EXPECT_EQ(markers.reply, ss::defaultRelayMarkers().reply);
    const Outcome out = handshake("room", "ptrn", {"--request-marker", "ABCDEFGHIJ"}, markers);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.auth["marker"], "ABCDEFGHIJ");
    cfg::liveConfig().set("relayRequestMarker", ss::defaultRelayMarkers().request);
}

}  // namespace
