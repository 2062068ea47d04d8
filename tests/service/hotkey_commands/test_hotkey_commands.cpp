// "sethotkey", "gethotkey" and the hotkey events through the parser and the dispatcher, against
// a private Xvfb: a key pressed with xdotool reaches the Palvane connection's outgoing queue with
// the number selected in an xterm, and the user's clipboard (held by xclip) stays as it was.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ext/clipboard/SelectedText.h"
#include "fakes/FakeSession.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

using kvlt::FakeSession;
using nlohmann::json;

namespace {

kvlt::XvfbServer* xvfb = nullptr;

class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        xvfb = new kvlt::XvfbServer();
        if (!xvfb->display().empty())
            ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    }
    void TearDown() override {
        kvl::stopClipboardWindow();
        delete xvfb;
        xvfb = nullptr;
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// gtest cannot print JSON values (it recurses into them): they are compared as text.
::testing::AssertionResult sameJson(const json& actual, const json& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.dump() << "\n  expected " << expected.dump();
}

// A peer process stopped by its pid when the test ends.
struct Peer {
    pid_t pid = -1;
    explicit Peer(const std::vector<std::string>& args) : pid(kvlt::spawn(args)) {}
    ~Peer() { kvlt::stop(pid); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

std::string selection(const char* name) {
    return kvlt::commandOutput(std::string("xclip -o -selection ") + name + " 2>/dev/null");
}

class HotkeyCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(0);
        ASSERT_TRUE(xvfb && !xvfb->display().empty()) << "Xvfb did not start";
        session = std::make_unique<FakeSession>();
        session->connect("wss:1", kvlt::kWeb);
        ASSERT_EQ(session->authorize("wss:1", FakeSession::palvane())["status"], "authorized");
        session->taken("wss:1");
    }
    void TearDown() override { session.reset(); }

    // Presses the key until a hotkey event reaches the Palvane connection (the first press may
    // come before the grab is in place) and gives that event.
    json pressForEvent(const std::string& key) {
        json event;
        EXPECT_TRUE(kvlt::eventually([&] {
            kvlt::run({"xdotool", "key", key});
            return kvlt::eventually(
                [&] {
                    session->deliver();
                    for (const json& message : session->taken("wss:1")) {
                        if (message.value("message", "") == "E_KORVEL")
                            event = message;
                    }
                    return !event.is_null();
                },
                2000);
        })) << key;
        return event;
    }

    std::unique_ptr<FakeSession> session;
};

TEST_F(HotkeyCommands, SetAndGetThroughTheParser) {
    session->route(FakeSession::command("wss:1", "sethotkey",
                                        {{"hotkeys", {{"call", "ctrl+alt+k"}, {"mute", "F9"}}},
                                         {"require", {{"mute", "zelvio"}}}}));
    session->deliver();
    EXPECT_TRUE(session->taken("wss:1").empty()) << "a stored binding gets no reply";

    session->route(FakeSession::command("wss:1", "GetHotkey", {}, "req-2"));
    session->deliver();
    const auto replies = session->taken("wss:1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(
        sameJson(replies[0],
                 {{"id", "req-2"},
                  {"message", "R_KORVEL"},
                  {"msgdata", {{"call", "ctrl+alt+k"}, {"mute", "F9"}, {"type", "gethotkey"}}}}));

    session->route(FakeSession::command("wss:1", "sethotkey", {{"hotkeys", "F5"}}, "req-3"));
    session->deliver();
    const auto refused = session->taken("wss:1");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(
        sameJson(refused[0]["msgdata"], {{"type", "error"}, {"reason", "invalid_hotkeys_field"}}));
    EXPECT_EQ(refused[0]["id"], "req-3");

    // The bindings survive a restart of the service.
    session->restart();
    session->route(FakeSession::command("wss:1", "gethotkey", {}, "req-4"));
    session->deliver();
    const auto after = session->taken("wss:1");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["msgdata"]["call"], "ctrl+alt+k");
}

TEST_F(HotkeyCommands, CallDialsTheNumberSelectedInATerminalAndLeavesTheClipboard) {
    kvlt::TempDir dir("kvlt_hotkey_commands_");
    std::ofstream(dir.file("clipboard")) << "the user's clipboard";
    Peer xclip({"xclip", "-quiet", "-selection", "clipboard", "-i", dir.file("clipboard")});
    ASSERT_TRUE(kvlt::eventually([] { return selection("clipboard") == "the user's clipboard"; }));
    Peer xterm({"xterm", "-geometry", "60x4+0+0", "-e", "sh", "-c",
                "echo '+49 (30) 123-4567'; exec sleep 600"});
    ASSERT_TRUE(kvlt::eventually([&] {
        kvlt::run(
            {"xdotool", "mousemove", "10", "8", "click", "--repeat", "3", "--delay", "60", "1"});
        return kvlt::eventually([] { return selection("primary") == "+49 (30) 123-4567\n"; }, 1000);
    }));

    // Q-lark is not connected: the event goes to the main Palvane connection.
    const json event = pressForEvent("F11");
    EXPECT_TRUE(sameJson(event["msgdata"],
                         {{"action", "call"}, {"type", "hotkey"}, {"number", "+49(30)1234567"}}));
    EXPECT_EQ(selection("clipboard"), "the user's clipboard");
}

TEST_F(HotkeyCommands, CallWithNothingSelectedHasNoNumber) {
    const json event = pressForEvent("F11");
    EXPECT_TRUE(sameJson(event["msgdata"], {{"action", "call"}, {"type", "hotkey"}}));
}

}  // namespace
