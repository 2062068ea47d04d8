// Global hotkeys against a private Xvfb, driven by xdotool. Every test runs in its own process
// (the hotkey thread and its X connection are per process).

// gtest comes before Xlib, whose macros (None, Bool) clash with its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <stdlib.h>

#include <atomic>
#include <string>
#include <vector>

#include "ext/hotkey/Hotkey.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

namespace {

void countCall(const std::int32_t* keys, void* context) {
    if (keys)
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

struct Keys {
    std::vector<std::int32_t> list;
    Keys(std::initializer_list<std::int32_t> keys) : list(keys) { list.push_back(0); }
    const std::int32_t* data() const { return list.data(); }
};

class HotkeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(0);
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        // The barrier: a hotkey whose callback shows that every earlier key event was handled.
        ASSERT_EQ(ext_sethotkey(barrierKeys.data(), countCall, &barrier), 0);
        pressBarrier();
    }

    void press(const std::string& combination) {
        ASSERT_EQ(kvlt::run({"xdotool", "key", combination}), 0) << combination;
    }
    // Presses F12 and waits for its callback, so that the events before it have been handled.
    void pressBarrier() {
        const int before = barrier.load();
        ASSERT_TRUE(kvlt::eventually([&] {
            if (barrier.load() > before)
                return true;
            kvlt::run({"xdotool", "key", "F12"});
            return kvlt::eventually([&] { return barrier.load() > before; }, 500);
        })) << "the hotkey thread never saw the barrier key";
    }

    kvlt::XvfbServer xvfb;
    Keys barrierKeys{XK_F12};
    std::atomic<int> barrier{0};
};

TEST_F(HotkeyTest, CombinationTriggersOnceAlsoWithNumLockAndCapsLock) {
    std::atomic<int> calls{0};
    const Keys keys{XK_Control_L, XK_Alt_L, XK_A};
    ASSERT_EQ(ext_sethotkey(keys.data(), countCall, &calls), 0);
    pressBarrier();

    press("ctrl+alt+a");
    pressBarrier();
    EXPECT_EQ(calls.load(), 1);

    press("Num_Lock");
    press("ctrl+alt+a");
    pressBarrier();
    EXPECT_EQ(calls.load(), 2) << "with NumLock on";

    press("Caps_Lock");
    press("ctrl+alt+a");
    pressBarrier();
    EXPECT_EQ(calls.load(), 3) << "with NumLock and CapsLock on";

    // Other modifiers or the bare key are other combinations.
    press("ctrl+a");
    press("ctrl+alt+shift+a");
    pressBarrier();
    EXPECT_EQ(calls.load(), 3);
}

TEST_F(HotkeyTest, HeldKeyTriggersOnce) {
    std::atomic<int> calls{0};
    const Keys keys{XK_Control_L, XK_F5};
    ASSERT_EQ(ext_sethotkey(keys.data(), countCall, &calls), 0);
    pressBarrier();
    // Held well past the auto-repeat delay.
    ASSERT_EQ(kvlt::run({"xdotool", "keydown", "ctrl+F5", "sleep", "1.5", "keyup", "ctrl+F5"}), 0);
    pressBarrier();
    EXPECT_EQ(calls.load(), 1);
    press("ctrl+F5");
    pressBarrier();
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(HotkeyTest, ClearedAndClearedAllHotkeysNoLongerTrigger) {
    std::atomic<int> first{0}, second{0};
    const Keys a{XK_Shift_L, XK_F7};
    const Keys b{XK_F8};
    ASSERT_EQ(ext_sethotkey(a.data(), countCall, &first), 0);
    ASSERT_EQ(ext_sethotkey(b.data(), countCall, &second), 0);
    pressBarrier();
    ASSERT_EQ(ext_clearhotkey(a.data()), 0);
    press("shift+F7");
    press("F8");
    pressBarrier();
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);

    // Clear-all unregisters but keeps the actions: setting one again is refused.
    ext_clearallhotkeys();
    press("F8");
    kvlt::run({"xdotool", "key", "F12"});
    kvl::sleepMs(300);
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(ext_sethotkey(b.data(), countCall, &second), -1);
}

TEST_F(HotkeyTest, KeyHeldByAnotherProgramIsLoggedAndOthersStillWork) {
    Display* other = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(other, nullptr);
    const KeyCode b = XKeysymToKeycode(other, XK_B);
    XGrabKey(other, b, ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    kvlt::CoutCapture capture;
    std::atomic<int> taken{0}, free{0};
    const Keys takenKeys{XK_Control_L, XK_Alt_L, XK_B};
    const Keys freeKeys{XK_Control_L, XK_Alt_L, XK_C};
    EXPECT_EQ(ext_sethotkey(takenKeys.data(), countCall, &taken), 0);
    EXPECT_EQ(ext_sethotkey(freeKeys.data(), countCall, &free), 0);
    press("ctrl+alt+c");
    pressBarrier();
    EXPECT_EQ(free.load(), 1);
    EXPECT_EQ(taken.load(), 0);
    EXPECT_NE(capture.text().find("RegisterHotKey() failed with error 10 (BadAccess"),
              std::string::npos)
        << capture.text();

    // The same combination in another order is a second action that the system refuses.
    const Keys reordered{XK_Alt_L, XK_Control_L, XK_C};
    EXPECT_EQ(ext_sethotkey(reordered.data(), countCall, &free), 0);
    pressBarrier();
    EXPECT_NE(capture.text().find("the combination is registered by hotkey"), std::string::npos);
    XCloseDisplay(other);
}

TEST_F(HotkeyTest, ServerGoingAwayKeepsTheProcessRunning) {
    kvlt::CoutCapture capture;
    xvfb.kill();
    // The hotkey thread notices on its next look at the connection.
    std::atomic<int> calls{0};
    const Keys keys{XK_F9};
    EXPECT_EQ(ext_sethotkey(keys.data(), countCall, &calls), 0);
    EXPECT_TRUE(kvlt::eventually([&] {
        return capture.text().find("global hotkeys are unavailable") != std::string::npos;
    }));
    EXPECT_EQ(ext_clearhotkey(keys.data()), 0);
}

struct RuleCase {
    std::vector<std::int32_t> keys;
    int result;
    const char* log;  // a log line the call must write, or nullptr
};

TEST(HotkeyRules, ValidationWithoutADisplay) {
    kvl::setLogLevel(0);
    ::unsetenv("DISPLAY");
    kvlt::CoutCapture capture;
    const RuleCase cases[] = {
        {{XK_A}, 0, nullptr},
        {{XK_Control_L, XK_Alt_L, XK_A}, 0, "sending WM_UPDATE_HOTKEY (2, 65)"},
        {{XK_Control_L}, 0, nullptr},
        {{XK_Shift_L, XK_Shift_R, XK_A}, -1, "duplicate SHIFT key"},
        {{XK_Control_L, XK_Control_R}, -1, "duplicate CTRL key"},
        {{XK_A, XK_B}, -1, "invalid modifier key 0x41"},
        {{XK_Super_L, XK_A}, -1, "invalid modifier key 0x5b"},
        {{XK_Caps_Lock, XK_A}, -1, "invalid modifier key 0x0"},
        {{XK_Alt_L, XK_Caps_Lock}, 0, nullptr},
        {{XK_A}, -1, nullptr},  // set already
        {{}, -1, nullptr},
    };
    for (const RuleCase& c : cases) {
        std::vector<std::int32_t> keys = c.keys;
        keys.push_back(0);
        EXPECT_EQ(ext_sethotkey(keys.data(), nullptr, nullptr), c.result) << keys[0];
        if (c.log) {
            EXPECT_NE(capture.text().find(c.log), std::string::npos) << c.log;
        }
    }
    EXPECT_EQ(ext_sethotkey(nullptr, nullptr, nullptr), -1);

    const std::vector<ExtHotkeyAction> actions = ext_hotkeyactions();
    ASSERT_EQ(actions.size(), 4u);
    for (std::size_t i = 0; i < actions.size(); ++i)
        EXPECT_EQ(actions[i].id, static_cast<std::int32_t>(i + 1));

    const Keys a{XK_A};
    EXPECT_EQ(ext_clearhotkey(a.data()), 0);
    EXPECT_EQ(ext_clearhotkey(a.data()), -1);
    EXPECT_EQ(ext_clearhotkey(nullptr), -1);
    const std::int32_t empty[] = {0};
    EXPECT_EQ(ext_clearhotkey(empty), -1);
    EXPECT_EQ(ext_sethotkey(a.data(), nullptr, nullptr), 0);
    EXPECT_EQ(ext_hotkeyactions().back().id, 5) << "ids are never reused";

    EXPECT_TRUE(kvlt::eventually([&] {
        return capture.text().find("couldn't open X display '(unset)'") != std::string::npos &&
               capture.text().find("RegisterHotKey() failed with error no X display") !=
                   std::string::npos;
    }));
}

TEST(HotkeyRules, KeysymTable) {
    EXPECT_EQ(ext_keysymtovk(XK_Shift_L), 0xA0);
    EXPECT_EQ(ext_keysymtovk(XK_Alt_R), 0xA5);
    EXPECT_EQ(ext_keysymtovk(XK_Down), 0x28);
    EXPECT_EQ(ext_keysymtovk(XK_KP_Down), 0x28);
    EXPECT_EQ(ext_keysymtovk(XK_KP_F4), 0x73);
    EXPECT_EQ(ext_keysymtovk(XK_F24), 0x87);
    EXPECT_EQ(ext_keysymtovk(XK_KP_9), 0x69);
    EXPECT_EQ(ext_keysymtovk(XK_KP_Divide), 0x6F);
    EXPECT_EQ(ext_keysymtovk(XK_Super_R), 0x5C);
    EXPECT_EQ(ext_keysymtovk(XK_period), 0xBE);
    EXPECT_EQ(ext_keysymtovk(XK_backslash), 0xDC);
    EXPECT_EQ(ext_keysymtovk(XK_Z), 0x5A);
    EXPECT_EQ(ext_keysymtovk(XK_z), 0);
    EXPECT_EQ(ext_keysymtovk(XK_Num_Lock), 0);
}

}  // namespace
