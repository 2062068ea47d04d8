// The hotkeys component against a private Xvfb: bindings in the settings, registration with the
// platform's hotkey thread, triggers by xdotool, and the "call" action reading the selection of an
// xterm. One X server and one settings folder serve the whole test program.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "ext/hotkey/Hotkey.h"
#include "ext/registry/Registry.h"
#include "logging/Logger.h"
#include "service/websocket/Hotkeys.h"
#include "support/Command.h"
#include "support/DesktopEnvironment.h"
#include "support/Folders.h"
#include "support/JsonAssert.h"
#include "support/LogCapture.h"
#include "support/Poll.h"
#include "utils/Utils.h"

using nlohmann::json;

namespace {

constexpr const char* kLegacyKey = "Software\\Tavrin\\Dastrel\\Settings";

// The settings and registry of the program's user, in a temporary folder for the whole program
// (the main settings object is created once per process).
class FoldersEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { folders = std::make_unique<kvlt::IsolatedFolders>(); }
    void TearDown() override { folders.reset(); }

  private:
    std::unique_ptr<kvlt::IsolatedFolders> folders;
};

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new kvlt::DesktopEnvironment);
[[maybe_unused]] ::testing::Environment* const userFolders =
    ::testing::AddGlobalTestEnvironment(new FoldersEnvironment);

// The events the component hands on, as the dispatcher's queue would take them.
class EventLog {
  public:
    kvl::Hotkeys::EventSink sink() {
        return [this](const rpc::Event& event) {
            std::lock_guard<std::mutex> guard(lock_);
            events_.push_back(event.value());
        };
    }
    std::vector<json> events() const {
        std::lock_guard<std::mutex> guard(lock_);
        return events_;
    }
    std::size_t size() const { return events().size(); }
    // The last event of the action, waited for.
    json waitFor(const std::string& action, std::size_t count = 1) const {
        json found;
        kvlt::eventually([&] {
            std::size_t seen = 0;
            for (const json& event : events()) {
                if (event["msgdata"].value("action", "") == action) {
                    ++seen;
                    found = event;
                }
            }
            return seen >= count;
        });
        return found;
    }

  private:
    mutable std::mutex lock_;
    std::vector<json> events_;
};

rpc::Message command(const json& msgdata) {
    return rpc::Message(
        json{{"id", "req-1"}, {"message", "M_KORVEL"}, {"source", "wss:3"}, {"msgdata", msgdata}});
}

std::vector<std::int32_t> codes(const std::string& hotkey) {
    std::vector<std::int32_t> list;
    std::string rest = hotkey;
    for (std::size_t plus; (plus = rest.find('+')) != std::string::npos; rest.erase(0, plus + 1))
        list.push_back(kvl::keyCodeByName(rest.substr(0, plus)));
    list.push_back(kvl::keyCodeByName(rest));
    list.push_back(0);
    return list;
}

bool isRegistered(const std::string& hotkey) {
    for (const ExtHotkeyAction& action : ext_hotkeyactions()) {
        if (action.keys == codes(hotkey))
            return true;
    }
    return false;
}

class HotkeysTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(0);
        ASSERT_FALSE(kvlt::DesktopEnvironment::display().empty()) << "Xvfb did not start";
        // No bindings stored and no legacy client.
        cfg::liveConfig().set("hotkeys", nullptr);
        ext::reg_delete_value(ext::RegRoot::CurrentUser, kLegacyKey, "shortcut");
    }

    void press(const std::string& combination) {
        ASSERT_EQ(kvlt::run({"xdotool", "key", combination}), 0) << combination;
    }

    // Presses the combination until the action's next event arrives (the first press may come
    // before the grab is in place).
    json pressFor(const std::string& combination, const std::string& action) {
        std::size_t before = 0;
        for (const json& event : log.events())
            before += event["msgdata"].value("action", "") == action ? 1 : 0;
        json event;
        EXPECT_TRUE(kvlt::eventually([&] {
            kvlt::run({"xdotool", "key", combination});
            bool arrived = false;
            kvlt::eventually(
                [&] {
                    std::size_t seen = 0;
                    for (const json& e : log.events()) {
                        if (e["msgdata"].value("action", "") == action) {
                            ++seen;
                            event = e;
                        }
                    }
                    return arrived = seen > before;
                },
                1500);
            return arrived;
        })) << combination;
        return event;
    }

    void storeBindings(const json& actions, const json& requirements = json::object()) {
        cfg::liveConfig().set("hotkeys",
                              json{{"actions", actions}, {"requirements", requirements}});
    }

    EventLog log;
    kvlt::CoutCapture output;
};

TEST_F(HotkeysTest, DefaultBindingIsF11ForCall) {
    kvl::Hotkeys hotkeys(log.sink());
    EXPECT_TRUE(isRegistered("F11"));
    const rpc::Message reply = hotkeys.getHotkey(command({{"command", "gethotkey"}}));
    EXPECT_TRUE(kvlt::sameJson(reply.value(),
                               (json{{"id", "req-1"},
                                     {"message", "R_KORVEL"},
                                     {"target", "wss:3"},
                                     {"msgdata", {{"call", "F11"}, {"type", "gethotkey"}}}})));
    // The default is stored.
    EXPECT_TRUE(
        kvlt::sameJson(cfg::liveConfig().get("hotkeys", json()),
                       (json{{"actions", {{"call", "F11"}}}, {"requirements", json::object()}})));
}

TEST_F(HotkeysTest, DefaultKeyComesFromTheLegacyClient) {
    const std::pair<const char*, const char*> cases[] = {
        {"CTRL", "CTRL+1"},           {"ctrl", "CTRL+1"},
        {"cTrL", "CTRL+1"},           {"SHIFT-ALT", "SHIFT+ALT+1"},
        {"shift-alt", "SHIFT+ALT+1"}, {"ALT+2", "ALT+2"},
        {"alt+2", "ALT+2"},           {"", "F11"},
    };
    for (const auto& [legacy, key] : cases) {
        ASSERT_TRUE(ext::reg_set_string(ext::RegRoot::CurrentUser, kLegacyKey, "shortcut", legacy));
        EXPECT_TRUE(kvlt::sameJson(kvl::Hotkeys::defaultSetting()["actions"]["call"], key))
            << legacy;
    }
    // A value of another type cannot be read as text.
    ASSERT_TRUE(ext::reg_set_dword(ext::RegRoot::CurrentUser, kLegacyKey, "shortcut", 5));
    EXPECT_TRUE(kvlt::sameJson(kvl::Hotkeys::defaultSetting()["actions"]["call"], "F11"));
}

TEST_F(HotkeysTest, SetHotkeyStoresAsSentRegistersUpperCaseAndSendsToTheRequiredApp) {
    kvl::Hotkeys hotkeys(log.sink());
    const rpc::Message answer = hotkeys.setHotkey(command({{"command", "sethotkey"},
                                                           {"hotkeys", {{"mute", "ctrl+alt+m"}}},
                                                           {"require", {{"mute", "zelvio"}}}}));
    EXPECT_TRUE(answer.empty()) << answer.toString();
    EXPECT_TRUE(kvlt::sameJson(cfg::liveConfig().get("hotkeys", json()),
                               (json{{"actions", {{"call", "F11"}, {"mute", "ctrl+alt+m"}}},
                                     {"requirements", {{"mute", "zelvio"}}}})));
    EXPECT_TRUE(isRegistered("CTRL+ALT+M"));
    EXPECT_TRUE(isRegistered("F11"));
    EXPECT_TRUE(
        kvlt::sameJson(hotkeys.getHotkey(command({{"command", "gethotkey"}})).value()["msgdata"],
                       (json{{"call", "F11"}, {"mute", "ctrl+alt+m"}, {"type", "gethotkey"}})));

    const json event = pressFor("ctrl+alt+m", "mute");
    EXPECT_TRUE(kvlt::sameJson(event["message"], "E_KORVEL"));
    EXPECT_TRUE(kvlt::sameJson(event["target"], "wss:*"));
    EXPECT_TRUE(kvlt::sameJson(event["msgdata"], (json{{"action", "mute"}, {"type", "hotkey"}})));
    EXPECT_TRUE(kvlt::sameJson(event["required"], json::array({"zelvio"})));
    EXPECT_EQ(event["id"].get<std::string>().size(), 36u);
    EXPECT_NE(output.text().find("found requirement for action 'mute', which is 'zelvio'"),
              std::string::npos);

    // An empty text switches the binding off; members are never removed.
    EXPECT_TRUE(hotkeys.setHotkey(command({{"hotkeys", {{"mute", ""}}}})).empty());
    EXPECT_FALSE(isRegistered("CTRL+ALT+M"));
    EXPECT_TRUE(kvlt::sameJson(hotkeys.getHotkey(command({})).value()["msgdata"]["mute"], ""));
}

TEST_F(HotkeysTest, SetHotkeyWithoutHotkeysObjectChangesNothing) {
    kvl::Hotkeys hotkeys(log.sink());
    const json before = cfg::liveConfig().get("hotkeys", json());
    for (const json& msgdata :
         {json{{"command", "sethotkey"}}, json{{"command", "sethotkey"}, {"hotkeys", "F5"}},
          json{{"hotkeys", json::array({"F5"})}, {"require", {{"x", "y"}}}}}) {
        const rpc::Message answer = hotkeys.setHotkey(command(msgdata));
        EXPECT_TRUE(kvlt::sameJson(
            answer.value(),
            (json{{"id", "req-1"},
                  {"message", "R_KORVEL"},
                  {"target", "wss:3"},
                  {"msgdata", {{"type", "error"}, {"reason", "invalid_hotkeys_field"}}}})))
            << msgdata;
    }
    EXPECT_TRUE(kvlt::sameJson(cfg::liveConfig().get("hotkeys", json()), before));
    EXPECT_TRUE(isRegistered("F11"));
}

TEST_F(HotkeysTest, OfTwoActionsWithOneHotkeyTheLastNamedWins) {
    storeBindings({{"alpha", "F5"}, {"beta", "f5"}, {"gamma", "SHIFT+F6"}});
    kvl::Hotkeys hotkeys(log.sink());
    const json event = pressFor("F5", "beta");
    EXPECT_TRUE(kvlt::sameJson(event["required"], json::array({"palvane"})));
    pressFor("shift+F6", "gamma");
    for (const json& e : log.events())
        EXPECT_FALSE(kvlt::sameJson(e["msgdata"]["action"], "alpha"));
}

TEST_F(HotkeysTest, RequiredApplicationsOfTheEvent) {
    struct Case {
        const char* action;
        const char* requirement;
        json required;
    };
    const Case cases[] = {
        {"call", "", {"q-lark", "palvane"}},
        {"call", "q-lark", {"q-lark", "palvane"}},
        {"call", "palvane", {"palvane", "q-lark"}},
        {"call", "zelvio", {"zelvio", "q-lark"}},
        {"answer", "", {"palvane"}},
        {"answer", "porva", {"porva"}},
    };
    kvl::Hotkeys hotkeys(log.sink());
    for (const Case& c : cases) {
        json requirements = json::object();
        if (*c.requirement)
            requirements[c.action] = c.requirement;
        storeBindings({{c.action, "F2"}}, requirements);
        hotkeys.resetHotkeys();
        const std::vector<std::int32_t> list = codes("F2");
        const std::size_t before = log.events().size();
        hotkeys.onHotkey(list.data());
        ASSERT_TRUE(kvlt::eventually([&] { return log.events().size() > before; }));
        EXPECT_TRUE(kvlt::sameJson(log.events().back()["required"], c.required))
            << c.action << "/" << c.requirement;
    }
}

TEST_F(HotkeysTest, UnknownKeysAreLoggedAndTheOtherBindingsWork) {
    storeBindings({{"broken", "CTRL+NOPE"}, {"fine", "F9"}, {"twice", "CTRL+F9+F10"}});
    kvl::Hotkeys hotkeys(log.sink());
    EXPECT_NE(output.text().find("couldn't set hotkey 'CTRL+NOPE', rcode -1"), std::string::npos);
    EXPECT_NE(output.text().find("couldn't set hotkey 'CTRL+F9+F10', rcode -1"), std::string::npos);
    pressFor("F9", "fine");

    const std::int32_t unknown[] = {0x1234, kvl::keyCodeByName("F9"), 0};
    hotkeys.onHotkey(unknown);
    EXPECT_NE(output.text().find("couldn't find hotkey action for keys 'UNKNOWN_0x1234+F9'"),
              std::string::npos);
}

TEST_F(HotkeysTest, CallSendsTheNumberSelectedInATerminal) {
    kvl::Hotkeys hotkeys(log.sink());
    const auto xterm = kvlt::startXtermWithSelectedLine("+49 (30) 123-4567");
    ASSERT_TRUE(xterm);

    const json event = pressFor("F11", "call");
    EXPECT_TRUE(kvlt::sameJson(
        event["msgdata"],
        (json{{"action", "call"}, {"type", "hotkey"}, {"number", "+49(30)1234567"}})));
    EXPECT_TRUE(kvlt::sameJson(event["required"], json::array({"q-lark", "palvane"})));
}

TEST_F(HotkeysTest, CallWithNothingSelectedSendsNoNumber) {
    kvl::Hotkeys hotkeys(log.sink());
    const json event = pressFor("F11", "call");
    EXPECT_TRUE(kvlt::sameJson(event["msgdata"], (json{{"action", "call"}, {"type", "hotkey"}})));
    EXPECT_NE(output.text().find("couldn't get selected text: platform api returned error -10"),
              std::string::npos);
}

TEST_F(HotkeysTest, LongSelectionIsCutBeforeItIsRead) {
    kvl::Hotkeys hotkeys(log.sink());
    kvlt::TempDir dir("kvlt_hotkeys_");
    const auto xclip =
        kvlt::holdSelection("primary", dir.file("primary"), std::string(510, '1') + "23456789");
    ASSERT_TRUE(xclip);
    const json event = pressFor("F11", "call");
    EXPECT_TRUE(kvlt::sameJson(event["msgdata"]["number"], std::string(510, '1') + "2"));
}

TEST_F(HotkeysTest, TriggersDuringShutdownAreIgnored) {
    // Nothing may reach the sink once the object is gone, whenever the key comes.
    std::atomic<bool> pressing{true};
    std::thread presser([&] {
        while (pressing)
            kvlt::run({"xdotool", "key", "F11", "key", "F4"});
    });
    storeBindings({{"call", "F11"}, {"other", "F4"}});
    for (int round = 0; round < 15; ++round) {
        std::atomic<bool> destroyed{false};
        std::atomic<int> late{0};
        {
            kvl::Hotkeys hotkeys([&](const rpc::Event&) {
                if (destroyed)
                    ++late;
            });
            kvl::sleepMs(round * 20);
        }
        destroyed = true;
        kvl::sleepMs(300);  // longer than the call action's wait
        EXPECT_EQ(late.load(), 0) << "round " << round;
    }
    pressing = false;
    presser.join();
}

}  // namespace
