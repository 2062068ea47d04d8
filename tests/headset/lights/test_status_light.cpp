#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeHidTransport.h"
#include "headset/hid/Descriptors.h"
#include "headset/hid/SysfsTree.h"
#include "integrations/headset/CHidAPI.h"
#include "integrations/headset/CHidManager.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/Poll.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The light's 16-byte report: id 6, mode, blue, green, red, enable.
Bytes led(std::uint8_t mode, std::uint8_t red, std::uint8_t green, std::uint8_t blue,
          std::uint8_t enable = 1) {
    Bytes report(16, 0);
    report[0] = 6;
    report[1] = mode;
    report[2] = blue;
    report[3] = green;
    report[4] = red;
    report[5] = enable;
    return report;
}

constexpr std::uint8_t kBlink = 1;
constexpr std::uint8_t kRed = 0x40;
constexpr std::uint8_t kGreen = 0x20;
constexpr std::uint8_t kOther = 0x10;

// A protocol-16 headset of vendor 0x3015 with its status light.
struct Fixture {
    kvlt::PlatformDir dir;
    kvlt::hid::SysfsTree tree{dir.path};
    kvlt::FakeHidTransport transport;
    std::unique_ptr<hi::CHidManager> manager;
    hi::CHidAPI* device = nullptr;

    Fixture() {
        transport.sysfsRoot = dir.path;
        tree.addUsb("hidraw5", 1, 0x3015, 0x0020, 3, kvlt::hid::kTelephonyHeadset,
                    {"Pelkin", "Tavrin", "PK1", "0100"});
        manager = std::make_unique<hi::CHidManager>(transport);
        manager->RefreshHidDevices();
        const auto all = manager->snapshot();
        if (!all.empty())
            device = all.front();
    }
    std::shared_ptr<kvlt::FakeHidNodeState> node() { return transport.state(dir / "dev/hidraw5"); }
    std::vector<Bytes> written() {
        auto state = node();
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->written;
    }
    // Waits (up to 10 s) until at least count reports were written; all of them.
    std::vector<Bytes> waitFor(std::size_t count) {
        kvlt::eventually([&] { return written().size() >= count; }, 10000);
        return written();
    }
};

TEST(StatusLight, StepsPerCallStateAndPresence) {
    struct Case {
        const char* what;
        int presence, callState;
        bool missed;
        std::vector<Bytes> first;  // the first reports, in order
        bool steadyOnly;           // nothing more follows
    };
    const Bytes red = led(kBlink, 255, 0, 0);
    const Bytes dark = led(kBlink, 0, 0, 0);
    const std::vector<Case> cases = {
        {"available", 1, 0, false, {led(kGreen, 0, 255, 0)}, true},
        {"away", 2, 0, false, {led(kOther, 255, 255, 0)}, true},
        {"do not disturb", 3, 0, false, {led(kOther, 255, 0, 255)}, true},
        {"unavailable", 0, 0, false, {led(kOther, 0, 0, 0)}, true},
        {"talking", 1, 2, false, {led(kRed, 255, 0, 0)}, true},
        {"rt", 2, 3, true, {led(kRed, 255, 0, 0)}, true},
        {"ringing", 1, 1, false, {red, dark, red, dark}, false},
        {"on hold, away",
         2,
         4,
         false,
         {red, led(kBlink, 255, 255, 0), red, led(kBlink, 255, 255, 0), red},
         false},
        {"missed calls, do not disturb",
         3,
         0,
         true,
         {led(kBlink, 255, 0, 255), led(kBlink, 255, 0, 255)},
         false},
    };
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_NE(f.device, nullptr);
        f.device->setLedStatus(static_cast<hi::Presence>(c.presence),
                               static_cast<hi::CallState>(c.callState), c.missed);
        auto got = f.waitFor(c.first.size());
        ASSERT_GE(got.size(), c.first.size()) << c.what;
        got.resize(c.first.size());
        EXPECT_EQ(got, c.first) << c.what;
        if (c.steadyOnly) {
            // A steady step is sent once, not at every pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            EXPECT_EQ(f.written().size(), 1u) << c.what;
        }
        f.device->destroy();
        // Destroying switches the light off.
        EXPECT_EQ(f.written().back(), led(0, 0, 0, 0, 0)) << c.what;
    }
}

TEST(StatusLight, BadValuesAreLoggedAndABadCallStateKeepsTheList) {
    Fixture f;
    ASSERT_NE(f.device, nullptr);
    kvlt::CoutCapture capture;
    f.device->setLedStatus(static_cast<hi::Presence>(7), hi::CallState::Idle, false);
    auto got = f.waitFor(1);
    EXPECT_EQ(got.front(), led(kOther, 0, 0, 0));
    f.device->setLedStatus(hi::Presence::Available, static_cast<hi::CallState>(9), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(f.written().size(), 1u);  // the steady step stays, and is not sent again
    const std::string text = capture.text();
    EXPECT_NE(text.find("create thread for led manipulations"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad user status: 7"), std::string::npos) << text;
    EXPECT_NE(text.find("Bad call status: 9"), std::string::npos) << text;
    // An unknown call state with missed calls shows the missed-call blink.
    f.device->setLedStatus(hi::Presence::Available, static_cast<hi::CallState>(9), true);
    got = f.waitFor(2);
    EXPECT_EQ(got[1], led(kBlink, 0, 255, 0));
}

TEST(StatusLight, TwoUpdatesInARowPlayOnlyTheSecondFromItsFirstStep) {
    Fixture f;
    ASSERT_NE(f.device, nullptr);
    f.device->setLedStatus(hi::Presence::Available, hi::CallState::Idle, false);
    f.waitFor(1);
    // Missed calls in do not disturb (magenta), then at once on hold while away: red, yellow,
    // red, yellow.
    f.device->setLedStatus(hi::Presence::DoNotDisturb, hi::CallState::Idle, true);
    f.device->setLedStatus(hi::Presence::Away, hi::CallState::OnHold, false);
    const Bytes red = led(kBlink, 255, 0, 0);
    const Bytes yellow = led(kBlink, 255, 255, 0);
    const Bytes magenta = led(kBlink, 255, 0, 255);
    const auto got = f.waitFor(7);
    // After the steady green, at most the first list's opening step got through before the
    // second list replaced it; the second then plays from its start.
    std::size_t start = 1;
    while (start < got.size() && got[start] == magenta)
        ++start;
    EXPECT_LE(start, 2u);
    const std::vector<Bytes> cycle = {red, yellow, red, yellow};
    ASSERT_GE(got.size(), start + 5);
    for (std::size_t i = start; i < start + 5; ++i)
        EXPECT_EQ(got[i], cycle[(i - start) % 4]) << i;
}

TEST(StatusLight, CloseDuringAWriteLeavesNoWriteAfterIt) {
    Fixture f;
    ASSERT_NE(f.device, nullptr);
    auto state = f.node();
    std::mutex gateMutex;
    std::condition_variable gate;
    bool entered = false, released = false;
    state->onWrite = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        entered = true;
        gate.notify_all();
        gate.wait_for(lock, std::chrono::milliseconds(kvlt::scaledMs(5000)),
                      [&] { return released; });
    };
    f.device->setLedStatus(hi::Presence::Available, hi::CallState::Ringing,
                           false);  // blinking: written again and again
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::milliseconds(kvlt::scaledMs(5000)),
                                  [&] { return entered; }));
    }
    std::thread closer([&] { f.device->close(); });
    // Let the close reach the device while the write is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        released = true;
    }
    gate.notify_all();
    closer.join();
    const std::size_t afterClose = f.written().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        EXPECT_EQ(state->closedWhileWriting, 0);
        EXPECT_EQ(state->written.size(), afterClose);
    }
    // Closed, the device takes no status; reopened, a new status wakes the paused thread.
    state->onWrite = nullptr;
    f.device->setLedStatus(hi::Presence::Available, hi::CallState::Idle, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(f.written().size(), afterClose);
    ASSERT_TRUE(f.device->open(false));
    f.device->setLedStatus(hi::Presence::Available, hi::CallState::Idle, false);
    const auto got = f.waitFor(afterClose + 1);
    EXPECT_EQ(got[afterClose], led(kGreen, 0, 255, 0));
}

TEST(StatusLight, MuteReport) {
    Fixture f;
    ASSERT_NE(f.device, nullptr);
    kvlt::CoutCapture capture;
    EXPECT_TRUE(f.device->sendMuteReport(true));
    EXPECT_TRUE(f.device->sendMuteReport(false));
    Bytes muted(16, 0), unmuted(16, 0);
    muted[0] = unmuted[0] = 3;
    muted[1] = 1;
    EXPECT_EQ(f.written(), (std::vector<Bytes>{muted, unmuted}));
    f.node()->writeError = EIO;
    EXPECT_FALSE(f.device->sendMuteReport(true));
    EXPECT_NE(capture.text().find("is mute: true"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("Failure write data!!!"), std::string::npos) << capture.text();
}

}  // namespace
