// "sethotkey", "gethotkey" and the hotkey events through the parser and the dispatcher, against
// a private Xvfb: a key pressed with xdotool reaches the Palvane connection's outgoing queue with
// the number selected in an xterm, and the user's clipboard (held by xclip) stays as it was.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeSession.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/DesktopEnvironment.h"
#include "support/JsonAssert.h"
#include "support/Poll.h"

using kvlt::FakeSession;
using nlohmann::json;

namespace {

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new kvlt::DesktopEnvironment);

class HotkeyCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(0);
        ASSERT_FALSE(kvlt::DesktopEnvironment::display().empty()) << "Xvfb did not start";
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
    EXPECT_TRUE(kvlt::sameJson(
        replies[0],
        {{"id", "req-2"},
         {"message", "R_KORVEL"},
         {"msgdata", {{"call", "ctrl+alt+k"}, {"mute", "F9"}, {"type", "gethotkey"}}}}));

    session->route(FakeSession::command("wss:1", "sethotkey", {{"hotkeys", "F5"}}, "req-3"));
    session->deliver();
    const auto refused = session->taken("wss:1");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(kvlt::sameJson(refused[0]["msgdata"],
                               {{"type", "error"}, {"reason", "invalid_hotkeys_field"}}));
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
    const auto xclip =
        kvlt::holdSelection("clipboard", dir.file("clipboard"), "the user's clipboard");
    ASSERT_TRUE(xclip);
    const auto xterm = kvlt::startXtermWithSelectedLine("+49 (30) 123-4567");
    ASSERT_TRUE(xterm);

    // Q-lark is not connected: the event goes to the main Palvane connection.
    const json event = pressForEvent("F11");
    EXPECT_TRUE(kvlt::sameJson(
        event["msgdata"], {{"action", "call"}, {"type", "hotkey"}, {"number", "+49(30)1234567"}}));
    EXPECT_EQ(kvlt::selectionText("clipboard"), "the user's clipboard");
}

TEST_F(HotkeyCommands, CallWithNothingSelectedHasNoNumber) {
    const json event = pressForEvent("F11");
    EXPECT_TRUE(kvlt::sameJson(event["msgdata"], {{"action", "call"}, {"type", "hotkey"}}));
}

}  // namespace
