// The logon, the stores and their change notifications on stores that kvl-store made: the logon
// attempts and profile names, the store order and the opening attempts, entry id lengths, the
// default folders and folders by id, and the changes the notifications become.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "outlook_sync/localstore/StoreDatabase.h"
#include "support/Poll.h"
#include "tests/outlook_sync/mapi/MapiSideHarness.h"

namespace {

using kvl::mapi::Store;
using kvlt::ItemChange;

std::vector<std::string> namesOf(const std::vector<std::shared_ptr<Store>>& stores) {
    std::vector<std::string> names;
    for (const auto& store : stores)
        names.push_back(store->getName());
    return names;
}

std::string constructionError(const std::function<void()>& make) {
    try {
        make();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

class MapiStores : public kvlt::MapiSideTest {};

TEST_F(MapiStores, WithoutProfilesOnlyTheDefaultLogonIsTried) {
    EXPECT_EQ(constructionError([&] { loader(); }), "Couldn't get session object (0 profiles)");
    EXPECT_EQ(log.startingWith("Attempt "),
              std::vector<std::string>{"Attempt 0: Logging in with profile '', flags 0x80008062"});
    EXPECT_EQ(log.startingWith("Found 0 profiles").size(), 1u);
    // The failed construction left MAPI as it found it: the next one initialises it anew.
    EXPECT_EQ(log.startingWith("Deinitializing MAPI").size(), 1u);
}

TEST_F(MapiStores, TheDefaultProfileIsNamedFirst) {
    ok({"profile", "add", "First"});
    ok({"profile", "add", "Second", "--default"});
    ok({"profile", "add", "Third"});
    ok({"store", "add", "Mailbox", "--profile", "Second"});
    const auto made = loader();
    const std::vector<std::string> lines = log.lines();
    const auto found = std::find(lines.begin(), lines.end(), "Found 3 profiles");
    ASSERT_NE(found, lines.end());
    ASSERT_GE(lines.end() - found, 4);
    EXPECT_EQ(std::vector<std::string>(found + 1, found + 4),
              (std::vector<std::string>{"- 'Second'", "- 'First'", "- 'Third'"}));
    EXPECT_EQ(log.startingWith("Attempt "),
              std::vector<std::string>{"Attempt 0: Logging in with profile '', flags 0x80008062"});
    std::vector<kvl::mapi::StoreRow> rows;
    ASSERT_TRUE(made->listStores(rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Mailbox");
}

TEST_F(MapiStores, DefaultStoreFirstAndEveryOpeningAttempt) {
    ok({"profile", "add", "Main", "--default"});
    const std::string archive = ok({"store", "add", "Archive", "--profile", "Main"});
    const std::string mailbox = ok({"store", "add", "Mailbox", "--profile", "Main", "--default"});
    ok({"store", "add", "Picky", "--profile", "Main", "--accept-flags", "0x10", "--error-text",
        "Store is offline", "--error-component", "Local test"});
    ok({"store", "add", "Deaf", "--profile", "Main", "--refuse-advise"});
    const auto made = loader();
    const auto stores = made->getStores();
    EXPECT_EQ(namesOf(stores), (std::vector<std::string>{"Mailbox", "Archive", "Picky", "Deaf"}));
    ASSERT_EQ(stores.size(), 4u);
    EXPECT_EQ(stores[0]->getEntryId(), mailbox);
    EXPECT_EQ(stores[1]->getEntryId(), archive);
    EXPECT_EQ(stores[0]->getProperty(kvl::mapi::DisplayNameProperty), "Mailbox");
    EXPECT_EQ(stores[0]->getProperty(7), std::nullopt);
    EXPECT_TRUE(stores[0]->isAdvised());
    EXPECT_TRUE(stores[2]->isAdvised());
    EXPECT_FALSE(stores[3]->isAdvised());

    // Picky opens only with 0x10: at attempt 7, after seven failures and their reasons.
    std::vector<std::string> picky;
    for (const std::string& line : log.startingWith("Attempt #"))
        if (line.find("'Picky'") != std::string::npos)
            picky.push_back(line);
    const unsigned flags[] = {0x80, 0x0, 0x88, 0x8, 0x84, 0x4, 0x90, 0x10};
    ASSERT_EQ(picky.size(), std::size(flags));
    for (std::size_t i = 0; i < std::size(flags); ++i)
        EXPECT_EQ(picky[i], fmt::format("Attempt #{}: Opening message store 'Picky' with flags {}",
                                        i, flags[i]));
    EXPECT_EQ(log.startingWith("Extended info: 'Store is offline' in 'Local test'").size(), 7u);
    EXPECT_EQ(log.startingWith("Getting extended error information").size(), 7u);
}

TEST_F(MapiStores, AnEntryIdOf0x10000BytesIsSkippedOneOf0xFFFFIsOpened) {
    ok({"profile", "add", "Main", "--default"});
    ok({"store", "add", "Huge", "--profile", "Main"});
    ok({"store", "add", "Large", "--profile", "Main"});
    {
        kvl::localstore::Database db(dir.file("store.db"));
        db.exec("UPDATE stores SET entry_id = zeroblob(65536) WHERE name = 'Huge'");
        db.exec("UPDATE stores SET entry_id = randomblob(65535) WHERE name = 'Large'");
    }
    const auto stores = loader()->getStores();
    EXPECT_EQ(namesOf(stores), std::vector<std::string>{"Large"});
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0]->getEntryId().size(), 2u * 0xFFFF);
    EXPECT_EQ(log.startingWith("Entry ID is too long, skipping").size(), 1u);
}

TEST_F(MapiStores, DefaultFoldersAndFoldersByEntryIdText) {
    ok({"profile", "add", "Main", "--default"});
    ok({"store", "add", "Mailbox", "--profile", "Main", "--default"});
    const auto stores = loader()->getStores();
    ASSERT_EQ(stores.size(), 1u);
    Store& store = *stores[0];
    EXPECT_EQ(store.openDefaultFolder(kvl::mapi::CalendarFolder).getName(), "Calendar");
    EXPECT_EQ(store.openDefaultFolder(kvl::mapi::ContactsFolder).getName(), "Contacts");
    EXPECT_FALSE(store.openDefaultFolder(3));
    std::string inbox = folderId("Mailbox", "Inbox");
    std::transform(inbox.begin(), inbox.end(), inbox.begin(), ::tolower);
    EXPECT_EQ(store.openFolder(inbox).getName(), "Inbox");
    EXPECT_FALSE(store.openFolder("A"));
    EXPECT_FALSE(store.openFolder("00112233445566778899AABBCCDDEEFF"));

    struct Case {
        const char* text;
        kvl::mapi::EntryId bytes;
    };
    const Case cases[] = {{"0a1B", {0x0A, 0x1B}}, {"ABC", {0xAB}}, {"A", {}}, {"", {}}};
    for (const Case& c : cases)
        EXPECT_EQ(kvl::mapi::entryIdBytes(c.text), c.bytes) << c.text;
}

TEST_F(MapiStores, NotificationsBecomeItemChangesOneByOne) {
    ok({"profile", "add", "Main", "--default"});
    const std::string storeId = ok({"store", "add", "Mailbox", "--profile", "Main", "--default"});
    const std::string a = ok({"appointment", "add", "--store", "Mailbox", "--subject", "A",
                              "--start", "2030-01-01T09:00Z", "--end", "2030-01-01T10:00Z"});
    const std::string b = ok({"appointment", "add", "--store", "Mailbox", "--subject", "B",
                              "--start", "2030-01-02T09:00Z", "--end", "2030-01-02T10:00Z"});
    const std::string c = ok({"contact", "add", "--store", "Mailbox", "--subject", "C"});
    auto stores = loader()->getStores();
    ASSERT_EQ(stores.size(), 1u);

    std::vector<ItemChange> expected;
    auto arrive = [&](std::vector<ItemChange> more) {
        expected.insert(expected.end(), more.begin(), more.end());
        EXPECT_TRUE(kvlt::eventually([&] { return changes.taken().size() >= expected.size(); }));
        EXPECT_EQ(changes.taken(), expected);
    };
    // A new note is passed over, a new contact is an item of kind 1.
    const nlohmann::json made = nlohmann::json::parse(applyFile(nlohmann::json::array(
        {{{"command", "appointment add"},
          {"store", "Mailbox"},
          {"class", "IPM.Note"},
          {"start", "2030-01-01T09:00Z"},
          {"end", "2030-01-01T10:00Z"}},
         {{"command", "contact add"}, {"store", "Mailbox"}, {"subject", "D"}}})));
    arrive({{storeId, made[1], kvl::mapi::OtherItem, kvl::mapi::ItemCreated}});
    ok({"appointment", "modify", a, "--subject", "A2"});
    arrive({{storeId, a, kvl::mapi::AppointmentItem, kvl::mapi::ItemModified}});
    // The first entry of the batch names an item that is gone by the time it is read: only that
    // entry is passed over, and the deletion is passed on by its id.
    applyFile(
        nlohmann::json::array({{{"command", "appointment modify"}, {"id", a}, {"subject", "A3"}},
                               {{"command", "appointment modify"}, {"id", b}, {"subject", "B2"}},
                               {{"command", "contact modify"}, {"id", c}, {"subject", "C2"}},
                               {{"command", "appointment delete"}, {"id", a}}}));
    arrive({{storeId, b, kvl::mapi::AppointmentItem, kvl::mapi::ItemModified},
            {storeId, c, kvl::mapi::OtherItem, kvl::mapi::ItemModified},
            {storeId, a, kvl::mapi::OtherItem, kvl::mapi::ItemDeleted}});

    // A destroyed store hears of nothing any more.
    stores.clear();
    ok({"appointment", "modify", b, "--subject", "B3"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(changes.taken(), expected);
}

}  // namespace
