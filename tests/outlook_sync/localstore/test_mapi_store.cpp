// The local store's provider driven through its ten exports, as TavrinOutlookSync drives a MAPI
// provider, on stores that kvl-store made.

#include <algorithm>
#include <set>
#include <sstream>

#include "ext/registry/RegistryStore.h"
#include "outlook_sync/recurrence/AppointmentRecurrence.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/RecurrenceTime.h"
#include "tests/outlook_sync/localstore/MapiHarness.h"

namespace {

using kvlt::Ref;
using kvlt::Tags;

constexpr ULONG kNamedAppointment[] = {0x820D, 0x820E, 0x8215, 0x8205, 0x8223,
                                       0x8216, 0x8233, 0x8235, 0x8236};
constexpr ULONG kNamedAddress[] = {0x801A, 0x801B, 0x801C, 0x8062, 0x8083, 0x8093, 0x80A3};

// The tags of named properties (MNID_ID in the set) through GetIDsFromNames; *hr its result.
std::vector<ULONG> namedTags(IMAPIFolder* folder, const GUID& set, const ULONG* ids, std::size_t n,
                             ULONG flags, HRESULT* hr, kvlt::MapiApi& api) {
    std::vector<MAPINAMEID> names(n);
    std::vector<MAPINAMEID*> pointers(n);
    GUID guid = set;
    for (std::size_t i = 0; i < n; ++i) {
        names[i].lpguid = &guid;
        names[i].ulKind = MNID_ID;
        names[i].Kind.lID = static_cast<LONG>(ids[i]);
        pointers[i] = &names[i];
    }
    SPropTagArray* tags = nullptr;
    *hr = folder->GetIDsFromNames(static_cast<ULONG>(n), pointers.data(), flags, &tags);
    std::vector<ULONG> out;
    if (tags)
        out.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
    api.freeBuffer(tags);
    return out;
}

class MapiStoreTest : public kvlt::LocalStoreTest {
  protected:
    // Profile "Main" with store "Personal"; answers the store's entry id.
    std::string basicStore(const std::vector<std::string>& storeOptions = {}) {
        ok({"profile", "add", "Main", "--default"});
        std::vector<std::string> args{"store", "add", "Personal", "--profile", "Main", "--default"};
        args.insert(args.end(), storeOptions.begin(), storeOptions.end());
        return ok(args);
    }
    std::string folderId(const std::string& storeName, const std::string& folderName) {
        const nlohmann::json stores = list();
        for (const auto& profile : stores["profiles"])
            for (const auto& store : profile["stores"])
                if (store["name"] == storeName)
                    for (const auto& folder : store["folders"])
                        if (folder["name"] == folderName)
                            return folder["entryId"];
        return {};
    }
    // Every row of a table from the start, read with QueryRows of `page` rows.
    std::vector<std::vector<std::string>> readRows(IMAPITable* table, LONG page,
                                                   std::vector<ULONG>* pageSizes = nullptr) {
        std::vector<std::vector<std::string>> rows;
        EXPECT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        for (;;) {
            SRowSet* set = nullptr;
            EXPECT_EQ(table->QueryRows(page, 0, &set), S_OK);
            if (!set)
                break;
            const ULONG n = set->cRows;
            if (pageSizes && n)
                pageSizes->push_back(n);
            for (ULONG i = 0; i < n; ++i) {
                std::vector<std::string> row;
                for (ULONG c = 0; c < set->aRow[i].cValues; ++c) {
                    const SPropValue& v = set->aRow[i].lpProps[c];
                    switch (PROP_TYPE(v.ulPropTag)) {
                        case PT_BINARY:
                            row.push_back(kvlt::hexOf(v.Value.bin));
                            break;
                        case PT_UNICODE:
                            row.push_back(kvlt::utf8Of(v.Value.lpszW));
                            break;
                        case PT_STRING8:
                            row.push_back(v.Value.lpszA);
                            break;
                        case PT_BOOLEAN:
                            row.push_back(v.Value.b ? "true" : "false");
                            break;
                        case PT_ERROR:
                            row.push_back("error");
                            break;
                        default:
                            row.push_back(std::to_string(v.Value.l));
                    }
                }
                rows.push_back(std::move(row));
            }
            api.freeProws(set);
            if (n == 0)
                break;
        }
        return rows;
    }
};

TEST_F(MapiStoreTest, ExportsExactlyTheTenMapiFunctions) {
    std::istringstream symbols(
        kvlt::commandOutput("nm -D --defined-only '" + kvlt::MapiApi::libraryPath() + "'"));
    std::set<std::string> names;
    for (std::string line; std::getline(symbols, line);)
        names.insert(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(names, (std::set<std::string>{"FreeProws", "HrGetOneProp", "HrQueryAllRows",
                                            "MAPIAdminProfiles", "MAPIAllocateBuffer",
                                            "MAPIAllocateMore", "MAPIFreeBuffer", "MAPIInitialize",
                                            "MAPILogonEx", "MAPIUninitialize"}));
}

TEST_F(MapiStoreTest, ProfilesStoresAndLogon) {
    ok({"profile", "add", "First"});
    ok({"profile", "add", "Second", "--default"});
    ok({"profile", "add", "Third"});
    const std::string archive = ok({"store", "add", "Archive", "--profile", "Second"});
    const std::string mailbox = ok({"store", "add", "Mailbox", "--profile", "Second", "--default"});
    ok({"store", "add", "Elsewhere", "--profile", "Third"});

    Ref<IMAPISession> none;
    EXPECT_EQ(api.logonEx(0, nullptr, nullptr, 0x80008062, none.out()), MAPI_E_NOT_INITIALIZED);

    Ref<IProfAdmin> admin;
    ASSERT_EQ(api.adminProfiles(0, admin.out()), S_OK);
    Ref<IMAPITable> profiles;
    ASSERT_EQ(admin->GetProfileTable(0, profiles.out()), S_OK);
    Tags profileColumns{PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE};
    ASSERT_EQ(profiles->SetColumns(profileColumns.get(), TBL_BATCH), S_OK);
    EXPECT_EQ(readRows(profiles.get(), 50),
              (std::vector<std::vector<std::string>>{
                  {"First", "false"}, {"Second", "true"}, {"Third", "false"}}));

    // The default profile and a named one; an unknown name is refused.
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMAPISession> third;
    EXPECT_EQ(logon(third, "Third"), S_OK);
    Ref<IMAPISession> unknown;
    EXPECT_EQ(logon(unknown, "Fourth"), MAPI_E_LOGON_FAILED);
    EXPECT_FALSE(unknown);

    Ref<IMAPITable> stores;
    ASSERT_EQ(session->GetMsgStoresTable(0, stores.out()), S_OK);
    Tags storeColumns{PR_ENTRYID, PR_DISPLAY_NAME_W, PR_DISPLAY_NAME_A, PR_DEFAULT_STORE};
    SRowSet* rows = nullptr;
    ASSERT_EQ(api.queryAllRows(stores.get(), storeColumns.get(), nullptr, nullptr, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_EQ(kvlt::hexOf(rows->aRow[0].lpProps[0].Value.bin), archive);
    EXPECT_EQ(kvlt::utf8Of(rows->aRow[0].lpProps[1].Value.lpszW), "Archive");
    EXPECT_STREQ(rows->aRow[0].lpProps[2].Value.lpszA, "Archive");
    EXPECT_EQ(rows->aRow[0].lpProps[3].ulPropTag, PR_DEFAULT_STORE);
    EXPECT_FALSE(rows->aRow[0].lpProps[3].Value.b);
    EXPECT_EQ(kvlt::hexOf(rows->aRow[1].lpProps[0].Value.bin), mailbox);
    EXPECT_TRUE(rows->aRow[1].lpProps[3].Value.b);
    api.freeProws(rows);
}

TEST_F(MapiStoreTest, OpenMsgStoreTakesOnlyTheStoresFlagsAndRecordsTheError) {
    ok({"profile", "add", "Main", "--default"});
    const std::string picky =
        ok({"store", "add", "Picky", "--profile", "Main", "--accept-flags", "0x10", "--error-text",
            "Store is offline", "--error-component", "Local test"});
    const std::string plain = ok({"store", "add", "Plain", "--profile", "Main"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);

    const ULONG attempts[] = {0x80, 0x0, 0x88, 0x8, 0x84, 0x4, 0x90, 0x10, 0x0};
    Ref<IMsgStore> store;
    int opened = -1;
    for (int i = 0; i < 9 && opened < 0; ++i) {
        const HRESULT hr = openStore(session.get(), picky, attempts[i], store);
        if (SUCCEEDED(hr)) {
            opened = i;
            break;
        }
        MAPIERROR* error = nullptr;
        ASSERT_EQ(session->GetLastError(hr, MAPI_UNICODE, &error), S_OK);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(kvlt::utf8Of(error->lpszError), "Store is offline");
        EXPECT_EQ(kvlt::utf8Of(error->lpszComponent), "Local test");
        api.freeBuffer(error);
    }
    EXPECT_EQ(opened, 7);
    EXPECT_TRUE(store);

    // No error record for a result that is not the last failure's.
    MAPIERROR* error = nullptr;
    EXPECT_EQ(session->GetLastError(S_OK, MAPI_UNICODE, &error), S_OK);
    EXPECT_EQ(error, nullptr);

    Ref<IMsgStore> other;
    EXPECT_EQ(openStore(session.get(), plain, 0x80, other), S_OK);
    Ref<IMsgStore> missing;
    EXPECT_EQ(openStore(session.get(), "00112233445566778899AABBCCDDEEFF", 0x80, missing),
              MAPI_E_NOT_FOUND);
}

TEST_F(MapiStoreTest, SpecialFoldersNamedPropertiesAndMessages) {
    const std::string storeId = basicStore();
    const std::string appointment =
        ok({"appointment", "add", "--store", "Personal", "--subject", "Series", "--start",
            "2026-12-14T09:00", "--end", "2026-12-14T10:00", "--zone", "CET-1CEST,M3.5.0,M10.5.0/3",
            "--recur", "FREQ=WEEKLY;BYDAY=MO", "--busy-status", "2"});
    ok({"contact",
        "add",
        "--store",
        "Personal",
        "--subject",
        "Ann",
        "--home-address",
        "h",
        "--work-address",
        "w",
        "--other-address",
        "o",
        "--instant-messaging-address",
        "im",
        "--email1-email-address",
        "e1",
        "--email2-email-address",
        "e2",
        "--email3-email-address",
        "e3"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> store;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, store), S_OK);

    // The calendar and contacts ids on the inbox and on the root folder.
    ULONG size = 0;
    ENTRYID* inboxId = nullptr;
    ASSERT_EQ(store->GetReceiveFolder(u"IPM.Note", MAPI_UNICODE, &size, &inboxId, nullptr), S_OK);
    EXPECT_EQ(kvlt::hexOf(SBinary{size, reinterpret_cast<BYTE*>(inboxId)}),
              folderId("Personal", "Inbox"));
    Ref<IMAPIFolder> inbox;
    ASSERT_EQ(openFolder(store.get(), kvlt::hexOf(SBinary{size, reinterpret_cast<BYTE*>(inboxId)}),
                         inbox),
              S_OK);
    api.freeBuffer(inboxId);
    ULONG type = 0;
    IUnknown* rootObject = nullptr;
    ASSERT_EQ(store->OpenEntry(0, nullptr, &IID_IMAPIFolder, 0, &type, &rootObject), S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    Ref<IMAPIFolder> root(static_cast<IMAPIFolder*>(rootObject));
    for (IMAPIFolder* folder : {inbox.get(), root.get()}) {
        for (const auto& [tag, name] :
             {std::pair<ULONG, const char*>{PR_IPM_APPOINTMENT_ENTRYID, "Calendar"},
              {PR_IPM_CONTACT_ENTRYID, "Contacts"}}) {
            SPropValue* value = nullptr;
            ASSERT_EQ(api.getOneProp(folder, tag, &value), S_OK);
            EXPECT_EQ(kvlt::hexOf(value->Value.bin), folderId("Personal", name));
            api.freeBuffer(value);
        }
    }
    SPropValue* value = nullptr;
    Ref<IMAPIFolder> calendar;
    ASSERT_EQ(openFolder(store.get(), folderId("Personal", "Calendar"), calendar), S_OK);
    EXPECT_EQ(api.getOneProp(calendar.get(), PR_IPM_APPOINTMENT_ENTRYID, &value), MAPI_E_NOT_FOUND);
    EXPECT_EQ(value, nullptr);

    // The 16 named properties exist (kvl-store made them); each has its own id.
    HRESULT hr = E_FAIL;
    std::vector<ULONG> tags = namedTags(calendar.get(), PSETID_Appointment, kNamedAppointment,
                                        std::size(kNamedAppointment), 0, &hr, api);
    EXPECT_EQ(hr, S_OK);
    const std::vector<ULONG> address = namedTags(calendar.get(), PSETID_Address, kNamedAddress,
                                                 std::size(kNamedAddress), 0, &hr, api);
    EXPECT_EQ(hr, S_OK);
    tags.insert(tags.end(), address.begin(), address.end());
    std::set<ULONG> ids;
    for (ULONG tag : tags) {
        EXPECT_EQ(PROP_TYPE(tag), PT_UNSPECIFIED);
        EXPECT_GE(PROP_ID(tag), 0x8000u);
        ids.insert(PROP_ID(tag));
    }
    EXPECT_EQ(ids.size(), 16u);
    // An unknown name is not made without MAPI_CREATE, and is with it.
    const ULONG unknown[] = {0x8299};
    EXPECT_EQ(namedTags(calendar.get(), PSETID_Appointment, unknown, 1, 0, &hr, api),
              std::vector<ULONG>{PT_ERROR});
    EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
    const std::vector<ULONG> made =
        namedTags(calendar.get(), PSETID_Appointment, unknown, 1, MAPI_CREATE, &hr, api);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ids.count(PROP_ID(made.at(0))), 0u);

    // A message opened by its id: class, subject as UTF-16 and as 8-bit text, a named value.
    const std::vector<BYTE> id = kvlt::bytesOf(appointment);
    IUnknown* object = nullptr;
    ASSERT_EQ(
        store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                         nullptr, 0, &type, &object),
        S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    Ref<IUnknown> opened(object);
    void* asMessage = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IMessage, &asMessage), S_OK);
    Ref<IMessage> message(static_cast<IMessage*>(asMessage));
    Tags wanted{PR_MESSAGE_CLASS_W, PROP_TAG(PT_STRING8, 0x0037), PROP_TAG(PT_UNICODE, 0x0037),
                CHANGE_PROP_TYPE(tags[3], PT_LONG), PR_DISPLAY_NAME_W};
    ULONG count = 0;
    SPropValue* values = nullptr;
    EXPECT_EQ(message->GetProps(wanted.get(), MAPI_UNICODE, &count, &values),
              MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(kvlt::utf8Of(values[0].Value.lpszW), "IPM.Appointment");
    EXPECT_STREQ(values[1].Value.lpszA, "Series");
    EXPECT_EQ(kvlt::utf8Of(values[2].Value.lpszW), "Series");
    EXPECT_EQ(values[3].Value.l, 2);
    EXPECT_EQ(values[4].ulPropTag, PROP_TAG(PT_ERROR, 0x3001));
    EXPECT_EQ(values[4].Value.err, MAPI_E_NOT_FOUND);
    api.freeBuffer(values);
    void* wrong = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IMAPIFolder, &wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
}

TEST_F(MapiStoreTest, ClipEndRestrictionKeepsCurrentAndOpenAppointments) {
    const std::string storeId = basicStore();
    ok({"appointment", "add", "--store", "Personal", "--subject", "Yesterday", "--start",
        "2020-01-01T09:00Z", "--end", "2020-01-01T10:00Z"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Soon", "--start",
        "2099-01-01T09:00Z", "--end", "2099-01-01T10:00Z"});
    ok({"appointment", "add", "--store", "Personal", "--subject", "Unclipped", "--start",
        "2020-01-01T09:00Z", "--end", "2020-01-01T10:00Z", "--no-clip-end"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> store;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, store), S_OK);
    Ref<IMAPIFolder> calendar;
    ASSERT_EQ(openFolder(store.get(), folderId("Personal", "Calendar"), calendar), S_OK);
    HRESULT hr = E_FAIL;
    const ULONG clip[] = {0x8236};
    const ULONG clipEnd = CHANGE_PROP_TYPE(
        namedTags(calendar.get(), PSETID_Appointment, clip, 1, 0, &hr, api).at(0), PT_SYSTIME);

    Ref<IMAPITable> table;
    ASSERT_EQ(calendar->GetContentsTable(MAPI_UNICODE, table.out()), S_OK);
    Tags columns{PR_SUBJECT_W};
    ASSERT_EQ(table->SetColumns(columns.get(), TBL_BATCH), S_OK);
    // (ClipEnd exists and ClipEnd > now) or not (ClipEnd exists), with now = 2026-01-01.
    SPropValue now{};
    now.ulPropTag = clipEnd;
    now.Value.ft = fileTimeOf(kvlt::ticksOf(2026, 1, 1));
    SRestriction both[2]{};
    both[0].rt = RES_EXIST;
    both[0].res.resExist.ulPropTag = clipEnd;
    both[1].rt = RES_PROPERTY;
    both[1].res.resProperty = SPropertyRestriction{RELOP_GT, clipEnd, &now};
    SRestriction exists{};
    exists.rt = RES_EXIST;
    exists.res.resExist.ulPropTag = clipEnd;
    SRestriction either[2]{};
    either[0].rt = RES_AND;
    either[0].res.resAnd = SAndRestriction{2, both};
    either[1].rt = RES_NOT;
    either[1].res.resNot = SNotRestriction{0, &exists};
    SRestriction restriction{};
    restriction.rt = RES_OR;
    restriction.res.resOr = SOrRestriction{2, either};
    ASSERT_EQ(table->Restrict(&restriction, TBL_BATCH), S_OK);
    EXPECT_EQ(readRows(table.get(), 10000),
              (std::vector<std::vector<std::string>>{{"Soon"}, {"Unclipped"}}));

    // Other relations are refused, not misread.
    both[1].res.resProperty.relop = RELOP_LT;
    EXPECT_EQ(table->Restrict(&restriction, TBL_BATCH), MAPI_E_TOO_COMPLEX);
    ASSERT_EQ(table->Restrict(nullptr, TBL_BATCH), S_OK);
    EXPECT_EQ(readRows(table.get(), 10000).size(), 3u);
}

TEST_F(MapiStoreTest, HierarchyOf150FoldersAndQueryRowsInPagesOf7) {
    const std::string storeId = basicStore({"--page-size", "7"});
    const std::string top = ok({"folder", "add", "Projects", "--store", "Personal"});
    nlohmann::json children = nlohmann::json::array();
    for (int i = 0; i < 10; ++i)
        children.push_back({{"command", "folder add"},
                            {"name", "P" + std::to_string(i)},
                            {"store", "Personal"},
                            {"parent", top}});
    const nlohmann::json childIds = nlohmann::json::parse(applyFile(children));
    nlohmann::json grandchildren = nlohmann::json::array();
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 14; ++j)
            grandchildren.push_back({{"command", "folder add"},
                                     {"name", "P" + std::to_string(i) + "." + std::to_string(j)},
                                     {"store", "Personal"},
                                     {"parent", childIds[i]}});
    applyFile(grandchildren);
    nlohmann::json contacts = nlohmann::json::array();
    for (int i = 0; i < 50; ++i)
        contacts.push_back({{"command", "contact add"},
                            {"store", "Personal"},
                            {"subject", "C" + std::to_string(i)}});
    applyFile(contacts);

    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> store;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, store), S_OK);
    Ref<IMAPIFolder> projects;
    ASSERT_EQ(openFolder(store.get(), top, projects), S_OK);
    Ref<IMAPITable> deep;
    ASSERT_EQ(projects->GetHierarchyTable(MAPI_UNICODE | CONVENIENT_DEPTH, deep.out()), S_OK);
    Tags folderColumns{PR_DISPLAY_NAME_W};
    ASSERT_EQ(deep->SetColumns(folderColumns.get(), TBL_BATCH), S_OK);
    std::vector<ULONG> pages;
    const auto all = readRows(deep.get(), 100, &pages);
    ASSERT_EQ(all.size(), 150u);
    // Depth first: each child before its own children.
    EXPECT_EQ(all[0][0], "P0");
    EXPECT_EQ(all[1][0], "P0.0");
    EXPECT_EQ(all[15][0], "P1");
    EXPECT_TRUE(std::all_of(pages.begin(), pages.end(), [](ULONG n) { return n <= 7; }));
    Ref<IMAPITable> direct;
    ASSERT_EQ(projects->GetHierarchyTable(MAPI_UNICODE, direct.out()), S_OK);
    ASSERT_EQ(direct->SetColumns(folderColumns.get(), TBL_BATCH), S_OK);
    EXPECT_EQ(readRows(direct.get(), 100).size(), 10u);

    Ref<IMAPIFolder> contactFolder;
    ASSERT_EQ(openFolder(store.get(), folderId("Personal", "Contacts"), contactFolder), S_OK);
    Ref<IMAPITable> table;
    ASSERT_EQ(contactFolder->GetContentsTable(MAPI_UNICODE, table.out()), S_OK);
    Tags columns{PR_SUBJECT_W, PR_MESSAGE_CLASS_W};
    ASSERT_EQ(table->SetColumns(columns.get(), TBL_BATCH), S_OK);
    pages.clear();
    const auto rows = readRows(table.get(), 10000, &pages);
    ASSERT_EQ(rows.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(rows[static_cast<std::size_t>(i)],
                  (std::vector<std::string>{"C" + std::to_string(i), "IPM.Contact"}));
    EXPECT_EQ(pages, (std::vector<ULONG>{7, 7, 7, 7, 7, 7, 7, 1}));
    // SeekRow moves the cursor; HrQueryAllRows collects every page.
    LONG sought = 0;
    ASSERT_EQ(table->SeekRow(BOOKMARK_BEGINNING, 48, &sought), S_OK);
    EXPECT_EQ(sought, 48);
    SRowSet* set = nullptr;
    ASSERT_EQ(api.queryAllRows(table.get(), columns.get(), nullptr, nullptr, 0, &set), S_OK);
    EXPECT_EQ(set->cRows, 50u);
    api.freeProws(set);
}

TEST_F(MapiStoreTest, ChangesOfAnotherProcessArriveAsOneBatchEach) {
    const std::string storeId = basicStore();
    ok({"profile", "add", "Quiet"});
    const std::string refusing =
        ok({"store", "add", "Refusing", "--profile", "Main", "--refuse-advise"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> store;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, store), S_OK);
    kvlt::RecordingSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(store->Advise(0, nullptr, 0x3C, &sink, &connection), S_OK);
    EXPECT_EQ(sink.count.load(), 2u);

    Ref<IMsgStore> other;
    ASSERT_EQ(openStore(session.get(), refusing, 0x80, other), S_OK);
    kvlt::RecordingSink refused;
    ULONG_PTR none = 0;
    EXPECT_TRUE(FAILED(other->Advise(0, nullptr, 0x3C, &refused, &none)));
    EXPECT_EQ(refused.count.load(), 1u);

    using Batch = kvlt::RecordingSink::Batch;
    std::vector<Batch> expected;
    auto arrives = [&](const Batch& batch) {
        expected.push_back(batch);
        EXPECT_TRUE(kvlt::eventually([&] { return sink.taken().size() >= expected.size(); }));
        EXPECT_EQ(sink.taken(), expected);
    };
    const std::string id = ok({"appointment", "add", "--store", "Personal", "--subject", "A",
                               "--start", "2030-01-01T09:00Z", "--end", "2030-01-01T10:00Z"});
    arrives({{fnevObjectCreated, id}});
    ok({"appointment", "modify", id, "--subject", "B"});
    arrives({{fnevObjectModified, id}});
    // A change of another store is not this store's.
    ok({"contact", "add", "--store", "Refusing", "--subject", "X"});
    ok({"appointment", "delete", id});
    arrives({{fnevObjectDeleted, id}});
    const nlohmann::json made = nlohmann::json::parse(applyFile(nlohmann::json::array(
        {{{"command", "contact add"}, {"store", "Personal"}, {"subject", "C1"}},
         {{"command", "contact add"}, {"store", "Personal"}, {"subject", "C2"}}})));
    arrives({{fnevObjectCreated, made[0]}, {fnevObjectCreated, made[1]}});

    // A deleted item's id names nothing any more.
    const std::vector<BYTE> gone = kvlt::bytesOf(id);
    IUnknown* object = nullptr;
    ULONG type = 0;
    EXPECT_EQ(
        store->OpenEntry(static_cast<ULONG>(gone.size()),
                         reinterpret_cast<const ENTRYID*>(gone.data()), nullptr, 0, &type, &object),
        MAPI_E_NOT_FOUND);

    EXPECT_EQ(store->Unadvise(connection), S_OK);
    EXPECT_EQ(sink.count.load(), 1u);
    EXPECT_EQ(store->Unadvise(connection), MAPI_E_NOT_FOUND);
}

TEST_F(MapiStoreTest, ToolRefusesBadInputAndChangesNothing) {
    basicStore();
    const nlohmann::json before = list();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"appointment", "add", "--store", "Personal", "--start", "2026-02-30T09:00", "--end",
          "2026-03-01T09:00"},
         "bad time"},
        {{"appointment", "add", "--store", "Personal", "--start", "2026-02-03T09:00", "--end",
          "2026-02-03T10:00", "--recur", "FREQ=WEEKLY;BYDAY=XX"},
         "bad weekday"},
        {{"appointment", "add", "--store", "Personal", "--start", "2026-02-03T09:00", "--end",
          "2026-02-03T10:00", "--zone", "CET-1CEST,J60,J300"},
         "Mm.w.d"},
        {{"appointment", "add", "--store", "Nowhere", "--start", "2026-02-03T09:00Z", "--end",
          "2026-02-03T10:00Z"},
         "no store named 'Nowhere'"},
        {{"contact", "modify", "00112233445566778899AABBCCDDEEFF", "--subject", "x"}, "no item"},
        {{"contact", "add", "--store", "Personal", "--shoe-size", "42"},
         "unknown option --shoe-size"},
        {{"store", "add", "Again", "--profile", "Nobody"}, "no profile named 'Nobody'"},
        {{"profile", "add", "Main"}, "exists already"},
    };
    for (const Case& c : cases) {
        const kvlt::ToolRun run = tool(c.args);
        EXPECT_NE(run.status, 0) << c.message;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    // One bad command of a file changes nothing of the file's other commands.
    const std::string path = dir.file("bad.json");
    kvlt::writeText(
        path, nlohmann::json::array(
                  {{{"command", "contact add"}, {"store", "Personal"}, {"subject", "Kept?"}},
                   {{"command", "contact add"}, {"store", "Personal"}, {"birthday", "1 May"}}})
                  .dump());
    const kvlt::ToolRun run = tool({"apply", path});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("command 2 of"), std::string::npos) << run.out;
    EXPECT_EQ(list(), before);
}

TEST_F(MapiStoreTest, InitRegistersTheProviderAsTheMailClient) {
    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", dir.file("system"));
    ok({"init", "--register"});
    const ext::RegistryStore machine(dir.file("system") + "/registry.json");
    ext::RegValue value;
    ASSERT_EQ(machine.getValue("Software\\Clients\\Mail", "", ext::kRegAnyType, &value), 0);
    EXPECT_EQ(value.text, "TavrinLocalStore");
    ASSERT_EQ(machine.getValue("Software\\Clients\\Mail\\TavrinLocalStore", "DllPathEx",
                               ext::kRegAnyType, &value),
              0);
    EXPECT_EQ(value.type, ext::RegType::String);
    EXPECT_EQ(value.text, kvlt::MapiApi::libraryPath());
    ASSERT_EQ(machine.getValue("Software\\Tavrin\\OutlookIntegration\\Outlook", "64bit",
                               ext::kRegAnyType, &value),
              0);
    EXPECT_EQ(value.number, 1u);
    ASSERT_EQ(machine.getValue("Software\\Tavrin\\OutlookIntegration\\Outlook", "Path",
                               ext::kRegAnyType, &value),
              0);
    EXPECT_EQ(value.text, kvlt::MapiApi::libraryPath());
}

TEST_F(MapiStoreTest, WeeklySeriesExpandsThroughTheParserToTheRulesDays) {
    const std::string storeId = basicStore();
    ok({"appointment", "add", "--store", "Personal", "--subject", "Standup", "--start",
        "2026-11-30T09:00", "--end", "2026-11-30T09:15", "--zone", "CET-1CEST,M3.5.0,M10.5.0/3",
        "--recur", "FREQ=WEEKLY;BYDAY=MO,WE"});
    Ref<IMAPISession> session;
    ASSERT_EQ(logon(session), S_OK);
    Ref<IMsgStore> store;
    ASSERT_EQ(openStore(session.get(), storeId, 0x80, store), S_OK);
    Ref<IMAPIFolder> calendar;
    ASSERT_EQ(openFolder(store.get(), folderId("Personal", "Calendar"), calendar), S_OK);
    HRESULT hr = E_FAIL;
    const ULONG names[] = {0x8223, 0x8216, 0x8233};
    const std::vector<ULONG> named =
        namedTags(calendar.get(), PSETID_Appointment, names, 3, 0, &hr, api);
    ASSERT_EQ(hr, S_OK);
    Ref<IMAPITable> table;
    ASSERT_EQ(calendar->GetContentsTable(MAPI_UNICODE, table.out()), S_OK);
    Tags columns{CHANGE_PROP_TYPE(named[0], PT_BOOLEAN), CHANGE_PROP_TYPE(named[1], PT_BINARY),
                 CHANGE_PROP_TYPE(named[2], PT_BINARY)};
    ASSERT_EQ(table->SetColumns(columns.get(), TBL_BATCH), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(table->QueryRows(10000, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SRow& row = rows->aRow[0];
    EXPECT_TRUE(row.lpProps[0].Value.b);
    const SBinary& blob = row.lpProps[1].Value.bin;
    const SBinary& zoneBytes = row.lpProps[2].Value.bin;
    ASSERT_EQ(zoneBytes.cb, 48u);
    const auto zone = kvl::TimeZoneStruct::fromBytes(zoneBytes.lpb, zoneBytes.cb);
    ASSERT_TRUE(zone);
    // The window starts on Monday 2026-12-14 at 06:00 UTC and lasts 14 days.
    const std::uint64_t from = kvlt::ticksOf(2026, 12, 14, 6);
    const auto occurrences = kvl::parseAppointmentRecurrence(
        blob.lpb, blob.cb, from, from + 14 * 1440 * kvl::kTicksPerMinute, &*zone);
    std::vector<std::string> starts;
    for (const kvl::Occurrence& o : occurrences)
        starts.push_back(kvlt::timeText(o.start.value_or(0)) + "-" +
                         kvlt::timeText(o.end.value_or(0)).substr(11));
    EXPECT_EQ(starts, (std::vector<std::string>{"2026-12-14 08:00-08:15", "2026-12-16 08:00-08:15",
                                                "2026-12-21 08:00-08:15", "2026-12-23 08:00-08:15",
                                                "2026-12-28 08:00-08:15"}));
    api.freeProws(rows);
}

}  // namespace
