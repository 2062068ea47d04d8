#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/FakeHidTransport.h"
#include "headset/hid/Descriptors.h"
#include "headset/hid/SysfsTree.h"
#include "integrations/headset/Busylight.h"
#include "integrations/headset/CHidAPI.h"
#include "integrations/headset/CHidManager.h"
#include "support/Folders.h"
#include "support/LogCapture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Step = std::vector<std::uint8_t>;
constexpr hi::CallState idle = hi::CallState::Idle;
constexpr hi::CallState ringing = hi::CallState::Ringing;
constexpr hi::CallState talking = hi::CallState::Talking;
constexpr hi::CallState rt = hi::CallState::Rt;
constexpr hi::CallState onHold = hi::CallState::OnHold;
constexpr hi::Presence unavailable = hi::Presence::Unavailable;
constexpr hi::Presence available = hi::Presence::Available;
constexpr hi::Presence away = hi::Presence::Away;
constexpr hi::Presence dnd = hi::Presence::DoNotDisturb;

// The 65-byte report the light must receive for these steps, written out independently of the
// code under test: id 0, the steps, two zero bytes, four 0xFF, the 16-bit sum high byte first.
Bytes expectedReport(const std::vector<Step>& steps) {
    Bytes report(65, 0);
    for (std::size_t n = 0; n < steps.size(); ++n)
        std::copy(steps[n].begin(), steps[n].end(), report.begin() + 1 + 8 * n);
    for (int i = 59; i <= 62; ++i)
        report[i] = 0xFF;
    unsigned sum = 0;
    for (int i = 1; i <= 62; ++i)
        sum += report[i];
    report[63] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    report[64] = static_cast<std::uint8_t>(sum & 0xFF);
    return report;
}

struct Fixture {
    kvlt::PlatformDir dir;
    kvlt::hid::SysfsTree tree{dir.path};
    kvlt::FakeHidTransport transport;
    std::unique_ptr<hi::CHidManager> manager;
    hi::BusylightState light;

    Fixture() {
        transport.sysfsRoot = dir.path;
        // A light of a model not in the table comes first and must be passed over.
        tree.addUsb("hidraw3", 1, 0x27BB, 0x3BC1, 1, kvlt::hid::kBusyLight,
                    {"Busylight Prototype", "Plenom", "P1", "0100"});
        tree.addUsb("hidraw4", 2, 0x27BB, 0x3BCD, 2, kvlt::hid::kBusyLight,
                    {"BusyLight Omega", "Plenom", "OM1", "0100"});
        manager = std::make_unique<hi::CHidManager>(transport);
        manager->RefreshHidDevices();
        light.device = hi::findBusylight(*manager);
    }
    std::shared_ptr<kvlt::FakeHidNodeState> node() { return transport.state(dir / "dev/hidraw4"); }
    std::vector<Bytes> written() {
        auto state = node();
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->written;
    }
    Bytes last() {
        const auto all = written();
        return all.empty() ? Bytes{} : all.back();
    }
};

TEST(Busylight, OnlyKnownModelsAreUsed) {
    Fixture f;
    ASSERT_NE(f.light.device, nullptr);
    EXPECT_EQ(f.light.device->productId, 0x3BCD);
    EXPECT_EQ(f.light.name(), "Busylight Omega");

    kvlt::PlatformDir dir;
    kvlt::hid::SysfsTree tree{dir.path};
    kvlt::FakeHidTransport transport;
    transport.sysfsRoot = dir.path;
    tree.addUsb("hidraw3", 1, 0x27BB, 0x3BC1, 1, kvlt::hid::kBusyLight,
                {"Busylight Prototype", "Plenom", "P1", "0100"});
    hi::CHidManager manager(transport);
    manager.RefreshHidDevices();
    EXPECT_EQ(manager.snapshot().size(), 1u);
    EXPECT_EQ(hi::findBusylight(manager), nullptr);
    hi::BusylightState none;
    EXPECT_EQ(none.name(), "");
    EXPECT_EQ(none.update({}), -1);
    EXPECT_FALSE(none.keepAlive(1000000));
}

TEST(Busylight, ReportPerCallStatePresenceAndRingtone) {
    struct Case {
        const char* what;
        hi::BusylightInputs inputs;
        std::vector<Step> steps;
    };
    // callState, presence, missedCalls, ringtone, ringtoneVolume, ringOnHold
    const std::vector<Case> cases = {
        {"idle, available", {idle, available, 0, 3, 4, false}, {{0x10, 0, 0, 30, 0, 1, 0, 0x80}}},
        {"idle, away", {idle, away, 0, 3, 4, false}, {{0x10, 0, 20, 20, 0, 1, 0, 0x80}}},
        {"idle, do not disturb", {idle, dnd, 0, 3, 4, false}, {{0x10, 0, 30, 0, 18, 1, 0, 0x80}}},
        {"idle, unavailable",
         {idle, unavailable, 0, 3, 4, false},
         {{0x10, 0, 0, 0, 0, 1, 0, 0x80}}},
        {"idle, unknown presence",
         {idle, static_cast<hi::Presence>(9), 0, 3, 4, false},
         {{0x10, 0, 0, 0, 0, 1, 0, 0x80}}},
        {"missed calls, away",
         {idle, away, 2, 3, 4, false},
         {{0x11, 1, 30, 0, 0, 3, 0, 0x80}, {0x10, 1, 20, 20, 0, 0x28, 0, 0}}},
        {"missed calls while unavailable: no blink",
         {idle, unavailable, 2, 3, 4, false},
         {{0x10, 0, 0, 0, 0, 1, 0, 0x80}}},
        {"missed calls, unknown call state",
         {static_cast<hi::CallState>(7), available, 1, 3, 4, false},
         {{0x11, 1, 30, 0, 0, 3, 0, 0x80}, {0x10, 1, 0, 30, 0, 0x28, 0, 0}}},
        {"ringing with ringtone 5 at volume 3",
         {ringing, available, 0, 5, 3, false},
         {{0x11, 1, 30, 0, 0, 0, 0, 0x80},
          {0x12, 1, 30, 0, 0, 0, 0, 0xAB},
          {0x13, 5, 30, 0, 0, 1, 1, 0},
          {0x12, 1, 0, 30, 0, 0x28, 0, 0}}},
        {"ringing, ringtone and volume out of range wrap",
         {ringing, away, 0, 17, 9, false},
         {{0x11, 1, 30, 0, 0, 0, 0, 0x80},
          {0x12, 1, 30, 0, 0, 0, 0, 0x89},
          {0x13, 5, 30, 0, 0, 1, 1, 0},
          {0x12, 1, 20, 20, 0, 0x28, 0, 0}}},
        {"ringing at volume 0",
         {ringing, available, 0, 5, 0, false},
         {{0x11, 1, 30, 0, 0, 0, 0, 0x80},
          {0x12, 5, 30, 0, 0, 1, 1, 0},
          {0x11, 1, 0, 30, 0, 0x28, 0, 0}}},
        {"ringing in do not disturb rings silently",
         {ringing, dnd, 0, 5, 3, false},
         {{0x11, 1, 30, 0, 0, 0, 0, 0x80},
          {0x12, 5, 30, 0, 0, 1, 1, 0},
          {0x11, 1, 30, 0, 18, 0x28, 0, 0}}},
        {"on hold with ring-on-hold",
         {onHold, away, 0, 2, 7, true},
         {{0x11, 1, 30, 30, 0, 0, 0, 0x80},
          {0x12, 1, 30, 30, 0, 0, 0, 0x97},
          {0x13, 5, 30, 30, 0, 1, 1, 0},
          {0x12, 1, 20, 20, 0, 0x28, 0, 0}}},
        {"on hold without ring-on-hold",
         {onHold, away, 0, 2, 7, false},
         {{0x11, 1, 30, 30, 0, 0, 0, 0x80},
          {0x12, 5, 30, 30, 0, 1, 1, 0},
          {0x11, 1, 20, 20, 0, 0x28, 0, 0}}},
        {"on hold in do not disturb",
         {onHold, dnd, 0, 2, 7, true},
         {{0x11, 1, 30, 30, 0, 0, 0, 0x80},
          {0x12, 5, 30, 30, 0, 1, 1, 0},
          {0x11, 1, 30, 0, 18, 0x28, 0, 0}}},
        {"talking", {talking, available, 3, 5, 3, true}, {{0x10, 0, 30, 0, 0, 1, 0, 0x80}}},
        {"rt",
         {rt, away, 0, 5, 3, true},
         {{0x11, 1, 30, 0, 0, 0, 0, 0x80},
          {0x12, 5, 30, 0, 0, 1, 1, 0},
          {0x11, 1, 30, 0, 0, 0x28, 0, 0}}},
    };
    Fixture f;
    ASSERT_NE(f.light.device, nullptr);
    for (const Case& c : cases) {
        EXPECT_EQ(f.light.update(c.inputs), 0) << c.what;
        EXPECT_EQ(f.last(), expectedReport(c.steps)) << c.what;
    }
    EXPECT_EQ(f.written().size(), cases.size());
    // A richer state after a longer one leaves no step of the old one behind.
    f.light.update(cases[8].inputs);
    f.light.update(cases[0].inputs);
    EXPECT_EQ(f.last(), expectedReport(cases[0].steps));

    f.light.switchOff();
    EXPECT_EQ(f.last(), expectedReport({{0x10, 0, 0, 0, 0, 1, 0, 0x80}}));
}

TEST(Busylight, KeepAliveEveryTenSecondsWhateverElseWasWritten) {
    Fixture f;
    ASSERT_NE(f.light.device, nullptr);
    // Found at 1000 ms on the light's clock.
    f.light.lastWriteTick = 1000;
    EXPECT_FALSE(f.light.keepAlive(10999));
    f.light.update({talking, available, 0, 0, 0, false});
    f.light.update({idle, available, 0, 0, 0, false});
    EXPECT_TRUE(f.light.keepAlive(11000));
    Bytes keepAlive(65, 0);
    keepAlive[1] = 0x8F;
    for (int i = 59; i <= 62; ++i)
        keepAlive[i] = 0xFF;
    keepAlive[63] = 0x04;
    keepAlive[64] = 0x8B;
    EXPECT_EQ(f.last(), keepAlive);
    EXPECT_EQ(f.written().size(), 3u);
    // The update report is unchanged by the keep-alive, and the next keep-alive counts from it.
    EXPECT_EQ(f.light.report[1], 0x10);
    f.light.update({ringing, available, 0, 1, 1, false});
    EXPECT_FALSE(f.light.keepAlive(20999));
    EXPECT_TRUE(f.light.keepAlive(21000));
    EXPECT_EQ(f.last(), keepAlive);
    EXPECT_EQ(f.light.lastWriteTick, 21000u);
}

TEST(Busylight, WriteFailuresArePrintedAndReported) {
    Fixture f;
    ASSERT_NE(f.light.device, nullptr);
    f.node()->writeLimit = 10;
    EXPECT_EQ(f.light.setColor(1, 2, 3), -2);
    f.node()->writeLimit = -1;
    f.node()->writeError = EIO;
    {
        kvlt::CoutCapture capture;
        EXPECT_EQ(f.light.setColor(1, 2, 3), EIO);
        f.light.lastWriteTick = 0;
        EXPECT_TRUE(f.light.keepAlive(10000));  // due, even though the write fails
        EXPECT_EQ(capture.text(), "BL Write error 5\nBL Write error 5\n");
    }
    f.node()->writeError = 0;
    // A closed light is written no more.
    f.light.device->close();
    const std::size_t before = f.written().size();
    kvlt::CoutCapture capture;
    EXPECT_EQ(f.light.setColor(1, 2, 3), EBADF);
    EXPECT_EQ(f.written().size(), before);
}

}  // namespace
