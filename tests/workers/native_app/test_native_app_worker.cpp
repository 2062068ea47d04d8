// The launcher of the maker's desktop applications (type names, installation places, start) and
// the two native-application workers on the GUI facade: tray entries per state, the actions sent
// to every connection of the application, the q-lark tray icon, and the start of an installed
// application from its tray entry.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/AppsHelper.h"
#include "fakes/ScriptedAppGui.h"
#include "gui/Gui.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/Poll.h"
#include "workers/nativeApp/NativeAppWorker.h"

namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// A stand-in application: records that it ran (and its arguments) in a file beside it.
std::string standIn(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string record = path + ".ran";
    kvlt::writeText(path, "#!/bin/sh\necho \"ran $#\" > '" + record + "'\n");
    ::chmod(path.c_str(), 0755);
    return record;
}

TEST(AppsHelper, TypesPlacesAndStart) {
    kvlt::IsolatedFolders folders;
    EXPECT_EQ(kvl::getAppType("Palvane"), kvl::kPalvaneApp);
    EXPECT_EQ(kvl::getAppType("PALVANE"), kvl::kPalvaneApp);
    EXPECT_EQ(kvl::getAppType("q-lark"), kvl::kQLarkApp);
    EXPECT_EQ(kvl::getAppType("q-lark "), kvl::kOtherApp);
    EXPECT_EQ(kvl::getAppType("native_palvane"), kvl::kOtherApp);
    EXPECT_FALSE(kvl::isAppInstalled(kvl::kPalvaneApp));
    EXPECT_FALSE(kvl::isAppInstalled(kvl::kOtherApp));
    {
        kvlt::CoutCapture log;
        kvl::startApplication(kvl::kQLarkApp);
        kvl::startApplication(kvl::kOtherApp);
        EXPECT_NE(log.text().find("Unable to start application error: the application is not "
                                  "installed"),
                  std::string::npos);
    }

    // Per user under local application data, then also for every user: the latter wins.
    const std::string perUser = folders.root / "data/Programs/tavrin-palvane/Tavrin Palvane";
    standIn(perUser);
    EXPECT_EQ(kvl::getPalvaneAppPath(), perUser);
    const std::string machine = folders.root / "opt/Tavrin Palvane/Tavrin Palvane";
    const std::string record = standIn(machine);
    EXPECT_EQ(kvl::getPalvaneAppPath(), machine);
    kvl::startApplication(kvl::kPalvaneApp);
    EXPECT_TRUE(kvlt::eventually([&] { return kvlt::readText(record) == "ran 0\n"; }));

    EXPECT_TRUE(kvl::getQLarkAppPath().empty());
    const std::string qLark = folders.root / "opt/q-lark/q-lark";
    standIn(qLark);
    EXPECT_EQ(kvl::getQLarkAppPath(), qLark);
    EXPECT_TRUE(kvl::isAppInstalled(kvl::kQLarkApp));
    const std::string preferred = folders.root / "opt/Tavrin q-lark/q-lark";
    standIn(preferred);
    EXPECT_EQ(kvl::getQLarkAppPath(), preferred);
}

class NativeApps : public ::testing::Test {
  protected:
    void SetUp() override {
        facade =
            std::make_unique<gui::Gui>(kvlt::ScriptedAppGui::factory(script), nullptr, nullptr);
        guiThread = std::thread([this] { facade->run(0, nullptr); });
        auto usage = [this](kvl::UsageEvent id, const json& data) {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(id, data);
        };
        qLark = std::make_unique<kvl::NativeAppWorker>("q-lark", *facade, usage);
        palvane = std::make_unique<kvl::NativeAppWorker>("Palvane", *facade, usage);
    }
    void TearDown() override {
        qLark.reset();
        palvane.reset();
        facade->closeApp();
        guiThread.join();
        facade.reset();
    }
    static kvl::AppIdentity identity(const std::string& id, const std::string& name) {
        kvl::AppIdentity who;
        who.connectionId = id;
        who.name = name;
        who.version = "2.4";
        return who;
    }
    // Every connection (both workers) notified, as the registry does.
    void connect(const std::string& id, const std::string& name) {
        qLark->onAppConnected(identity(id, name));
        palvane->onAppConnected(identity(id, name));
    }
    void disconnect(const std::string& id, const std::string& name) {
        qLark->onAppDisconnected(id, name);
        palvane->onAppDisconnected(id, name);
    }
    static std::vector<json> taken(kvl::NativeAppWorker& worker) {
        std::vector<json> all;
        while (worker.hasMessages())
            all.push_back(worker.takeMessage().value());
        return all;
    }

    kvlt::IsolatedFolders folders;
    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    std::unique_ptr<gui::Gui> facade;
    std::thread guiThread;
    std::mutex mutex;
    std::vector<std::pair<kvl::UsageEvent, json>> events;
    std::unique_ptr<kvl::NativeAppWorker> qLark, palvane;
};

TEST_F(NativeApps, MenusFollowTheConnectionsAndActionsReachEachOne) {
    EXPECT_EQ(qLark->name(), "native_application_worker");
    EXPECT_FALSE(palvane->isSupported("M_NATIVE_APP"));
    // Neither connected nor installed: no entry at all.
    EXPECT_TRUE(script->menu().empty());
    const std::string record = standIn(folders.root / "opt/Tavrin Palvane/Tavrin Palvane");
    EXPECT_EQ(script->menu(), Strings{"Start Palvane"});

    connect("wss:1", "native_palvane");
    connect("wss:2", "native_palvane");
    EXPECT_EQ(palvane->getStatus(), kvl::WorkerStatus::RUNNING);
    EXPECT_EQ(qLark->getStatus(), kvl::WorkerStatus::NOTRUNNING);
    EXPECT_EQ(script->menu(), (Strings{"*Show Palvane", "Exit Palvane"}));
    ASSERT_TRUE(script->click("Show Palvane"));
    const auto shown = taken(*palvane);
    ASSERT_EQ(shown.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(shown[i]["message"], "E_NATIVE_APP");
        EXPECT_EQ(shown[i]["target"], "wss:" + std::to_string(i + 1));
        EXPECT_EQ(shown[i]["msgdata"], (json{{"type", "action"}, {"action", "showWindow"}}));
        EXPECT_EQ(shown[i]["id"], shown[0]["id"]);
    }
    EXPECT_FALSE(qLark->hasMessages());

    disconnect("wss:1", "native_palvane");
    disconnect("wss:9", "native_palvane");  // never connected: changes nothing
    EXPECT_EQ(palvane->getStatus(), kvl::WorkerStatus::RUNNING);
    ASSERT_TRUE(script->click("Exit Palvane"));
    const auto closed = taken(*palvane);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["target"], "wss:2");
    EXPECT_EQ(closed[0]["msgdata"]["action"], "closeApp");

    // The registry names the application only for its last main connection: a connection that
    // was not the main one closes without a name.
    connect("wss:3", "native_palvane");
    disconnect("wss:3", "");
    disconnect("wss:2", "native_palvane");
    EXPECT_EQ(palvane->getStatus(), kvl::WorkerStatus::NOTRUNNING);
    EXPECT_EQ(script->menu(), Strings{"Start Palvane"});
    ASSERT_TRUE(script->click("Start Palvane"));
    EXPECT_TRUE(kvlt::eventually([&] { return kvlt::readText(record) == "ran 0\n"; }));
    // The q-lark icon never changed for Palvane.
    EXPECT_EQ(script->count("icon 4"), 0u);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0],
              (std::pair<kvl::UsageEvent, json>{
                  kvl::UsageEvent::NativeApplicationConnected,
                  {{"connectionType", "WSS"}, {"version", "2.4"}, {"appName", "native_palvane"}}}));
}

TEST_F(NativeApps, QLarkSetsTheTrayIconAndTheEntriesGoWithTheWorker) {
    connect("wss:5", "native_q-lark");
    connect("wss:6", "palvane");
    EXPECT_EQ(qLark->getStatus(), kvl::WorkerStatus::RUNNING);
    EXPECT_EQ(palvane->getStatus(), kvl::WorkerStatus::NOTRUNNING);
    EXPECT_EQ(script->menu(), (Strings{"*Show q-lark", "Exit q-lark"}));
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 4") == 1; }));
    disconnect("wss:5", "native_q-lark");
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 3") == 1; }));
    EXPECT_TRUE(script->menu().empty());
    EXPECT_FALSE(script->click("Show q-lark"));
    qLark.reset();
    EXPECT_EQ(script->count("menu removed native_q-lark"), 1u);
}

}  // namespace
