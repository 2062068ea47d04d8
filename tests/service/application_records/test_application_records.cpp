#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/websocket/application/ApplicationInfos.h"

using kvl::ApplicationInfos;
using nlohmann::json;

namespace {

// The set with a steady clock that the test moves by hand.
struct ManualClock {
    std::int64_t nowMs = 1000000;
    ApplicationInfos::Clock clock() {
        return [this] { return nowMs; };
    }
};

rpc::Message message(const std::string& id) {
    return rpc::Message(json{{"message", "E_HEADSET"}, {"id", id}, {"required", {"palvane"}}});
}

void makeReady(ApplicationInfos& applications, const std::string& name) {
    const auto record = applications.getApplication(name);
    ASSERT_NE(record, nullptr);
    record->markReady();
}

std::vector<std::string> ids(const ApplicationInfos::Delivery& delivery) {
    std::vector<std::string> result;
    for (const auto& [name, held] : delivery)
        result.push_back(name + "/" + held.getString("id"));
    return result;
}

TEST(ApplicationRecords, HeldMessagesAreDeliveredWhenReadyUnlessOutdated) {
    ManualClock time;
    ApplicationInfos applications(time.clock());
    applications.getOrCreate("Palvane")->update("Palvane", json{{"version", "1"}});
    EXPECT_FALSE(applications.delayMessage("q-lark", message("x")));

    ASSERT_TRUE(applications.delayMessage("PALVANE", message("old")));
    EXPECT_EQ(applications.getApplication("palvane")->delayed.front().value()["timestamp"],
              time.nowMs);
    time.nowMs += 15000;
    ASSERT_TRUE(applications.delayMessage("palvane", message("fresh")));
    time.nowMs += 5000;  // "old" has waited exactly 20 s, "fresh" 5 s.

    // Not ready: everything stays held, however long.
    EXPECT_TRUE(applications.getProcessMessages().empty());
    makeReady(applications, "palvane");
    EXPECT_EQ(ids(applications.getProcessMessages()), std::vector<std::string>{"palvane/fresh"});
    EXPECT_TRUE(applications.getProcessMessages().empty());
    EXPECT_TRUE(applications.getApplication("palvane")->delayed.empty());
}

TEST(ApplicationRecords, JustUnderTheLifetimeIsDelivered) {
    ManualClock time;
    ApplicationInfos applications(time.clock());
    applications.getOrCreate("zelvio")->update("zelvio", json::object());
    applications.getOrCreate("cdrview")->update("cdrview", json::object());
    applications.delayMessage("zelvio", message("z"));
    applications.delayMessage("cdrview", message("c"));
    time.nowMs += kvl::kDelayedMessageLifetimeMs - 1;
    makeReady(applications, "zelvio");
    makeReady(applications, "cdrview");
    EXPECT_EQ(ids(applications.getProcessMessages()),
              (std::vector<std::string>{"cdrview/c", "zelvio/z"}));
}

TEST(ApplicationRecords, HeldMessagesAreBounded) {
    ManualClock time;
    ApplicationInfos applications(time.clock(), 2);
    applications.getOrCreate("palvane")->update("palvane", json::object());
    for (const char* id : {"1", "2", "3", "4"})
        applications.delayMessage("palvane", message(id));
    const auto record = applications.getApplication("palvane");
    EXPECT_EQ(record->delayed.size(), 2u);
    EXPECT_EQ(record->droppedDelayed, 2u);
    makeReady(applications, "palvane");
    EXPECT_EQ(ids(applications.getProcessMessages()),
              (std::vector<std::string>{"palvane/3", "palvane/4"}));
}

TEST(ApplicationRecords, AHeldMessageTakenBackIsNeverDelivered) {
    ManualClock time;
    ApplicationInfos applications(time.clock());
    applications.getOrCreate("palvane")->update("palvane", json::object());
    for (const char* id : {"1", "2", "3"})
        applications.delayMessage("palvane", message(id));
    EXPECT_TRUE(applications.withdrawDelayed("PALVANE", "2"));
    EXPECT_FALSE(applications.withdrawDelayed("palvane", "2"));
    EXPECT_FALSE(applications.withdrawDelayed("palvane", "9"));
    EXPECT_FALSE(applications.withdrawDelayed("q-lark", "1"));
    makeReady(applications, "palvane");
    EXPECT_EQ(ids(applications.getProcessMessages()),
              (std::vector<std::string>{"palvane/1", "palvane/3"}));
}

TEST(ApplicationRecords, Launch) {
    ApplicationInfos applications;
    std::string link = "stale";
    EXPECT_FALSE(applications.launch("palvane", link));
    applications.getOrCreate("palvane")->update("palvane", json{{"link", "https://pbx/palvane"}});
    applications.getOrCreate("q-lark")->update("q-lark", json::object());

    EXPECT_TRUE(applications.launch("Palvane", link));
    EXPECT_EQ(link, "https://pbx/palvane");
    EXPECT_TRUE(applications.launch("palvane", link));
    EXPECT_EQ(link, "");  // already launching
    EXPECT_TRUE(applications.launch("q-lark", link));
    EXPECT_EQ(link, "");  // no link

    // Connecting and disconnecting end a launch.
    const auto record = applications.getApplication("palvane");
    EXPECT_TRUE(record->markConnected(json{{"name", "palvane"}, {"link", "https://pbx/palvane"}},
                                      1700000000));
    EXPECT_FALSE(record->markConnected(json{{"name", "palvane"}, {"version", "9"}}, 1800000000));
    EXPECT_EQ(record->lastConnect, 1700000000);
    record->markDisconnected(1700000100);
    EXPECT_FALSE(record->connected);
    EXPECT_EQ(record->lastConnect, 1700000100);
    EXPECT_TRUE(applications.launch("palvane", link));
    EXPECT_EQ(link, "https://pbx/palvane");
}

TEST(ApplicationRecords, StoredFormRoundTrip) {
    ApplicationInfos applications;
    applications.getOrCreate("Palvane")->update("Palvane", json{{"version", "2.1"},
                                                                {"host", "pbx.example"},
                                                                {"port", "8443"},
                                                                {"secure", "true"},
                                                                {"link", "https://pbx.example"},
                                                                {"lastConnect", 1700000000}});
    applications.getOrCreate("cdrview")->update("cdrview", json{{"version", "1"}});
    applications.getOrCreate("never-filled");
    const json stored = applications.getSettings();
    EXPECT_EQ(stored, (json{{"cdrview", {{"version", "1"}, {"lastConnect", 0}}},
                            {"palvane",
                             {{"version", "2.1"},
                              {"host", "pbx.example"},
                              {"port", 8443},
                              {"secure", true},
                              {"link", "https://pbx.example"},
                              {"lastConnect", 1700000000}}}}));

    ApplicationInfos reloaded;
    EXPECT_EQ(reloaded.load(stored), 2u);
    EXPECT_EQ(reloaded.getSettings(), stored);
}

TEST(ApplicationRecords, BadStoredDataIsSkipped) {
    ApplicationInfos applications;
    const json stored = {{"palvane", "x"},
                         {"", {{"version", "1"}}},
                         {"zelvio", {{"version", "3"}, {"lastConnect", "yesterday"}}},
                         {"porva", {{"version", 4}, {"lastConnect", 1.5e300}, {"port", {}}}},
                         {"cdrview", {{"version", "5"}, {"lastConnect", 1700000000}}}};
    EXPECT_EQ(applications.load(stored), 3u);
    EXPECT_EQ(applications.getApplication("palvane"), nullptr);
    EXPECT_EQ(applications.getSettings(),
              (json{{"cdrview", {{"version", "5"}, {"lastConnect", 1700000000}}},
                    {"porva", {{"version", ""}, {"lastConnect", 0}}},
                    {"zelvio", {{"version", "3"}, {"lastConnect", 0}}}}));
    EXPECT_EQ(applications.load(json::array()), 0u);
    EXPECT_EQ(applications.load("text"), 0u);
    EXPECT_EQ(applications.load(nullptr), 0u);
}

}  // namespace
