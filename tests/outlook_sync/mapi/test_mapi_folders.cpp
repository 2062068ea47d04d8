// The folder queries on stores that kvl-store made, at a fixed moment (Monday 2026-12-14 06:00
// UTC): ended and open appointments, a weekly series expanded over 14 days, a recurrence that
// cannot be read (reported once, without its data), all-day items, contacts with a distribution
// list, tables read in pages of 7, descendant folders and a folder's first message class.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "outlook_sync/app/SyncUsageReporter.h"
#include "outlook_sync/localstore/StoreDatabase.h"
#include "support/HttpPeer.h"
#include "support/RecurrenceTime.h"
#include "support/UsageQuery.h"
#include "tests/outlook_sync/localstore/UnreadableFolders.h"
#include "tests/outlook_sync/mapi/MapiSideHarness.h"
#include "utils/Singleton.h"

namespace {

using kvl::Appointment;
using kvl::mapi::Folder;

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
const std::uint64_t kMonday = kvlt::ticksOf(2026, 12, 14, 6);

std::string timeText(kvl::ItemTime time) {
    return kvlt::timeText(
        static_cast<std::uint64_t>(time.time_since_epoch().count() + kUnixEpochTicks));
}

std::vector<std::string> subjectsOf(const std::vector<Appointment>& appointments) {
    std::vector<std::string> subjects;
    for (const Appointment& a : appointments)
        subjects.push_back(a.subject);
    return subjects;
}

class MapiFolders : public kvlt::MapiSideTest {
  protected:
    // Profile "Main" with the store "Personal".
    std::string basicStore(const std::vector<std::string>& storeOptions = {}) {
        ok({"profile", "add", "Main", "--default"});
        std::vector<std::string> args{"store", "add", "Personal", "--profile", "Main", "--default"};
        args.insert(args.end(), storeOptions.begin(), storeOptions.end());
        return ok(args);
    }
    // The store's default folder of the kind, through a loader kept for the test's life.
    Folder folder(int kind) {
        if (!mapi) {
            mapi = loader();
            stores = mapi->getStores();
        }
        return stores.empty() ? Folder() : stores[0]->openDefaultFolder(kind);
    }
    std::vector<Appointment> appointments(bool* answer = nullptr) {
        std::vector<Appointment> read;
        const bool ok = static_cast<bool>(
            folder(kvl::mapi::CalendarFolder).queryAppointments(0, 10000, read, [] {
                return kMonday;
            }));
        if (answer)
            *answer = ok;
        return read;
    }

    std::unique_ptr<kvl::mapi::Loader> mapi;
    std::vector<std::shared_ptr<kvl::mapi::Store>> stores;
};

TEST_F(MapiFolders, EndedAppointmentsAreLeftOutOpenOnesRead) {
    basicStore();
    ok({"appointment", "add", "--store", "Personal", "--subject", "Yesterday", "--start",
        "2026-12-13T09:00Z", "--end", "2026-12-13T10:00Z"});
    // A table left without rows answers false, and is no failure; what the list held stays.
    std::vector<Appointment> read{Appointment{"kept", "Kept"}};
    const kvl::mapi::QueryResult none =
        folder(kvl::mapi::CalendarFolder).queryAppointments(0, 10000, read, [] { return kMonday; });
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.failed());
    EXPECT_EQ(subjectsOf(read), std::vector<std::string>{"Kept"});

    const std::string open =
        ok({"appointment", "add", "--store", "Personal", "--subject", "Unclipped", "--start",
            "2020-01-01T09:00Z", "--end", "2020-01-01T10:00Z", "--no-clip-end", "--importance", "2",
            "--sensitivity", "3", "--busy-status", "4"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Later", "--start",
        "2026-12-15T09:00Z", "--end", "2026-12-15T09:30Z"});
    bool answer = false;
    const std::vector<Appointment> current = appointments(&answer);
    EXPECT_TRUE(answer);
    ASSERT_EQ(subjectsOf(current), (std::vector<std::string>{"Unclipped", "Later"}));
    EXPECT_EQ(current[0].id, open);
    EXPECT_EQ(timeText(current[0].start), "2020-01-01 09:00");
    EXPECT_EQ(timeText(current[0].end), "2020-01-01 10:00");
    EXPECT_EQ(current[0].importance, 2);
    EXPECT_EQ(current[0].sensitivity, 3);
    EXPECT_EQ(current[0].busyStatus, 4);
    EXPECT_FALSE(current[0].allDayEvent);
    EXPECT_EQ(timeText(current[1].start), "2026-12-15 09:00");
}

TEST_F(MapiFolders, AWeeklySeriesOnMondayAndWednesdayGivesFiveOccurrences) {
    basicStore();
    const std::string series =
        ok({"appointment", "add", "--store", "Personal", "--subject", "Standup", "--start",
            "2026-11-30T09:00", "--end", "2026-11-30T09:15", "--zone", "CET-1CEST,M3.5.0,M10.5.0/3",
            "--recur", "FREQ=WEEKLY;BYDAY=MO,WE", "--busy-status", "2"});
    const std::vector<Appointment> read = appointments();
    std::vector<std::string> ids;
    std::vector<std::string> times;
    for (const Appointment& a : read) {
        ids.push_back(a.id);
        times.push_back(timeText(a.start) + "-" + timeText(a.end).substr(11));
        EXPECT_EQ(a.subject, "Standup");
        EXPECT_EQ(a.busyStatus, 2);
    }
    std::vector<std::string> expectedIds;
    for (unsigned day : {14u, 16u, 21u, 23u, 28u})
        expectedIds.push_back(fmt::format("{}_{:#x}", series, kvlt::minutesOf(2026, 12, day)));
    EXPECT_EQ(ids, expectedIds);
    EXPECT_EQ(times, (std::vector<std::string>{"2026-12-14 08:00-08:15", "2026-12-16 08:00-08:15",
                                               "2026-12-21 08:00-08:15", "2026-12-23 08:00-08:15",
                                               "2026-12-28 08:00-08:15"}));
}

TEST_F(MapiFolders, ACutRecurrenceGivesNoRecordAndOneReportWithoutItsData) {
    kvlt::HttpPeer peer(true);
    kvlt::ScopedEnv config("XDG_CONFIG_HOME", dir.file("config"));
    std::filesystem::create_directories(dir.file("config/Tavrin/Korvel"));
    kvlt::writeText(dir.file("config/Tavrin/Korvel/kvlsettings.json"),
                    nlohmann::json{{"analytics_host", peer.hostAndPort()},
                                   {"analytics_ca_file", peer.certFile()}}
                        .dump());
    basicStore();
    ok({"appointment", "add", "--store", "Personal", "--subject", "Before", "--start",
        "2026-12-14T10:00Z", "--end", "2026-12-14T11:00Z"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Broken", "--start",
        "2026-11-30T09:00", "--end", "2026-11-30T09:15", "--zone", "UTC0", "--recur",
        "FREQ=DAILY"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "After", "--start",
        "2026-12-15T10:00Z", "--end", "2026-12-15T11:00Z"});
    {
        kvl::localstore::Database db(dir.file("store.db"));
        db.exec(
            "UPDATE props SET value = substr(value, 1, 30) WHERE tag = "
            "((SELECT id FROM named_props WHERE lid = 33302) << 16) | 258");
    }
    EXPECT_EQ(subjectsOf(appointments()), (std::vector<std::string>{"Before", "After"}));
    EXPECT_EQ(subjectsOf(appointments()), (std::vector<std::string>{"Before", "After"}));

    auto& reporter = kvl::Singleton<kvl::SyncUsageReporter>::instance();
    reporter.waitForPendingReports();
    std::vector<nlohmann::json> reports;
    for (const nlohmann::json& request : peer.requests()) {
        const auto pairs = kvlt::queryPairs(request.value("body", ""));
        if (pairs.count("data"))
            reports.push_back(nlohmann::json::parse(pairs.at("data"), nullptr, false));
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("errorMessageType", ""), "recurrence_parser_exception");
    const nlohmann::json message =
        nlohmann::json::parse(reports[0].value("message", ""), nullptr, false);
    EXPECT_EQ(message.value("size", 0), 30);
    EXPECT_NE(message.value("description", "").find("outside of 30 bytes bounds"),
              std::string::npos)
        << message;
    EXPECT_FALSE(message.contains("data")) << message;
}

TEST_F(MapiFolders, AllDayItemsAndOccurrencesOfAnAllDaySeries) {
    basicStore();
    ok({"appointment", "add", "--store", "Personal", "--subject", "Holiday", "--start",
        "2026-12-24T00:00Z", "--end", "2026-12-25T00:00Z", "--all-day"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Meeting", "--start",
        "2026-12-22T09:00Z", "--end", "2026-12-22T10:00Z"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Office day", "--start",
        "2026-11-30T00:00", "--end", "2026-12-01T00:00", "--zone", "UTC0", "--all-day", "--recur",
        "FREQ=WEEKLY;BYDAY=TU"});
    std::map<std::string, std::vector<bool>> allDay;
    for (const Appointment& a : appointments())
        allDay[a.subject].push_back(a.allDayEvent);
    EXPECT_EQ(allDay["Holiday"], std::vector<bool>{true});
    EXPECT_EQ(allDay["Meeting"], std::vector<bool>{false});
    // Occurrences are never all-day items.
    EXPECT_EQ(allDay["Office day"], (std::vector<bool>{false, false}));
}

TEST_F(MapiFolders, ContactsWithADistributionList) {
    basicStore();
    // An empty folder answers false, and is no failure.
    std::vector<kvl::Contact> none(1);
    const kvl::mapi::QueryResult empty =
        folder(kvl::mapi::ContactsFolder).queryContacts(0, 10000, none);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(empty.failed());
    EXPECT_EQ(none.size(), 1u);

    const std::string ann =
        ok({"contact", "add", "--store", "Personal", "--subject", "Ann Smith", "--company-name",
            "Tavrin", "--mobile-telephone-number", "+49 30 1", "--email1-email-address",
            "ann@example.org", "--home-address", "1 High St", "--nick-name", "Annie"});
    const std::string team = ok(
        {"contact", "add", "--store", "Personal", "--class", "IPM.DistList", "--subject", "Team"});
    std::vector<kvl::Contact> read;
    ASSERT_TRUE(folder(kvl::mapi::ContactsFolder).queryContacts(0, 10000, read));
    ASSERT_EQ(read.size(), 2u);
    kvl::Contact expected;
    expected.EntryId = ann;
    expected.Subject = "Ann Smith";
    expected.CompanyName = "Tavrin";
    expected.MobileTelephoneNumber = "+49 30 1";
    expected.Email1EmailAddress = "ann@example.org";
    expected.HomeAddress = "1 High St";
    expected.NickName = "Annie";
    EXPECT_TRUE(read[0].equals(expected));
    kvl::Contact list;
    list.EntryId = team;
    list.Subject = "Team";
    EXPECT_TRUE(read[1].equals(list));
}

TEST_F(MapiFolders, TenThousandAndOneAppointmentsReadInPagesOfSeven) {
    basicStore({"--page-size", "7"});
    nlohmann::json adds = nlohmann::json::array();
    for (int i = 0; i < 10001; ++i)
        adds.push_back({{"command", "appointment add"},
                        {"store", "Personal"},
                        {"subject", std::to_string(i)},
                        {"start", "2026-12-20T09:00Z"},
                        {"end", "2026-12-20T10:00Z"}});
    applyFile(adds);
    bool answer = false;
    const std::vector<Appointment> read = appointments(&answer);
    EXPECT_TRUE(answer);
    ASSERT_EQ(read.size(), 10001u);
    EXPECT_EQ(read.front().subject, "0");
    EXPECT_EQ(read.back().subject, "10000");
    EXPECT_TRUE(log.startingWith("Read ").empty());
}

TEST_F(MapiFolders, DescendantFoldersAndTheFirstItemsClass) {
    basicStore();
    const std::string top = ok({"folder", "add", "Projects", "--store", "Personal"});
    nlohmann::json folders = nlohmann::json::array();
    for (int i = 0; i < 120; ++i)
        folders.push_back({{"command", "folder add"},
                           {"name", "P" + std::to_string(i)},
                           {"store", "Personal"},
                           {"parent", top}});
    const nlohmann::json ids = nlohmann::json::parse(applyFile(folders));
    const std::string mixed = ids[0];
    ok({"appointment", "add", "--folder", mixed, "--class", "IPM.Note", "--start",
        "2026-12-20T09:00Z", "--end", "2026-12-20T10:00Z"});
    ok({"appointment", "add", "--folder", mixed, "--start", "2026-12-20T09:00Z", "--end",
        "2026-12-20T10:00Z"});

    folder(kvl::mapi::CalendarFolder);
    ASSERT_EQ(stores.size(), 1u);
    std::vector<kvl::mapi::FolderRow> children;
    ASSERT_TRUE(stores[0]->openFolder(top).queryChildren(children));
    ASSERT_EQ(children.size(), 120u);
    EXPECT_EQ(children[0], (kvl::mapi::FolderRow{mixed, "P0"}));
    EXPECT_EQ(children[119].name, "P119");
    // A folder without descendants answers false and appends nothing; it is no failure.
    const kvl::mapi::QueryResult none = stores[0]->openFolder(ids[1]).queryChildren(children);
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.failed());
    EXPECT_EQ(children.size(), 120u);
    EXPECT_EQ(stores[0]->openFolder(mixed).queryMessageClass(), "IPM.Note");
    EXPECT_EQ(stores[0]->openFolder(ids[1]).queryMessageClass(), "");
    EXPECT_EQ(folder(kvl::mapi::ContactsFolder).queryMessageClass(), "");
}

// A folder whose table cannot be read answers false too, and says that it failed; what the list
// held stays.
TEST_F(MapiFolders, AFolderThatCannotBeReadFailsAndIsNoEmptyOne) {
    basicStore();
    std::string calendar;
    const nlohmann::json listed = list();
    for (const auto& profile : listed["profiles"])
        for (const auto& f : profile["stores"][0]["folders"])
            if (f["name"] == "Calendar")
                calendar = f["entryId"];
    ok({"folder", "add", "Team", "--store", "Personal", "--parent", calendar, "--class",
        "IPF.Appointment"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Review", "--start",
        "2026-12-15T09:00Z", "--end", "2026-12-15T10:00Z"});
    ok({"contact", "add", "--store", "Personal", "--subject", "Ann"});
    const std::string db = dir.file("store.db");
    // The session is made before the store is spoiled (it cannot be opened while it is).
    ASSERT_TRUE(folder(kvl::mapi::CalendarFolder));

    kvlt::makeItemsUnreadable(db, "Personal", "calendar_folder");
    std::vector<Appointment> appointments{Appointment{"kept", "Kept"}};
    const kvl::mapi::QueryResult calendarRead =
        folder(kvl::mapi::CalendarFolder).queryAppointments(0, 10000, appointments, [] {
            return kMonday;
        });
    EXPECT_FALSE(calendarRead);
    EXPECT_TRUE(calendarRead.failed());
    EXPECT_EQ(subjectsOf(appointments), std::vector<std::string>{"Kept"});
    kvlt::makeItemsReadable(db);

    kvlt::makeItemsUnreadable(db, "Personal", "contacts_folder");
    std::vector<kvl::Contact> contacts(1);
    const kvl::mapi::QueryResult contactsRead =
        folder(kvl::mapi::ContactsFolder).queryContacts(0, 10000, contacts);
    EXPECT_FALSE(contactsRead);
    EXPECT_TRUE(contactsRead.failed());
    EXPECT_EQ(contacts.size(), 1u);
    kvlt::makeItemsReadable(db);

    kvlt::makeChildCalendarsUnreadable(db, "Personal");
    std::vector<kvl::mapi::FolderRow> children(1);
    const kvl::mapi::QueryResult childrenRead =
        folder(kvl::mapi::CalendarFolder).queryChildren(children);
    EXPECT_FALSE(childrenRead);
    EXPECT_TRUE(childrenRead.failed());
    EXPECT_EQ(children.size(), 1u);
    kvlt::makeFoldersReadable(db);
    EXPECT_EQ(log.startingWith("GetContentsTable() failed").size(), 2u);
    EXPECT_EQ(log.startingWith("GetHierarchyTable() failed").size(), 1u);
}

}  // namespace
