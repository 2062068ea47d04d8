// The item cache's passes on stores that kvl-store made, at a moment the test sets (Monday
// 2026-12-14 06:00 UTC, moved on where a case needs it): the first pass, the change events with
// their exact text, notified changes, the moving window, folders that cannot be read, the
// add-in's folder exclusions, a machine without a MAPI provider, and the MAPI session and stores
// kept for the process.

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "outlook_sync/app/ItemCache.h"
#include "support/HttpPeer.h"
#include "support/RecurrenceTime.h"
#include "tests/outlook_sync/cache/UsagePeer.h"
#include "tests/outlook_sync/localstore/UnreadableFolders.h"
#include "tests/outlook_sync/mapi/MapiSideHarness.h"

namespace {

using nlohmann::json;

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

const std::uint64_t kMonday = kvlt::ticksOf(2026, 12, 14, 6);
constexpr std::uint64_t kTicksPerSecond = 10'000'000;

class ItemCacheTest : public kvlt::MapiSideTest {
  protected:
    void SetUp() override {
        MapiSideTest::SetUp();
        std::filesystem::create_directories(settingsFolder);
        cache.settingsFolder = settingsFolder;
    }
    void TearDown() override {
        cache.stores.clear();
        cache.loader.reset();
        MapiSideTest::TearDown();
    }

    // Profile "Main" with the store of that name; its entry id.
    std::string addStore(const std::string& name, bool isDefault = true) {
        if (!profileMade)
            ok({"profile", "add", "Main", "--default"});
        profileMade = true;
        std::vector<std::string> args{"store", "add", name, "--profile", "Main"};
        if (isDefault)
            args.push_back("--default");
        return ok(args);
    }
    std::string addAppointment(const std::string& store, const std::string& subject,
                               const std::string& start, const std::string& end,
                               const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"appointment", "add",     "--store", store,   "--subject",
                                      subject,       "--start", start,     "--end", end};
        args.insert(args.end(), more.begin(), more.end());
        return ok(args);
    }
    // The events sent since the last call, parsed.
    std::vector<json> events() {
        std::vector<json> parsed;
        for (const std::string& text : sent)
            parsed.push_back(json::parse(text));
        sent.clear();
        return parsed;
    }
    // The subjects of the store's cached appointments, sorted.
    std::set<std::string> cachedSubjects(const std::string& storeId) {
        std::set<std::string> subjects;
        for (const auto& item : cache.appointmentCache[storeId].items)
            subjects.insert(item.second.subject);
        return subjects;
    }
    void pass() { ASSERT_EQ(cache.refresh(), kvl::ItemCache::PassResult::Completed); }

    kvlt::UsagePeer usage;
    std::string settingsFolder = dir.file("settings");
    std::uint64_t now = kMonday;
    bool profileMade = false;
    std::vector<std::string> sent;
    kvl::ItemCache cache{[this](std::string text) { sent.push_back(std::move(text)); },
                         [this] { return loader(); }, [this] { return now; }};
};

TEST_F(ItemCacheTest, TheFirstPassFillsTheCacheThenChangesGiveTheirEvents) {
    const std::string store = addStore("Personal");
    const std::string review =
        addAppointment("Personal", "Review", "2026-12-15T09:00Z", "2026-12-15T10:00Z",
                       {"--importance", "2", "--sensitivity", "2", "--busy-status", "2"});
    const std::string lunch =
        addAppointment("Personal", "Lunch", "2026-12-16T12:00Z", "2026-12-16T13:00Z");
    addAppointment("Personal", "Far away", "2026-12-29T09:00Z", "2026-12-29T10:00Z");
    const std::string ann = ok({"contact", "add", "--store", "Personal", "--subject", "Ann",
                                "--mobile-telephone-number", "+49 30 1"});
    const std::string bob = ok({"contact", "add", "--store", "Personal", "--subject", "Bob"});

    pass();
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(cache.initialRefreshDone);
    EXPECT_EQ(cachedSubjects(store), (std::set<std::string>{"Review", "Lunch"}));
    EXPECT_EQ(cache.contactCache[store].size(), 2u);
    EXPECT_EQ(cache.storeCount, 1u);
    EXPECT_EQ(cache.appointmentFolderCount, 1u);
    EXPECT_EQ(cache.contactCount, 2u);

    // Nothing changed: nothing sent.
    pass();
    EXPECT_TRUE(events().empty());

    const std::string standup =
        addAppointment("Personal", "Standup", "2026-12-14T09:00Z", "2026-12-14T09:15Z",
                       {"--importance", "7", "--sensitivity", "1", "--busy-status", "3"});
    ok({"appointment", "modify", lunch, "--subject", "Long lunch"});
    ok({"appointment", "delete", review});
    const std::string cleo = ok({"contact", "add", "--store", "Personal", "--subject", "Cleo"});
    ok({"contact", "modify", ann, "--nick-name", "Annie"});
    ok({"contact", "delete", bob});
    pass();
    const std::vector<json> sentEvents = events();
    ASSERT_EQ(sentEvents.size(), 6u);
    std::vector<std::string> types;
    for (const json& event : sentEvents) {
        types.push_back(event["msgdata"]["type"]);
        EXPECT_EQ(event["message"], "E_OUTLOOK");
        EXPECT_EQ(event["id"].get<std::string>().size(), 32u);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"new_appointments", "modified_appointments",
                                               "deleted_appointments", "new_contacts",
                                               "modified_contacts", "deleted_contacts"}));
    const std::string id = sentEvents[0]["id"];
    EXPECT_EQ(
        kvl::jsonToText(sentEvents[0]),
        fmt::format(
            R"({{"id":"{}","message":"E_OUTLOOK","msgdata":{{"appointments":[{{"dateEnd":)"
            R"("2026-12-14 09:15:00","dateStart":"2026-12-14 09:00:00","importance":)"
            R"("olImportanceUnknown","itemID":"{}@{}","name":"Standup","options":"",)"
            R"("sensitivity":"olPersonal","status":"olOutOfOffice"}}],"type":"new_appointments"}}}})",
            id, standup, store));
    EXPECT_EQ(sentEvents[1]["msgdata"]["appointments"][0]["name"], "Long lunch");
    // The deleted record is the one last seen.
    const json gone = sentEvents[2]["msgdata"]["appointments"][0];
    EXPECT_EQ(gone["itemID"], review + "@" + store);
    EXPECT_EQ(gone["name"], "Review");
    EXPECT_EQ(gone["importance"], "olImportanceHigh");
    EXPECT_EQ(gone["sensitivity"], "olPrivate");
    EXPECT_EQ(gone["status"], "olBusy");
    EXPECT_EQ(sentEvents[3]["msgdata"]["contacts"][0]["id"], cleo + store);
    EXPECT_EQ(sentEvents[4]["msgdata"]["contacts"][0]["nickName"], "Annie");
    EXPECT_EQ(sentEvents[4]["msgdata"]["contacts"][0]["mobileTelephone"], "+49301");
    EXPECT_EQ(sentEvents[5]["msgdata"]["contacts"][0]["name"], "Bob");
    EXPECT_EQ(cachedSubjects(store), (std::set<std::string>{"Standup", "Long lunch"}));
}

TEST_F(ItemCacheTest, ANotifiedItemIsModifiedAndTheWindowMoves) {
    const std::string store = addStore("Personal");
    const std::string early =
        addAppointment("Personal", "Early", "2026-12-14T07:00Z", "2026-12-14T08:00Z");
    const std::string late =
        addAppointment("Personal", "Late", "2026-12-28T06:01Z", "2026-12-28T07:00Z");
    pass();
    EXPECT_EQ(cachedSubjects(store), (std::set<std::string>{"Early"}));

    // A notification marks an item: reported as modified although nothing of it differs, once.
    cache.recordItemChange(store, early);
    pass();
    std::vector<json> sentEvents = events();
    ASSERT_EQ(sentEvents.size(), 1u);
    EXPECT_EQ(sentEvents[0]["msgdata"]["type"], "modified_appointments");
    EXPECT_EQ(sentEvents[0]["msgdata"]["appointments"][0]["itemID"], early + "@" + store);
    pass();
    EXPECT_TRUE(events().empty());

    // One second after its end the item is gone; the one 14 days ahead comes in.
    now = kvlt::ticksOf(2026, 12, 14, 8) + kTicksPerSecond;
    pass();
    sentEvents = events();
    ASSERT_EQ(sentEvents.size(), 2u);
    EXPECT_EQ(sentEvents[0]["msgdata"]["type"], "new_appointments");
    EXPECT_EQ(sentEvents[0]["msgdata"]["appointments"][0]["itemID"], late + "@" + store);
    EXPECT_EQ(sentEvents[1]["msgdata"]["type"], "deleted_appointments");
    EXPECT_EQ(sentEvents[1]["msgdata"]["appointments"][0]["itemID"], early + "@" + store);
    EXPECT_EQ(cachedSubjects(store), (std::set<std::string>{"Late"}));
}

TEST_F(ItemCacheTest, AFolderThatCannotBeReadIsSkippedAndThePassGoesOn) {
    const std::string personal = addStore("Personal");
    const std::string work = addStore("Work", false);
    const std::string review =
        addAppointment("Personal", "Review", "2026-12-15T09:00Z", "2026-12-15T10:00Z");
    addAppointment("Work", "Planning", "2026-12-15T11:00Z", "2026-12-15T12:00Z");
    pass();
    const std::string standup =
        addAppointment("Work", "Standup", "2026-12-16T09:00Z", "2026-12-16T09:15Z");
    const std::string ann = ok({"contact", "add", "--store", "Personal", "--subject", "Ann"});

    // The first store's calendar fails: the pass still completes, its contacts and the second
    // store are read. A calendar that cannot be read is not an empty one: its items stay cached
    // and none of them is reported deleted, also not one that a notification marked.
    kvlt::makeCalendarUnreadable(dir.file("store.db"), "Personal");
    cache.recordItemChange(personal, review);
    pass();
    EXPECT_EQ(log.startingWith("GetContentsTable() failed").size(), 1u);
    std::vector<json> sentEvents = events();
    ASSERT_EQ(sentEvents.size(), 2u);
    EXPECT_EQ(sentEvents[0]["msgdata"]["type"], "new_contacts");
    EXPECT_EQ(sentEvents[0]["msgdata"]["contacts"][0]["id"], ann + personal);
    EXPECT_EQ(sentEvents[1]["msgdata"]["type"], "new_appointments");
    EXPECT_EQ(sentEvents[1]["msgdata"]["appointments"][0]["itemID"], standup + "@" + work);
    EXPECT_EQ(cachedSubjects(personal), (std::set<std::string>{"Review"}));
    EXPECT_EQ(cachedSubjects(work), (std::set<std::string>{"Planning", "Standup"}));
    EXPECT_EQ(cache.storeCount, 2u);

    // Read again, the calendar's item is the cached one; the notified change is reported now.
    kvlt::makeCalendarReadable(dir.file("store.db"));
    pass();
    sentEvents = events();
    ASSERT_EQ(sentEvents.size(), 1u);
    EXPECT_EQ(sentEvents[0]["msgdata"]["type"], "modified_appointments");
    EXPECT_EQ(sentEvents[0]["msgdata"]["appointments"][0]["itemID"], review + "@" + personal);
}

TEST_F(ItemCacheTest, ContactsOrChildCalendarsThatCannotBeReadKeepTheStoresItems) {
    const std::string store = addStore("Personal");
    std::string calendar;
    const json listed = list();
    for (const auto& profile : listed["profiles"])
        for (const auto& folder : profile["stores"][0]["folders"])
            if (folder["name"] == "Calendar")
                calendar = folder["entryId"];
    ASSERT_FALSE(calendar.empty());
    const std::string team = ok({"folder", "add", "Team", "--store", "Personal", "--parent",
                                 calendar, "--class", "IPF.Appointment"});
    addAppointment("Personal", "Review", "2026-12-15T09:00Z", "2026-12-15T10:00Z");
    ok({"appointment", "add", "--folder", team, "--subject", "Team meeting", "--start",
        "2026-12-15T11:00Z", "--end", "2026-12-15T12:00Z"});
    ok({"contact", "add", "--store", "Personal", "--subject", "Ann"});
    pass();
    const std::set<std::string> appointments{"Review", "Team meeting"};
    ASSERT_EQ(cachedSubjects(store), appointments);
    ASSERT_EQ(cache.contactCache[store].size(), 1u);

    struct Case {
        const char* what;
        void (*spoil)(const std::string& db);
        void (*mend)(const std::string& db);
        const char* failure;
    };
    const Case cases[] = {
        {"contact folder",
         [](const std::string& db) {
             kvlt::makeItemsUnreadable(db, "Personal", "contacts_folder");
         },
         kvlt::makeItemsReadable, "GetContentsTable() failed"},
        {"folders below the calendar",
         [](const std::string& db) { kvlt::makeChildCalendarsUnreadable(db, "Personal"); },
         kvlt::makeFoldersReadable, "GetHierarchyTable() failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t failures = log.startingWith(c.failure).size();
        c.spoil(dir.file("store.db"));
        pass();
        EXPECT_GT(log.startingWith(c.failure).size(), failures);
        EXPECT_TRUE(events().empty());
        EXPECT_EQ(cachedSubjects(store), appointments);
        EXPECT_EQ(cache.contactCache[store].size(), 1u);
        c.mend(dir.file("store.db"));
        pass();
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(ItemCacheTest, NoProviderMeansNoPassAndALoaderAttemptEveryFiveSeconds) {
    kvl::ItemCache bare{[this](std::string text) { sent.push_back(std::move(text)); },
                        []() -> std::unique_ptr<kvl::mapi::Loader> {
                            throw std::runtime_error("No MAPI provider");
                        }};
    EXPECT_EQ(bare.refresh(), kvl::ItemCache::PassResult::NoMapi);
    EXPECT_EQ(bare.refresh(), kvl::ItemCache::PassResult::NoMapi);
    EXPECT_EQ(log.startingWith("Creating loader").size(), 1u);
    EXPECT_EQ(log.startingWith("Couldn't create loader: No MAPI provider").size(), 1u);
    bare.lastLoaderAttempt -= std::chrono::seconds(5);
    EXPECT_EQ(bare.refresh(), kvl::ItemCache::PassResult::NoMapi);
    EXPECT_EQ(log.startingWith("Couldn't create loader: No MAPI provider").size(), 2u);
    EXPECT_FALSE(bare.initialRefreshDone);
    EXPECT_EQ(bare.allContacts()["contacts"], json::array());
    EXPECT_EQ(bare.allAppointments(0, -1)["appointments"], json::array());
    EXPECT_TRUE(sent.empty());
    const std::vector<json> reports = usage.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (json{{"logMessageType", "loader_failed"},
                                {"message", R"({"description":"No MAPI provider"})"}}));
}

TEST_F(ItemCacheTest, TheSessionAndTheStoresAreKeptForTheProcess) {
    const std::string store = addStore("Personal");
    addAppointment("Personal", "Review", "2026-12-15T09:00Z", "2026-12-15T10:00Z");
    pass();
    const kvl::mapi::Loader* session = cache.loader.get();
    const std::string added = addStore("Added", false);
    addAppointment("Added", "Planning", "2026-12-16T09:00Z", "2026-12-16T10:00Z");

    // Passes whose folders cannot be read, then good ones: neither the loader nor the store list
    // is made again, so the store added to the profile is not seen.
    kvlt::makeCalendarUnreadable(dir.file("store.db"), "Personal");
    for (int i = 0; i < 4; ++i)
        pass();
    kvlt::makeCalendarReadable(dir.file("store.db"));
    pass();
    EXPECT_EQ(cache.loader.get(), session);
    EXPECT_EQ(cache.stores.size(), 1u);
    EXPECT_EQ(log.startingWith("Creating loader").size(), 1u);
    EXPECT_EQ(log.startingWith("Loading stores").size(), 1u);
    EXPECT_EQ(cache.appointmentCache.count(added), 0u);
    EXPECT_EQ(cachedSubjects(store), (std::set<std::string>{"Review"}));
}

TEST_F(ItemCacheTest, StoresThatCannotBeLoadedAreTriedAgainWithTheSameLoader) {
    struct NoStores : kvl::mapi::Loader {
        std::vector<std::shared_ptr<kvl::mapi::Store>> getStores() override { return {}; }
        bool listStores(std::vector<kvl::mapi::StoreRow>&) override { return false; }
    };
    int made = 0;
    kvl::ItemCache bare{[](std::string) {},
                        [&made]() -> std::unique_ptr<kvl::mapi::Loader> {
                            ++made;
                            return std::make_unique<NoStores>();
                        }};
    for (int i = 0; i < 4; ++i) {
        if (i > 0)
            bare.lastStoresAttempt -= std::chrono::seconds(5);
        EXPECT_EQ(bare.refresh(), kvl::ItemCache::PassResult::NoMapi);
    }
    EXPECT_TRUE(bare.loader);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(log.startingWith("Loading stores").size(), 4u);
    // Within 5 s of the last attempt the stores are not tried.
    EXPECT_EQ(bare.refresh(), kvl::ItemCache::PassResult::NoMapi);
    EXPECT_EQ(log.startingWith("Loading stores").size(), 4u);
}

// Calendar folders of two stores of one name, each with a child calendar; the settings file
// decides which are read.
class FolderExclusions : public ItemCacheTest {
  protected:
    void SetUp() override {
        ItemCacheTest::SetUp();
        first = addStore("Work");
        second = addStore("Work", false);
        const nlohmann::json stores = list();
        std::vector<std::string> calendars;
        for (const auto& profile : stores["profiles"])
            for (const auto& store : profile["stores"])
                for (const auto& folder : store["folders"])
                    if (folder["name"] == "Calendar")
                        calendars.push_back(folder["entryId"]);
        ASSERT_EQ(calendars.size(), 2u) << stores.dump();
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string child = ok({"folder", "add", "Team", "--store", "Work", "--parent",
                                          calendars[i], "--class", "IPF.Appointment"});
            ok({"appointment", "add", "--folder", calendars[i], "--subject",
                "Main " + std::to_string(i), "--start", "2026-12-15T09:00Z", "--end",
                "2026-12-15T10:00Z"});
            ok({"appointment", "add", "--folder", child, "--subject", "Team " + std::to_string(i),
                "--start", "2026-12-15T11:00Z", "--end", "2026-12-15T12:00Z"});
        }
    }
    void write(const std::string& name, const json& settings) {
        kvlt::writeText(settingsFolder + "/" + name, settings.dump());
    }
    // Subjects of both stores' cached appointments after a pass.
    std::set<std::string> synced() {
        pass();
        std::set<std::string> subjects = cachedSubjects(first);
        for (const std::string& s : cachedSubjects(second))
            subjects.insert(s);
        return subjects;
    }

    std::string first;
    std::string second;
};

TEST_F(FolderExclusions, TheSettingsFileDecidesWhichCalendarsAreRead) {
    // No file: everything.
    EXPECT_EQ(synced(), (std::set<std::string>{"Main 0", "Team 0", "Main 1", "Team 1"}));
    EXPECT_EQ(cache.appointmentFolderCount, 4u);
    EXPECT_EQ(cache.appointmentFolderSkippedCount, 0u);

    // "settings.json" without "sync_new_event_folders": folders it does not list are left out;
    // its entries name the first store of the name only.
    write("settings.json", {{"event_folders",
                             {{{"store_name", "Work"}, {"name", "Team"}, {"is_synced", true}},
                              {{"store_name", "Nowhere"}, {"name", "Team"}},
                              {{"store_name", "Work"}, {"name", ""}}}}});
    EXPECT_EQ(synced(), (std::set<std::string>{"Team 0"}));
    EXPECT_EQ(cache.appointmentFolderSkippedCount, 3u);
    EXPECT_EQ(log.startingWith("Unknown store name 'Nowhere'").size(), 1u);
    EXPECT_EQ(cache.folderExceptions.size(), 1u);
    EXPECT_FALSE(cache.folderExceptions[first]["Team"]);

    // "event_folders.json" comes first; unlisted folders follow "sync_new_event_folders".
    write("event_folders.json",
          {{"sync_new_event_folders", true},
           {"event_folders",
            {{{"store_name", "Work"}, {"name", "Calendar"}, {"is_synced", false}}}}});
    EXPECT_EQ(synced(), (std::set<std::string>{"Team 0", "Main 1", "Team 1"}));
    const json folders = cache.allFolders()["folders"];
    EXPECT_EQ(folders, json::parse(fmt::format(
                           R"([{{"isEnabled":true,"name":"Calendar","storeId":"{}"}}])", first)));

    // Once read, the exclusions stay when the files go.
    std::filesystem::remove(settingsFolder + "/event_folders.json");
    std::filesystem::remove(settingsFolder + "/settings.json");
    EXPECT_EQ(synced(), (std::set<std::string>{"Team 0", "Main 1", "Team 1"}));

    // A broken file: the pass goes on, without the entries of the file.
    kvlt::writeText(settingsFolder + "/settings.json", "{\"sync_new_event_folders\": tru");
    EXPECT_EQ(synced(), (std::set<std::string>{"Main 0", "Team 0", "Main 1", "Team 1"}));
    EXPECT_EQ(log.startingWith("Couldn't load folder exceptions file: ").size(), 1u);
}

}  // namespace
