// The GUI facade: actions run on the GUI thread in posting order, a failing or empty action does
// not stop the drain, a closed facade drops every request, and the headless application object
// answers every connection request "no".

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/ScriptedAppGui.h"
#include "gui/Gui.h"
#include "gui/HeadlessAppGui.h"
#include "support/LogCapture.h"
#include "support/Poll.h"

namespace {

using gui::ConsentAnswer;
using gui::IconType;
using kvlt::ScriptedAppGui;

struct Facade {
    std::shared_ptr<ScriptedAppGui::Script> script = std::make_shared<ScriptedAppGui::Script>();
    std::mutex answersMutex;
    std::vector<std::pair<std::string, ConsentAnswer>> answers;
    gui::Gui facade{ScriptedAppGui::factory(script), nullptr,
                    [this](const std::string& origin, ConsentAnswer answer) {
                        std::lock_guard<std::mutex> lock(answersMutex);
                        answers.emplace_back(origin, answer);
                    }};
};

TEST(GuiFacade, ActionsRunInPostingOrderOnTheDrainingThread) {
    Facade f;
    f.facade.setIconType(IconType::Online);
    f.facade.setPresence("dnd");
    f.facade.setApplePermissions(true, false);
    // Nothing runs before the drain.
    EXPECT_TRUE(f.script->snapshot().empty());
    f.facade.processActions();
    EXPECT_EQ(f.script->snapshot(),
              (std::vector<std::string>{"icon 5", "presence dnd", "permissions 10"}));

    // Posts from two threads: each thread's own posts keep their order.
    std::thread a([&] {
        for (int i = 0; i < 50; ++i)
            f.facade.setPresence("a" + std::to_string(i));
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i)
            f.facade.setPresence("b" + std::to_string(i));
    });
    a.join();
    b.join();
    f.facade.processActions();
    int nextA = 0;
    int nextB = 0;
    for (const std::string& r : f.script->snapshot()) {
        if (r.rfind("presence a", 0) == 0) {
            EXPECT_EQ(r, "presence a" + std::to_string(nextA++));
        }
        if (r.rfind("presence b", 0) == 0) {
            EXPECT_EQ(r, "presence b" + std::to_string(nextB++));
        }
    }
    EXPECT_EQ(nextA, 50);
    EXPECT_EQ(nextB, 50);
}

TEST(GuiFacade, MainLoopDrainsUntilClosedAndClosedFacadeDropsEverything) {
    Facade f;
    std::thread gui([&] { f.facade.run(0, nullptr); });
    f.facade.setIconType(IconType::QLark);
    EXPECT_TRUE(kvlt::eventually([&] { return f.script->count("icon 4") == 1; }));
    f.facade.closeApp();
    gui.join();  // the main loop ended
    EXPECT_TRUE(f.facade.isClosed());
    EXPECT_EQ(f.script->count("closeAll"), 1u);
    f.facade.closeApp();  // a second call does nothing
    EXPECT_EQ(f.script->count("closeAll"), 1u);

    f.facade.setIconType(IconType::App);
    f.facade.setPresence("away");
    f.facade.setMenuItems(
        "headset", [](std::uint64_t) {}, [](gui::MenuItems&) {});
    f.facade.processActions();
    EXPECT_EQ(f.script->count("icon 3"), 0u);
    EXPECT_EQ(f.script->count("presence away"), 0u);
}

// The start's own arguments reach the command-line callback as one text before the main loop
// runs, as a later start's command line does; a start without arguments hands over nothing.
TEST(GuiFacade, TheStartsArgumentsGoToTheCommandLineCallback) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> handed;
    } cases[] = {
        {{"korvel", "tel:123"}, {"tel:123"}},
        {{"korvel", "--delay=5", "callto:%2B4930"}, {"--delay=5 callto:%2B4930"}},
        {{"korvel"}, {}},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<ScriptedAppGui::Script>();
        std::vector<std::string> handed;
        gui::Gui facade(
            ScriptedAppGui::factory(script),
            [&](const std::string& text) {
                // Before the loop's first drain.
                EXPECT_EQ(script->count("icon 5"), 0u);
                handed.push_back(text);
            },
            nullptr);
        facade.setIconType(IconType::Online);
        std::vector<char*> argv;
        for (const std::string& arg : c.argv)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::thread gui([&] { facade.run(static_cast<int>(c.argv.size()), argv.data()); });
        EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 5") == 1; }));
        facade.closeApp();
        gui.join();
        EXPECT_EQ(handed, c.handed) << c.argv.size();
    }
}

TEST(GuiFacade, FailingAndEmptyActionsDoNotStopTheDrain) {
    gui::ActionQueue queue;
    std::vector<int> ran;
    queue.push([&] { ran.push_back(1); });
    queue.push(nullptr);
    queue.push([&] { ran.push_back(2); });
    gui::ActionQueue::Action action;
    while (queue.tryPop(action))
        action();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(queue.tryPop(action));

    // A posted command still logs and runs.
    Facade f;
    kvlt::CoutCapture capture;
    f.facade.headsetUpdateCommand(HeadsetUpdateCommands::START_UPDATE_WIZARD, {{"a", 1}});
    f.facade.showNotification("Failed to send feedback", "try again",
                              kvl::NotificationIcon::Warning);
    f.facade.processActions();
    EXPECT_EQ(f.script->count("headset 4 {\"a\":1}"), 1u);
    EXPECT_EQ(f.script->count("notification 1 Failed to send feedback: try again"), 1u);
    EXPECT_NE(capture.text().find("Headset update command START_UPDATE_WIZARD, data: {\"a\":1}"),
              std::string::npos)
        << capture.text();
}

TEST(GuiFacade, HeadsetUpdateCommandLogLines) {
    Facade f;
    kvlt::CoutCapture capture;
    f.facade.headsetUpdateCommand(SET_UPDATE_PROGRESS, {{"progress", 5}});
    f.facade.headsetUpdateCommand(static_cast<HeadsetUpdateCommands>(13), nlohmann::json::object());
    f.facade.processActions();
    EXPECT_EQ(capture.text().find("SET_UPDATE_PROGRESS"), std::string::npos);
    EXPECT_NE(capture.text().find("Headset update command <UNDEFINED>, data: {}"),
              std::string::npos);
    EXPECT_EQ(f.script->count("headset 8 {\"progress\":5}"), 1u);
    EXPECT_EQ(f.script->count("headset 13 {}"), 1u);

    f.facade.closeApp();
    f.facade.headsetUpdateCommand(UPDATE_FAILED, nlohmann::json::object());
    EXPECT_NE(capture.text().find("Headset update command UPDATE_FAILED"), std::string::npos);
    f.facade.processActions();
    EXPECT_EQ(f.script->count("headset 12 {}"), 0u);
}

TEST(GuiFacade, ThrowingActionIsLoggedAndTheNextStillRuns) {
    struct Thrower : gui::HeadlessAppGui {
        using HeadlessAppGui::HeadlessAppGui;
        std::atomic<int> presences{0};
        void setIconType(IconType) override { throw std::runtime_error("icon broke"); }
        void setPresence(const std::string&) override { ++presences; }
    };
    Thrower* thrower = nullptr;
    gui::Gui facade(
        [&](gui::AppCallbacks callbacks) -> std::unique_ptr<gui::AppGui> {
            auto made = std::make_unique<Thrower>(std::move(callbacks));
            thrower = made.get();
            return made;
        },
        nullptr, nullptr);
    kvlt::CoutCapture capture;
    facade.setIconType(IconType::App);
    facade.setPresence("available");
    facade.processActions();
    EXPECT_EQ(thrower->presences.load(), 1);
    EXPECT_NE(capture.text().find("gui action exception: icon broke"), std::string::npos)
        << capture.text();
}

TEST(GuiFacade, ConnectionRequestsAreAnsweredAsScriptedOrNo) {
    Facade f;
    f.script->answer("https://yes.example", ConsentAnswer::Allow);
    f.facade.showConnectionAlert("https://yes.example");
    f.facade.showConnectionAlert("https://nobody.example");
    f.facade.processActions();
    std::lock_guard<std::mutex> lock(f.answersMutex);
    ASSERT_EQ(f.answers.size(), 2u);
    EXPECT_EQ(f.answers[0],
              std::make_pair(std::string("https://yes.example"), ConsentAnswer::Allow));
    EXPECT_EQ(f.answers[1],
              std::make_pair(std::string("https://nobody.example"), ConsentAnswer::Unanswered));

    // The product's headless object never says yes.
    std::vector<ConsentAnswer> headless;
    gui::Gui plain(nullptr, nullptr,
                   [&](const std::string&, ConsentAnswer answer) { headless.push_back(answer); });
    plain.showConnectionAlert("https://any.example");
    plain.processActions();
    EXPECT_EQ(headless, (std::vector<ConsentAnswer>{ConsentAnswer::Unanswered}));
}

TEST(GuiFacade, MenuOwnersKeepTheirFirstRegistration) {
    gui::HeadlessAppGui* app = nullptr;
    gui::Gui facade(
        [&](gui::AppCallbacks callbacks) -> std::unique_ptr<gui::AppGui> {
            auto made = std::make_unique<gui::HeadlessAppGui>(std::move(callbacks));
            app = made.get();
            return made;
        },
        nullptr, nullptr);
    facade.setMenuItems("WebAppsHelper", nullptr, nullptr);  // not registered: nothing changes
    EXPECT_FALSE(app->hasMenuOwner("WebAppsHelper"));
    facade.setMenuItems(
        "WebAppsHelper", [](std::uint64_t) {}, [](gui::MenuItems&) {});
    EXPECT_TRUE(app->hasMenuOwner("WebAppsHelper"));
    facade.setMenuItems("WebAppsHelper", nullptr, nullptr);
    EXPECT_FALSE(app->hasMenuOwner("WebAppsHelper"));
}

TEST(GuiFacade, MenuItemsIdsAndJsonMemberBool) {
    gui::MenuItems items;
    EXPECT_EQ(items.addCheckEntry("A", true), 1u);
    EXPECT_EQ(items.addSeparator(), 3u);
    EXPECT_EQ(items.addCheckEntry("B", false), 3u);
    gui::MenuItem& sub = items.entries[items.nextId++];
    sub.submenu.entries[700].label = "inner";
    EXPECT_TRUE(items.contains(700));
    EXPECT_TRUE(items.contains(2));
    EXPECT_FALSE(items.contains(5));

    using nlohmann::json;
    EXPECT_FALSE(gui::jsonMemberBool(json::array({1}), "k"));
    EXPECT_FALSE(gui::jsonMemberBool(json::object(), "k"));
    EXPECT_FALSE(gui::jsonMemberBool(json{{"k", false}}, "k"));
    EXPECT_TRUE(gui::jsonMemberBool(json{{"k", true}}, "k"));
    EXPECT_THROW(gui::jsonMemberBool(json{{"k", 3}}, "k"), json::type_error);
}

}  // namespace
