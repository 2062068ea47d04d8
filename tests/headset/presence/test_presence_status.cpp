#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integrations/headset/DeviceInfo.h"
#include "integrations/headset/PresenceStatus.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "utils/rpc/Message.h"

namespace {

using nlohmann::json;

int countLines(const kvlt::CoutCapture& capture, const std::string& text) {
    int n = 0;
    for (const std::string& line : capture.lines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

rpc::Message setPresence(const json& presence) {
    return rpc::Message(json{{"command", "setpresence"}, {"presence", presence}});
}

TEST(DndStatus, WebPresenceTakesTheAwayObjectAndIgnoresEverythingElse) {
    kvl::setLogLevel(kvl::severityLevel::trace);
    hi::DndStatus dnd;
    dnd.restorePending = true;
    {
        kvlt::CoutCapture capture;
        dnd.updateFromWeb(setPresence(json::object()));
        dnd.updateFromWeb(setPresence("away"));  // not an object
        dnd.updateFromWeb(setPresence({{"status", "lunch"}}));
        EXPECT_EQ(countLines(capture, "Json message has no presence field!"), 2) << capture.text();
        EXPECT_EQ(countLines(capture, "Json message: presence has no show!"), 1) << capture.text();
    }
    // Another command with a presence is no presence change.
    dnd.updateFromWeb(rpc::Message(json{{"command", "call"}, {"presence", {{"show", "away"}}}}));
    EXPECT_TRUE(dnd.restorePending);
    EXPECT_EQ(dnd.presenceBeforeDnd, hi::Presence::Available);
    EXPECT_TRUE(dnd.lastAwayPresence.is_null());

    // Do not disturb confirms a press but is never the presence to go back to.
    dnd.updateFromWeb(setPresence({{"show", "dnd"}}));
    EXPECT_FALSE(dnd.restorePending);
    EXPECT_EQ(dnd.presenceBeforeDnd, hi::Presence::Available);

    const json away = {{"show", "away"}, {"status", "at lunch"}, {"until", "13:00"}};
    json withExtra = away;
    withExtra["extra"] = {{"source", "calendar"}};
    dnd.updateFromWeb(setPresence(withExtra));
    EXPECT_EQ(dnd.presenceBeforeDnd, hi::Presence::Away);
    EXPECT_EQ(dnd.lastAwayPresence, away);

    dnd.updateFromWeb(setPresence({{"show", "available"}}));
    EXPECT_EQ(dnd.presenceBeforeDnd, hi::Presence::Available);
    EXPECT_EQ(dnd.lastAwayPresence, away);  // kept for the next time away
    kvl::setLogLevel(kvl::severityLevel::info);
}

TEST(DndStatus, ReportedPresenceByRequestedPresence) {
    const json plain = {{"show", "away"}, {"status", ""}, {"until", ""}};
    const json stored = {{"show", "away"}, {"status", "at lunch"}, {"until", ""}};
    struct Case {
        int requested;
        json lastAway;
        json expected;
    };
    const std::vector<Case> cases = {
        {1, nullptr, {{"show", "available"}, {"status", ""}, {"until", ""}}},
        {2, nullptr, plain},
        {2, json::object(), plain},
        {2, stored, stored},
        {3, stored, {{"show", "dnd"}, {"status", ""}, {"until", ""}}},
        {0, stored, {{"show", "available"}, {"status", ""}, {"until", ""}}},
        {7, stored, {{"show", "available"}, {"status", ""}, {"until", ""}}},
    };
    for (const Case& c : cases) {
        hi::DndStatus dnd;
        dnd.presenceRequested = static_cast<hi::Presence>(c.requested);
        dnd.lastAwayPresence = c.lastAway;
        EXPECT_EQ(dnd.reportedPresence(), c.expected) << c.requested << " " << c.lastAway;
    }
}

TEST(DndStatus, APressWhileAwayAndBackReportsTheStoredAwayPresence) {
    hi::DndStatus dnd;
    dnd.updateFromWeb(
        setPresence({{"show", "away"}, {"status", "in a meeting"}, {"until", ""}, {"extra", 1}}));
    // The press into do not disturb, then the one that leaves it for presenceBeforeDnd.
    dnd.presenceRequested = hi::Presence::DoNotDisturb;
    EXPECT_EQ(dnd.reportedPresence()["show"], "dnd");
    dnd.presenceRequested = dnd.presenceBeforeDnd;
    EXPECT_EQ(dnd.reportedPresence(),
              (json{{"show", "away"}, {"status", "in a meeting"}, {"until", ""}}));
}

TEST(PelkinBtParams, FirmwareDigitsBuildTheHeadsetVersion) {
    hi::PelkinBtParams params;
    params.reset();
    for (const std::uint32_t report : {0x01A500u, 0x01B600u, 0x01C700u}) {
        params.onSubdeviceReport(report);
        EXPECT_FALSE(params.versionComplete) << std::hex << report;
    }
    params.onSubdeviceReport(0x01D800);
    EXPECT_EQ(params.headsetFirmwareVersion, 0x5678);
    EXPECT_TRUE(params.versionComplete);
    // The most significant digit starts a new version.
    params.onSubdeviceReport(0x01A900);
    EXPECT_EQ(params.headsetFirmwareVersion, 0x9000);
    EXPECT_FALSE(params.versionComplete);
    // Values that only look alike are not digits: bit 15 set, or a position past D.
    params.onSubdeviceReport(0x01A980);
    params.onSubdeviceReport(0x01E500);
    EXPECT_EQ(params.headsetFirmwareVersion, 0x9000);
}

TEST(PelkinBtParams, ConnectionAndBatteryReports) {
    hi::PelkinBtParams params;
    params.reset();
    kvlt::CoutCapture capture;
    params.onSubdeviceReport(0x018000);
    EXPECT_TRUE(params.connected);
    params.ledMode = 4;
    params.onSubdeviceReport(0x018000);  // already connected: the LED mode stays
    EXPECT_EQ(params.ledMode, 4);
    params.onSubdeviceReport(0x010800);
    EXPECT_EQ(params.battery, 50);
    params.onSubdeviceReport(0x010800);  // unchanged: no second line
    params.onSubdeviceReport(0x01A500);
    params.onSubdeviceReport(0x014000);
    EXPECT_FALSE(params.connected);
    EXPECT_EQ(params.battery, -1);
    EXPECT_EQ(params.ledMode, 0);
    EXPECT_EQ(params.headsetFirmwareVersion, 0);
    params.onSubdeviceReport(0x010A00);
    EXPECT_EQ(params.battery, 100);

    EXPECT_EQ(countLines(capture, "Subdevice report 0x18000, Headset Connected"), 1)
        << capture.text();
    EXPECT_EQ(countLines(capture, "Subdevice report 0x14000, Headset Disconnected"), 1)
        << capture.text();
    EXPECT_EQ(countLines(capture, "Subdevice report 0x10800, Battery: 50%"), 1) << capture.text();
    EXPECT_EQ(countLines(capture, "Subdevice report 0x10a00, Battery: 100%"), 1) << capture.text();
    // The reset to unknown is no battery line.
    EXPECT_EQ(countLines(capture, "Battery: -1%"), 0) << capture.text();
    EXPECT_EQ(countLines(capture, "Battery:"), 2) << capture.text();
}

TEST(PelkinBtParams, VersionsAgainstTheBase) {
    struct Case {
        std::uint16_t headset;
        bool reported;
    };
    for (const Case c : {Case{0x5641, false}, Case{0x5642, true}, Case{0x5700, false}}) {
        hi::DeviceInfo base;
        base.name = "Pelkin-BT Base";
        base.vendor = "Pelkin";
        base.serial = "B0A1";
        base.vendorId = 0x3015;
        base.productId = 0x12;
        base.versionNumber = 0x5700;
        hi::PelkinBtParams params;
        params.reset();
        for (int k = 3; k >= 0; --k)
            params.onSubdeviceReport(0x018000u | ((13u - static_cast<unsigned>(k)) << 12) |
                                     (((c.headset >> (4 * k)) & 0xFu) << 8));
        ASSERT_TRUE(params.versionComplete);
        std::vector<std::pair<int, json>> events;
        kvlt::CoutCapture capture;
        params.checkVersions(
            base, [&](int event, const json& data) { events.emplace_back(event, data); });
        EXPECT_FALSE(params.versionComplete);
        EXPECT_EQ(base.headsetVersionNumber, c.headset);
        EXPECT_EQ(countLines(capture, "FW Versions, base: 0x5700, headset: 0x" +
                                          fmt::format("{:04x}", c.headset)),
                  1)
            << capture.text();
        if (!c.reported) {
            EXPECT_TRUE(events.empty()) << std::hex << c.headset;
            EXPECT_EQ(countLines(capture, "different FW versions"), 0);
            continue;
        }
        EXPECT_EQ(countLines(capture, "Base and headset have different FW versions!"), 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, 30);
        EXPECT_EQ(events[0].second, (json{{"headset",
                                           {{"name", "Pelkin-BT Base"},
                                            {"vendor", "Pelkin"},
                                            {"serial", "B0A1"},
                                            {"vid", "0x3015"},
                                            {"pid", "0x0012"},
                                            {"versionBase", "0x5700"},
                                            {"versionHeadset", "0x5642"}}}}));
        // Compared once: a second check without new digits does nothing.
        params.checkVersions(
            base, [&](int event, const json& data) { events.emplace_back(event, data); });
        EXPECT_EQ(events.size(), 1u);
    }
}

TEST(PelkinBtParams, LedModeNames) {
    const std::vector<std::pair<int, std::string>> cases = {
        {2, "DND"},
        {3, "DND + Missed Calls"},
        {4, "Online"},
        {5, "Online + Missed Calls"},
        {6, "Away"},
        {7, "Away + Missed Calls"},
        {8, "Offline"},
        {10, "Talking"},
        {11, "Ringing"},
        {0x020C, "DND + Hold"},
        {0x040C, "Online + Hold"},
        {0x060C, "Away + Hold"},
        {0x080C, "Offline + Hold"},
        {9, "Unknown Mode"},
        {0, "Unknown Mode"},
        {12, "Unknown Mode"},
    };
    for (const auto& [mode, name] : cases)
        EXPECT_EQ(hi::PelkinBtParams::ledModeName(mode), name) << mode;
}

}  // namespace
