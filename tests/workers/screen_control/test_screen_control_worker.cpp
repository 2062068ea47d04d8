// The screen control worker on a private Xvfb with openbox: the key and error tables, then starts
// answered by scripted users, pointer, buttons, wheel and keys as xev receives them (xdotool for
// the pointer position, xmodmap for the keyboard mapping, setxkbmap for another layout), release
// of what is held, and the window target brought to the front.

#include <X11/keysym.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/ScriptedAppGui.h"
#include "gui/Gui.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"
#include "workers/screen_control/ControlDesktop.h"
#include "workers/screencontrol/ScreenControlWorker.h"

namespace {

using json = nlohmann::json;
using kvl::ScreenControlWorker;
using Strings = std::vector<std::string>;

constexpr const char* kOrigin = "https://zelvio.tavrin.example";

// --- tables ---------------------------------------------------------------------------------

TEST(ScreenControlKeys, ActionsGiveTheKeysymsOfBothTables) {
    struct Case {
        json action;
        std::int32_t keysym;
    };
    const std::vector<Case> cases = {
        {{{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "A"}, {"modifiers", {"shift"}}}, 0x41},
        {{{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "A"}, {"modifiers", {"ctrl"}}}, 0x61},
        {{{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "a"}}, 0x61},
        {{{"code", "Numpad5"}, {"key", "5"}, {"modifiers", {"ctrl"}}}, 0x35},
        {{{"code", "BrowserBack"}, {"key", "x"}}, -1},
        {{{"code", "F13"}}, 0xFFCA},
        {{{"code", "F24"}}, 0xFFD5},
        {{{"code", "BrowserRefresh"}}, 0xFFC2},
        {{{"code", "PrintScreen"}}, 0xFD1D},
        {{{"code", "ShiftRight"}}, 0xFFE2},
        {{{"code", "MetaLeft"}}, 0xFFE7},
        {{{"code", "Numpad7"}, {"key", "Home"}, {"modifiers", {"alt"}}}, 0xFF50},
        {{{"code", "NumpadDecimal"}, {"keyEvent", "Clear"}}, 0},
        {{{"code", "KeyZ"}, {"keyEvent", "\xD0\xB6"}}, 0x436},            // ж
        {{{"code", "KeyQ"}, {"keyEvent", "\xF0\x9F\x98\x80"}}, 0x1F600},  // an emoji
        {{{"code", "Quote"}, {"keyEvent", ""}}, 0},
        {{{"code", "keya"}, {"keyEvent", "q"}}, 0x71},  // codes are case-sensitive
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScreenControlWorker::keysymOfAction(c.action), c.keysym) << c.action;
}

TEST(ScreenControlKeys, ErrorTable) {
    const std::vector<std::pair<std::int32_t, Strings>> rows = {
        {0, {"ok", "OK"}},
        {30001, {"missed_device_id", "Missed deviceId field"}},
        {30002, {"wrong_device_id", "Wrong deviceId format"}},
        {30003, {"unsupported_source", "Unsupported source type"}},
        {30004, {"unknown_source", "Unknown source type"}},
        {30005, {"wrong_application_id", "Wrong application id"}},
        {30006, {"wrong_display_id", "Wrong display id"}},
        {30007, {"control_refused", "Control refused by the user"}},
        {42, {"unknwn_error", "Unknwn Error"}},
    };
    for (const auto& [code, texts] : rows) {
        const ScreenControlWorker::ErrorText e = ScreenControlWorker::errorOf(code);
        EXPECT_EQ((Strings{e.reason, e.description}), texts) << code;
    }
}

TEST(DesktopInputKeys, SpecialKeysAndCharacters) {
    struct Special {
        std::uint32_t keysym, send;
        ss::KeyModifier modifier;
    };
    using M = ss::KeyModifier;
    for (const Special& s : std::vector<Special>{{XK_Shift_R, XK_Shift_R, M::Shift},
                                                 {XK_Control_L, XK_Control_L, M::Ctrl},
                                                 {XK_Alt_R, XK_Alt_R, M::Alt},
                                                 {XK_Delete, XK_Delete, M::Delete},
                                                 {XK_KP_Delete, XK_KP_Delete, M::Delete},
                                                 {XK_KP_Space, XK_space, M::Plain},
                                                 {XK_KP_F3, XK_F3, M::Plain},
                                                 {XK_KP_Equal, XK_equal, M::Plain},
                                                 {XK_KP_Begin, XK_KP_Begin, M::Plain},
                                                 {XK_F24, XK_F24, M::Plain},
                                                 {XK_Super_R, XK_Super_R, M::Windows},
                                                 {XK_Menu, XK_Menu, M::Plain}}) {
        ss::SpecialKey key;
        ASSERT_TRUE(ss::specialKeyOf(s.keysym, key)) << std::hex << s.keysym;
        EXPECT_EQ(key.send, s.send) << std::hex << s.keysym;
        EXPECT_EQ(key.modifier, s.modifier) << std::hex << s.keysym;
    }
    ss::SpecialKey none;
    for (std::uint32_t keysym : {0x41u, 0xFFE7u /* Meta_L */, 0xFF14u /* Scroll_Lock */})
        EXPECT_FALSE(ss::specialKeyOf(keysym, none)) << std::hex << keysym;

    struct Char {
        std::uint32_t keysym;
        bool controlOnly;
        std::uint32_t character;
    };
    for (const Char& c : std::vector<Char>{{0x41, false, 0x41},
                                           {0xFC, false, 0xFC},
                                           {0x1000436, false, 0x436},
                                           {0x6D6, false, 0x436},  // Cyrillic_zhe
                                           {0x20AC, false, 0x20AC},
                                           {0x6D6, true, 0x6D6},
                                           {0x1000041, false, 0x41},
                                           {0x1F, false, 0}}) {
        EXPECT_EQ(ss::characterOfKeysym(c.keysym, c.controlOnly), c.character)
            << std::hex << c.keysym;
    }
}

// --- on the X server ------------------------------------------------------------------------

using Peer = kvlt::OutputPeer;
using kvlt::trim;
using kvlt::Xev;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new kvlt::ControlDesktop);

class ControlWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        facade =
            std::make_unique<gui::Gui>(kvlt::ScriptedAppGui::factory(script), nullptr, nullptr);
        guiThread = std::thread([this] { facade->run(0, nullptr); });
        worker = std::make_unique<ScreenControlWorker>(
            *facade, [this](kvl::UsageEvent event, const json&) {
                std::lock_guard<std::mutex> lock(usageMutex);
                usage.push_back(event);
            });
        identity.connectionId = "wss:7";
        identity.origin = kOrigin;
        identity.name = "zelvio";
    }
    void TearDown() override {
        worker.reset();
        facade->closeApp();
        guiThread.join();
        facade.reset();
    }

    void send(const json& msgdata, const std::string& id = "") {
        json message = {{"message", "M_SCREEN_CONTROL"},
                        {"msgdata", msgdata},
                        {"source", identity.connectionId}};
        if (!id.empty())
            message["id"] = id;
        EXPECT_TRUE(worker->onMessage(rpc::Message(message), identity));
    }
    void mouse(double x, double y) {
        EXPECT_TRUE(worker->onMessage(
            rpc::Message(json{
                {"message", "M_MOUSE"}, {"x", x}, {"y", y}, {"source", identity.connectionId}}),
            identity));
    }
    void action(const json& data) { send({{"command", "action"}, {"controlData", data}}); }
    void key(const std::string& type, const json& fields) {
        json data = fields;
        data["type"] = type;
        action(data);
    }
    // Presses and releases a key.
    void tap(const json& fields) {
        key("keydown", fields);
        key("keyup", fields);
    }
    // The reply to the request id, once it came.
    json reply(const std::string& id) {
        json found;
        kvlt::eventually([&] {
            while (worker->hasMessages())
                sent.push_back(worker->takeMessage().value());
            for (const json& m : sent)
                if (m.value("id", "") == id)
                    found = m;
            return !found.is_null();
        });
        return found;
    }
    json start(const std::string& deviceId, const std::string& id = "s1") {
        send({{"command", "start"}, {"displayParams", {{"deviceId", deviceId}}}}, id);
        return reply(id)["msgdata"];
    }
    // Waits until the queue has been worked off (a start answered after everything before it).
    void settle() {
        static int n = 0;
        const std::string id = "settle" + std::to_string(++n);
        send({{"command", "start"}, {"displayParams", {{"deviceId", "tab:0:0"}}}}, id);
        reply(id);
    }
    static std::string screenId() {
        const std::vector<kvl::SourceInfo> displays = kvl::desktopDisplays();
        return displays.empty() ? "" : std::to_string(displays[0].id);
    }
    static std::string pointer() {
        return trim(kvlt::commandOutput("xdotool getmouselocation | cut -d' ' -f1,2"));
    }

    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    std::unique_ptr<gui::Gui> facade;
    std::thread guiThread;
    std::unique_ptr<ScreenControlWorker> worker;
    kvl::AppIdentity identity;
    std::vector<json> sent;
    std::mutex usageMutex;
    std::vector<kvl::UsageEvent> usage;
};

const json kStarted = {{"type", "control"}, {"status", "started"}};

// The events sorted, without the states of key events (the window manager replays a click after
// its own look at it, so button and key events may come in either order).
Strings unordered(Strings events) {
    for (std::string& e : events)
        if (e.rfind("Key", 0) == 0)
            e = e.substr(0, e.rfind(' '));
    std::sort(events.begin(), events.end());
    return events;
}

// Waits until the window is among the windows offered for control.
bool listed(const std::string& window) {
    return kvlt::eventually(
        [&] {
            for (const kvl::SourceInfo& w : kvl::desktopWindows())
                if (std::to_string(w.id) == window)
                    return true;
            return false;
        },
        10000);
}

TEST_F(ControlWorker, PointerButtonsAndWheelAfterAllow) {
    script->controlAnswers[kOrigin] = gui::ControlAnswer::Allow;
    Xev xev;
    EXPECT_EQ(start("screen:" + screenId() + ":0"), kStarted);
    EXPECT_EQ(script->count(std::string("control ") + kOrigin), 1u);
    {
        std::lock_guard<std::mutex> lock(usageMutex);
        EXPECT_EQ(usage, std::vector<kvl::UsageEvent>{kvl::UsageEvent::ScreenControlConnected});
    }

    mouse(0.2, 0.2);
    mouse(0.5, 0.5);  // only the newest move of a burst is applied
    EXPECT_TRUE(kvlt::eventually([] { return pointer() == "x:960 y:540"; }, 5000)) << pointer();
    mouse(1.0, 1.0);
    EXPECT_TRUE(kvlt::eventually([] { return pointer() == "x:1919 y:1079"; }, 5000)) << pointer();
    mouse(0.5, 0.5);
    for (int button : {1, 2, 3, 4}) {
        action({{"type", "mousedown"}, {"button", button}});
        action({{"type", "mouseup"}, {"button", button}});
    }
    action({{"type", "mousescroll"}, {"x", 0}, {"y", -120}});
    action({{"type", "mousescroll"}, {"x", 0}, {"y", 120}});
    // Half notches add up to one click.
    action({{"type", "mousescroll"}, {"x", 0}, {"y", 60}});
    action({{"type", "mousescroll"}, {"x", 0}, {"y", 60}});
    EXPECT_EQ(xev.await(12),
              (Strings{"ButtonPress 1", "ButtonRelease 1", "ButtonPress 2", "ButtonRelease 2",
                       "ButtonPress 3", "ButtonRelease 3", "ButtonPress 4", "ButtonRelease 4",
                       "ButtonPress 5", "ButtonRelease 5", "ButtonPress 5", "ButtonRelease 5"}));
    EXPECT_EQ(pointer(), "x:960 y:540");
    // Another connection, which was never asked about, does not steer.
    kvl::AppIdentity other = identity;
    other.connectionId = "wss:9";
    other.origin = "https://other.tavrin.example";
    worker->onMessage(rpc::Message(json{{"message", "M_MOUSE"}, {"x", 0.1}, {"y", 0.1}}), other);
    worker->onMessage(
        rpc::Message(json{
            {"message", "M_SCREEN_CONTROL"},
            {"msgdata",
             {{"command", "action"}, {"controlData", {{"type", "mousedown"}, {"button", 1}}}}}}),
        other);
    // Not even after a start of its own that the user refused.
    worker->onMessage(
        rpc::Message(json{{"message", "M_SCREEN_CONTROL"},
                          {"id", "o1"},
                          {"source", "wss:9"},
                          {"msgdata",
                           {{"command", "start"},
                            {"displayParams", {{"deviceId", "screen:" + screenId() + ":0"}}}}}}),
        other);
    EXPECT_EQ(reply("o1")["msgdata"]["code"], 30007);
    worker->onMessage(rpc::Message(json{{"message", "M_MOUSE"}, {"x", 0.1}, {"y", 0.1}}), other);
    settle();
    EXPECT_EQ(pointer(), "x:960 y:540");
    EXPECT_EQ(xev.events().size(), 12u);
    // Its close leaves control in place.
    worker->onAppDisconnected("wss:9", "zelvio");
    mouse(0.25, 0.25);
    EXPECT_TRUE(kvlt::eventually([] { return pointer() == "x:480 y:270"; }, 5000)) << pointer();
    // A second allowed start asks no more.
    EXPECT_EQ(start("screen:" + screenId() + ":0", "s2"), kStarted);
    EXPECT_EQ(script->count(std::string("control ") + kOrigin), 1u);
}

TEST_F(ControlWorker, KeysThroughTheLayout) {
    script->controlAnswers[kOrigin] = gui::ControlAnswer::AllowOnce;
    Xev xev;
    const std::string mapping = kvlt::commandOutput("xmodmap -pke");
    ASSERT_EQ(start("screen:" + screenId() + ":0"), kStarted);
    tap({{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "A"}, {"modifiers", {"shift"}}});
    key("keydown", {{"code", "ControlLeft"}, {"key", "Control"}, {"modifiers", {"ctrl"}}});
    tap({{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "A"}, {"modifiers", {"ctrl"}}});
    key("keyup", {{"code", "ControlLeft"}, {"key", "Control"}});
    tap({{"code", "F13"}, {"key", "F13"}});
    tap({{"code", "BrowserRefresh"}, {"key", "BrowserRefresh"}});
    tap({{"code", "BrowserBack"}, {"key", "BrowserBack"}});
    tap({{"code", "MetaLeft"}, {"key", "Meta"}});
    // With CapsLock on, 'A' is the key alone and 'a' the key with Shift.
    tap({{"code", "CapsLock"}, {"key", "CapsLock"}});
    tap({{"code", "KeyA"}, {"key", "A"}, {"keyEvent", "A"}});
    tap({{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "a"}, {"modifiers", {"shift"}}});
    tap({{"code", "CapsLock"}, {"key", "CapsLock"}});
    EXPECT_EQ(xev.awaitPresses(9), (Strings{"A 0x1", "a 0x4", "F13 0x0", "F5 0x0", "Meta_L 0x0",
                                            "Caps_Lock 0x0", "A 0x2", "a 0x3", "Caps_Lock 0x2"}));

    // A character the layout lacks goes to a spare keycode, which is unbound again; with Ctrl
    // down it is dropped.
    xev.clear();
    tap({{"code", "KeyZ"}, {"key", "\xD0\xB6"}, {"keyEvent", "\xD0\xB6"}});
    key("keydown", {{"code", "ControlLeft"}, {"key", "Control"}, {"modifiers", {"ctrl"}}});
    tap({{"code", "KeyZ"}, {"key", "\xD0\xB6"}, {"modifiers", {"ctrl"}}});
    key("keyup", {{"code", "ControlLeft"}, {"key", "Control"}});
    tap({{"code", "KeyB"}, {"key", "b"}, {"keyEvent", "b"}});
    EXPECT_EQ(xev.awaitPresses(2), (Strings{"Cyrillic_zhe 0x0", "b 0x0"}));
    std::string now;
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            now = kvlt::commandOutput("xmodmap -pke");
            return now == mapping;
        },
        5000))
        << now;

    // The German layout: ü on its own key, @ with the third-level shift.
    ASSERT_EQ(kvlt::run({"setxkbmap", "de"}), 0);
    kvl::sleepMs(200);
    xev.clear();
    tap({{"code", "BracketLeft"}, {"key", "\xC3\xBC"}, {"keyEvent", "\xC3\xBC"}});
    tap({{"code", "KeyQ"}, {"key", "@"}, {"keyEvent", "@"}});
    EXPECT_EQ(xev.awaitPresses(2), (Strings{"udiaeresis 0x0", "at 0x80"}));
    ASSERT_EQ(kvlt::run({"setxkbmap", "us"}), 0);
    kvl::sleepMs(200);

    // Ctrl+Alt+Delete and Ctrl+Alt+BackSpace never arrive, Ctrl+Alt+T does.
    xev.clear();
    key("keydown", {{"code", "ControlLeft"}, {"key", "Control"}, {"modifiers", {"ctrl"}}});
    key("keydown", {{"code", "AltLeft"}, {"key", "Alt"}, {"modifiers", {"ctrl", "alt"}}});
    tap({{"code", "Delete"}, {"key", "Delete"}, {"modifiers", {"ctrl", "alt"}}});
    tap({{"code", "Backspace"}, {"key", "Backspace"}, {"modifiers", {"ctrl", "alt"}}});
    tap({{"code", "F1"}, {"key", "F1"}, {"modifiers", {"ctrl", "alt"}}});
    tap({{"code", "KeyT"}, {"key", "t"}, {"keyEvent", "T"}, {"modifiers", {"ctrl", "alt"}}});
    key("keyup", {{"code", "AltLeft"}, {"key", "Alt"}});
    key("keyup", {{"code", "ControlLeft"}, {"key", "Control"}});
    EXPECT_EQ(xev.awaitPresses(1), (Strings{"t 0xc"}));

    // Ctrl+Shift+Escape.
    xev.clear();
    action({{"type", "showtaskmanager"}});
    EXPECT_EQ(xev.await(6), (Strings{"KeyPress Control_L 0x0", "KeyPress Shift_L 0x4",
                                     "KeyPress Escape 0x5", "KeyRelease Escape 0x5",
                                     "KeyRelease Shift_L 0x5", "KeyRelease Control_L 0x4"}));

    // Allow once: the next start asks again (and is refused).
    script->controlAnswers.erase(kOrigin);
    EXPECT_EQ(start("screen:" + screenId() + ":0", "s2")["reason"], "control_refused");
    EXPECT_EQ(script->count(std::string("control ") + kOrigin), 2u);
}

TEST_F(ControlWorker, HeldInputIsReleasedOnCloseAndOnANewTarget) {
    script->controlAnswers[kOrigin] = gui::ControlAnswer::Allow;
    Xev xev;
    ASSERT_EQ(start("screen:" + screenId() + ":0"), kStarted);
    mouse(0.25, 0.25);
    action({{"type", "mousedown"}, {"button", 1}});
    key("keydown", {{"code", "ShiftLeft"}, {"key", "Shift"}, {"modifiers", {"shift"}}});
    // A start on another target lets go first.
    ASSERT_TRUE(listed(xev.window));
    EXPECT_EQ(start("window:" + xev.window + ":0", "s2"), kStarted);
    EXPECT_EQ(unordered(xev.await(4)), (Strings{"ButtonPress 1", "ButtonRelease 1",
                                                "KeyPress Shift_L", "KeyRelease Shift_L"}));

    xev.clear();
    mouse(0.5, 0.5);
    action({{"type", "mousedown"}, {"button", 3}});
    key("keydown", {{"code", "ShiftRight"}, {"key", "Shift"}, {"modifiers", {"shift"}}});
    settle();
    // Another connection's close changes nothing; the controlling one's stops control.
    worker->onAppDisconnected("wss:8", "zelvio");
    worker->onAppDisconnected(identity.connectionId, "zelvio");
    EXPECT_EQ(unordered(xev.await(4)), (Strings{"ButtonPress 3", "ButtonRelease 3",
                                                "KeyPress Shift_R", "KeyRelease Shift_R"}));
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 2") == 1; }));
    xev.clear();
    action({{"type", "mousedown"}, {"button", 1}});
    settle();
    EXPECT_TRUE(xev.events().empty());
}

TEST_F(ControlWorker, RefusalsAndBadStarts) {
    Xev xev;
    // Nobody answers: refused, nothing arrives, the status stays "notrunning".
    const json refused = start("screen:" + screenId() + ":0");
    EXPECT_EQ(refused, (json{{"type", "error"},
                             {"reason", "control_refused"},
                             {"description", "Control refused by the user"},
                             {"code", 30007}}));
    mouse(0.5, 0.5);
    action({{"type", "mousedown"}, {"button", 1}});
    action({{"type", "mouseup"}, {"button", 1}});
    tap({{"code", "KeyA"}, {"key", "a"}, {"keyEvent", "a"}});
    settle();
    EXPECT_TRUE(xev.events().empty());
    for (const json& m : sent)
        EXPECT_NE(m["msgdata"].value("status", ""), "running") << m;

    // Block holds: the second start is refused without a question.
    script->controlAnswers[kOrigin] = gui::ControlAnswer::Block;
    EXPECT_EQ(start("screen:" + screenId() + ":0", "s2")["code"], 30007);
    script->controlAnswers[kOrigin] = gui::ControlAnswer::Allow;
    EXPECT_EQ(start("screen:" + screenId() + ":0", "s3")["code"], 30007);
    EXPECT_EQ(script->count(std::string("control ") + kOrigin), 2u);

    // Malformed device ids are answered without asking anyone; missing targets after Allow.
    identity.origin = "https://other.tavrin.example";
    script->controlAnswers[identity.origin] = gui::ControlAnswer::Allow;
    const std::vector<std::pair<json, std::int32_t>> cases = {
        {json::object(), 30001},
        {{{"deviceId", ""}}, 30001},
        {{{"deviceId", "screen:0"}}, 30002},
        {{{"deviceId", "web-contents-media-stream:1:0"}}, 30003},
        {{{"deviceId", "tab:1:0"}}, 30004},
        {{{"deviceId", "window:12345:0"}}, 30005},
        {{{"deviceId", "screen:999999:0"}}, 30006},
    };
    int n = 0;
    for (const auto& [params, code] : cases) {
        const std::string id = "bad" + std::to_string(++n);
        send({{"command", "start"}, {"displayParams", params}}, id);
        const json answer = reply(id)["msgdata"];
        EXPECT_EQ(answer["code"], code) << params;
        EXPECT_EQ(answer["reason"], ScreenControlWorker::errorOf(code).reason) << params;
    }
    EXPECT_EQ(script->count("control " + identity.origin), 1u);

    // Capitals are not a command; a wrongly typed field drops its entry, and the thread lives on.
    send({{"command", "START"}, {"displayParams", {{"deviceId", "screen:0:0"}}}}, "caps");
    send({{"command", "start"}, {"displayParams", {{"deviceId", 7}}}}, "typed");
    EXPECT_EQ(start("screen:" + screenId() + ":0", "s4"), kStarted);
    for (const json& m : sent)
        EXPECT_TRUE(m.value("id", "") != "caps" && m.value("id", "") != "typed") << m;
    mouse(0.5, 0.5);
    action({{"type", "mousedown"}, {"button", "1"}});
    action({{"type", "mousedown"}, {"button", 2}});
    action({{"type", "mouseup"}, {"button", 2}});
    EXPECT_EQ(xev.await(2), (Strings{"ButtonPress 2", "ButtonRelease 2"}));
}

TEST_F(ControlWorker, APressOnAWindowBehindAnotherRaisesIt) {
    script->controlAnswers[kOrigin] = gui::ControlAnswer::Allow;
    Xev xev;
    ASSERT_TRUE(listed(xev.window));
    ASSERT_EQ(start("window:" + xev.window + ":0"), kStarted);
    Peer xterm({"xterm", "-T", "in front", "-geometry", "80x24+100+100"});
    std::string front;
    ASSERT_TRUE(kvlt::eventually([&] {
        front = trim(kvlt::commandOutput("xdotool search --name '^in front$' | head -1"));
        return !front.empty();
    }));
    kvlt::run(kvlt::withDeadline({"xdotool", "windowactivate", "--sync", front}));
    ASSERT_TRUE(kvlt::eventually([&] { return Xev::activeWindow() == front; }, 5000));
    mouse(0.9, 0.9);
    action({{"type", "mousedown"}, {"button", 1}});
    action({{"type", "mouseup"}, {"button", 1}});
    EXPECT_TRUE(kvlt::eventually([&] { return Xev::activeWindow() == xev.window; }, 5000))
        << Xev::activeWindow();
}

}  // namespace
