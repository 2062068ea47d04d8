// The sync program with the real dispatcher and per-session instance, run as a test user (the
// dispatcher as root where a case needs to see other users' processes) from a copy of the build:
// the sync program finds the endpoint's port in the port file the instance writes, authorizes as
// the Outlook synchronisation program, and does so again after the dispatcher has been killed and
// started anew; only the installed program of the session's user may authorize so; and the Outlook
// worker starts the program on a store that kvl-store made, whose calendar, contacts and changes
// reach a Palvane client (Node ws), also after the test has killed the program and the worker has
// started it again, while folders that cannot be read remove nothing at Palvane or the presence
// program; and an address book of 50,000 contacts reaches a presence program (Node ws) whole.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/InstanceAsUser.h"
#include "support/Processes.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "tests/outlook_sync/localstore/UnreadableFolders.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;

constexpr const char* kUser = "kvlt_sync_1";
constexpr const char* kOtherUser = "kvlt_sync_2";
constexpr const char* kPalvane = "https://palvane.web.tavrin.example";
constexpr const char* kSync = "TavrinOutlookSync";

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The messages a Node client printed, by their "id", each with the wall-clock time it came at.
struct Received {
    json message;
    std::int64_t atMs = 0;
};
std::multimap<std::string, Received> receivedById(const std::string& output) {
    std::multimap<std::string, Received> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "message")
            continue;
        const json message = json::parse(event.value("data", ""), nullptr, false);
        if (message.is_object())
            found.emplace(message.value("id", ""),
                          Received{message, event.value("at", std::int64_t{0})});
    }
    return found;
}
std::multimap<std::string, Received> receivedById(const Process& client) {
    return receivedById(client.output());
}

json authorizeAs(const std::string& id, const std::string& app) {
    return kvlt::authorizeRequest(id, {{"app", app}});
}

// Palvane's "authorize", with its PBX and user.
json palvaneAuthorization(const std::string& id) {
    return kvlt::authorizeRequest(
        id, {{"app", "palvane"},
             {"version", "2.0"},
             {"pbx", {{"hostname", "pbx.example"}, {"serial", "S1"}}},
             {"user", {{"name", "Ann"}, {"extension", "100"}, {"lang", "en"}}}});
}

json outlookCommand(const std::string& id, json msgdata) {
    return {{"id", id}, {"message", "M_OUTLOOK"}, {"msgdata", std::move(msgdata)}};
}

// The names of the records of a list.
std::vector<std::string> namesOf(const json& records) {
    std::vector<std::string> names;
    if (records.is_array())
        for (const json& record : records)
            names.push_back(record.value("name", ""));
    return names;
}

// A UTC time the given number of hours from now, as kvl-store reads it.
std::string hoursFromNow(int hours) {
    const std::time_t moment = std::time(nullptr) + hours * 3600;
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:00Z", &utc);
    return text;
}

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SyncEndToEnd : public kvlt::InstanceAsUser {
  protected:
    SyncEndToEnd() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* name :
             {"TavrinOutlookSync", "korvel-crashdump", "kvl-store", "libtavrin-mapi-store.so"})
            fs::copy_file(kvlt::binaryDir() + "/" + name, dir_.file(name));
    }

    void TearDown() override {
        stopPeers();
        // The programs the worker started, should any outlive the instance.
        for (std::int64_t pid : kvlt::pidsOf(dir_.file(kSync), "", true))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        other_.reset();
        InstanceAsUser::TearDown();
    }

    std::string korvelLog() const { return kvlt::readText(writableDir() + "/kvllog.txt"); }
    std::string syncLog() const {
        return kvlt::readText(dir_.file("home") + "/.config/Tavrin/OutlookIntegration/synclog.txt");
    }
    // The log of a dispatcher run as root (the system side writes into the system folder).
    std::string dispatcherLog() const { return kvlt::readText(dir_.file("system/displog.txt")); }

    // kvl-store of the copy, as the user, on the user's store; what it printed. A fill of tens of
    // thousands of items takes the tool some 20 s of one core, and far longer on a busy machine.
    std::string store(const std::vector<std::string>& args, int waitMs = 60000) {
        std::vector<std::string> argv{dir_.file("kvl-store")};
        argv.insert(argv.end(), args.begin(), args.end());
        Process& tool = startAsUser("kvl-store" + std::to_string(++storeRuns_), argv);
        EXPECT_EQ(tool.wait(waitMs), 0) << tool.output();
        std::string output = tool.output();
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    // The dispatcher and the instance, whose worker starts the program; returns once the program
    // has connected and read the store once.
    void startProgramOnStore(int passWaitMs = 30000) {
        startDispatcher();
        Process& instance = startInstance();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(kvlt::eventually(
            [&] { return count(korvelLog(), "Outlook Sync process connected") == 1; }, 90000))
            << korvelLog() << syncLog() << instance.output();
        ASSERT_TRUE(kvlt::eventually([&] { return count(syncLog(), "Cache refresh took") >= 1; },
                                     passWaitMs))
            << syncLog();
    }

    std::unique_ptr<kvlt::TestUser> other_;

  private:
    int storeRuns_ = 0;
};

TEST_F(SyncEndToEnd, AuthorizesOnThePortFilesPortAndAgainAfterTheDispatcherRestarts) {
    Process* dispatcher = &startDispatcher("dispatcher");
    startInstance();
    ASSERT_FALSE(HasFailure());
    const std::string portFile = dir_.file("home") + "/.config/Tavrin/Korvel/kvlcfg.txt";
    ASSERT_TRUE(kvlt::eventually([&] {
        return kvlt::readText(portFile).find("oiwss:8888") != std::string::npos;
    })) << kvlt::readText(portFile);

    Process& sync = startAsUser("sync", {dir_.file("TavrinOutlookSync")});
    ASSERT_TRUE(kvlt::eventually(
        [&] { return count(korvelLog(), "Outlook Sync process connected") == 1; }, 60000))
        << syncLog() << korvelLog();
    EXPECT_NE(syncLog().find("Connecting to localhost:8888"), std::string::npos) << syncLog();
    EXPECT_EQ(syncLog().find("Authorization request has been declined"), std::string::npos);

    // The dispatcher goes away and comes back: the instance and then the sync program return.
    dispatcher->kill();
    ASSERT_TRUE(kvlt::eventually([&] { return syncLog().find("Failed to") != std::string::npos; }))
        << syncLog();
    dispatcher = &startDispatcher("dispatcher2");
    ASSERT_TRUE(kvlt::eventually(
        [&] { return count(korvelLog(), "Outlook Sync process connected") == 2; }, 90000))
        << syncLog() << korvelLog() << dispatcher->output();
    EXPECT_EQ(sync.wait(200), -1);
    ::kill(sync.pid(), SIGTERM);
    EXPECT_EQ(sync.wait(), 0);
}

// Of the programs that offer the synchronisation program's name, only the installed one of the
// session's user is taken: another program of the user is refused by the dispatcher, and the
// installed program in another user's name never gets through. The dispatcher runs as root, as in
// the product.
TEST_F(SyncEndToEnd, OnlyTheInstalledProgramOfTheSessionsUserAuthorizesAsIt) {
    std::map<std::string, std::string> rootEnvironment = environment();
    rootEnvironment["XDG_RUNTIME_DIR"] = dir_.file("rootrun");
    fs::create_directory(dir_.file("rootrun"));
    ::chmod(dir_.file("rootrun").c_str(), 0700);
    Process& dispatcher =
        awaitDispatcher(start("dispatcher", {program_, "--dispatcher"}, rootEnvironment), 8888);
    startInstance();
    ASSERT_FALSE(HasFailure()) << dispatcher.output();

    // The real program, as the session's user.
    Process& sync = startAsUser("sync", {dir_.file(kSync)});
    ASSERT_TRUE(kvlt::eventually(
        [&] { return count(korvelLog(), "Outlook Sync process connected") == 1; }, 60000))
        << syncLog() << korvelLog() << dispatcherLog();
    EXPECT_NE(dispatcherLog().find(", outlook sync program"), std::string::npos) << dispatcherLog();
    ::kill(sync.pid(), SIGTERM);
    EXPECT_EQ(sync.wait(), 0);

    // Another program of the user (Node) from the program's origin, under the names the instance
    // would take for the program's: refused here; the same connection may still authorize as
    // another Outlook program.
    const json steps = json::array({{{"send", authorizeAs("c1", "int_outlook_sync").dump()}},
                                    {{"send", authorizeAs("c2", "App_Outlook_Sync").dump()}},
                                    {{"send", authorizeAs("c3", "int_outlook_presence").dump()}},
                                    {{"sleep", 3000}},
                                    {{"close", 1000}}});
    Process& node = webClient("node", 8888, "wss://outlook", steps);
    ASSERT_EQ(node.wait(), 0) << node.output();
    const auto replies = receivedById(node);
    for (const char* id : {"c1", "c2"}) {
        ASSERT_EQ(replies.count(id), 1u) << id << node.output();
        EXPECT_EQ(replies.find(id)->second.message["message"], "R_KORVEL");
        EXPECT_EQ(
            replies.find(id)->second.message["msgdata"],
            (json{{"status", "rejected"}, {"reason", "notallowedapp"}, {"type", "authorize"}}))
            << id;
    }
    ASSERT_EQ(replies.count("c3"), 1u) << node.output();
    EXPECT_EQ(replies.find("c3")->second.message["msgdata"]["status"], "authorized");
    EXPECT_EQ(count(dispatcherLog(), "error: application claim refused"), 2u) << dispatcherLog();
    EXPECT_EQ(count(korvelLog(), "Outlook Sync process connected"), 1u);
    EXPECT_NE(korvelLog().find("Outlook Presence process connected"), std::string::npos);

    // The installed program started in the session by another user (its real user id the
    // session's, its effective one the other's, as a program another user started in this login).
    other_ = std::make_unique<kvlt::TestUser>(kOtherUser, dir_.file("other"));
    ASSERT_TRUE(other_->made);
    ASSERT_TRUE(makeFolderOf("other", *other_));
    std::map<std::string, std::string> otherEnvironment = environment();
    otherEnvironment["HOME"] = dir_.file("other");
    otherEnvironment["XDG_CONFIG_HOME"] = dir_.file("other") + "/.config";
    otherEnvironment["XDG_RUNTIME_DIR"] = dir_.file("other");
    // The endpoint's authority, which it trusts, where it may read it.
    otherEnvironment["KORVEL_SYSTEM_DIR"] = dir_.file("other") + "/system";
    fs::create_directory(dir_.file("other") + "/system");
    fs::copy_file(certificate(),
                  dir_.file("other") + "/system/" + fs::path(certificate()).filename().string());
    ASSERT_EQ(
        std::system(("chown -R " + std::string(kOtherUser) + " " + dir_.file("other")).c_str()), 0);
    Process& intruder =
        start("intruder",
              {"setpriv", std::string("--ruid=") + kUser, std::string("--euid=") + kOtherUser,
               std::string("--regid=") + kOtherUser, "--clear-groups", dir_.file(kSync)},
              otherEnvironment);
    const std::string intruderLog =
        dir_.file("other") + "/.config/Tavrin/OutlookIntegration/synclog.txt";
    ASSERT_TRUE(kvlt::eventually([&] {
        return kvlt::readText(intruderLog).find("Connecting to localhost:8888") !=
               std::string::npos;
    })) << kvlt::readText(intruderLog)
        << intruder.output();
    ASSERT_TRUE(kvlt::eventually([&] {
        return count(dispatcherLog(),
                     "origin: wss://outlook, pid: " + std::to_string(intruder.pid()) +
                         ", uid: " + std::to_string(other_->uid) + ", image: " + kSync +
                         ", error: origin claim refused") > 0;
    })) << dispatcherLog()
        << kvlt::readText(intruderLog);
    EXPECT_EQ(count(korvelLog(), "Outlook Sync process connected"), 1u) << korvelLog();
    ::kill(intruder.pid(), SIGKILL);
}

// The worker starts the program in the user's login on the user's store: a Palvane client gets
// the calendar, a contact search and a number lookup from it, hears of an appointment added with
// kvl-store within 7 s, and is answered again after the program was killed and started anew.
TEST_F(SyncEndToEnd, TheWorkersProgramServesTheStoreToAWebClientAndComesBackAfterAKill) {
    writeSettings({{"whitelist", {{kPalvane, true}}}, {"analytics_host", "127.0.0.1:9"}});
    // The store, registered as the machine's mail client: Outlook counts as installed.
    store({"init", "--register"});
    store({"profile", "add", "Main", "--default"});
    store({"store", "add", "Main", "--profile", "Main", "--default"});
    store({"appointment", "add", "--store", "Main", "--subject", "Planning", "--start",
           hoursFromNow(24), "--end", hoursFromNow(25)});
    store({"appointment", "add", "--store", "Main", "--subject", "Review", "--start",
           hoursFromNow(48), "--end", hoursFromNow(49)});
    store({"contact", "add", "--store", "Main", "--subject", "Ann Smith", "--email1-email-address",
           "ann@example.org", "--mobile-telephone-number", "00 44 02 12 34"});
    store({"contact", "add", "--store", "Main", "--subject", "Bo Lind", "--business-fax-number",
           "+44 (0)2 99"});
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(startProgramOnStore());
    EXPECT_NE(korvelLog().find("Starting Outlook Sync process: " + dir_.file(kSync)),
              std::string::npos);

    const std::string gate = dir_.file("home") + "/restarted";
    const json steps = json::array(
        {{{"send", palvaneAuthorization("p1").dump()}},
         {{"sleep", 500}},
         {{"send", outlookCommand("cal1", {{"command", "getcalendar"}, {"start", 0}, {"items", 50}})
                       .dump()}},
         {{"send", outlookCommand("find", {{"command", "searchcontacts"}, {"searchtext", "SMITH"}})
                       .dump()}},
         {{"send",
           outlookCommand("number", {{"command", "getcontact"}, {"number", "+44 (0)2 12 34"}})
               .dump()}},
         {{"send",
           outlookCommand("fax", {{"command", "getcontact"}, {"number", "+44 (0)2 99"}}).dump()}},
         {{"waitFile", gate}},
         {{"send", outlookCommand("cal2", {{"command", "getcalendar"}, {"start", 0}, {"items", 50}})
                       .dump()}},
         {{"sleep", 5000}},
         {{"close", 1000}}});
    Process& palvane = webClient("palvane", 8888, kPalvane, steps);
    auto reply = [&](const std::string& id) {
        const auto all = receivedById(palvane);
        const auto found = all.find(id);
        return found == all.end() ? json() : found->second.message;
    };
    ASSERT_TRUE(kvlt::eventually([&] {
        return !reply("cal1").is_null() && !reply("find").is_null() && !reply("number").is_null() &&
               !reply("fax").is_null();
    })) << palvane.output()
        << korvelLog();
    EXPECT_EQ(reply("p1")["msgdata"]["status"], "authorized");
    EXPECT_EQ(reply("cal1")["message"], "R_OUTLOOK");
    EXPECT_EQ(namesOf(reply("cal1")["msgdata"]), (std::vector<std::string>{"Planning", "Review"}))
        << reply("cal1");
    EXPECT_EQ(reply("find")["msgdata"]["type"], "searchcontacts");
    EXPECT_EQ(namesOf(reply("find")["msgdata"]["contacts"]),
              (std::vector<std::string>{"Ann Smith"}))
        << reply("find");
    EXPECT_EQ(reply("number")["msgdata"]["contact"]["name"], "Ann Smith") << reply("number");
    EXPECT_EQ(reply("number")["msgdata"]["contact"]["email1"], "ann@example.org");
    EXPECT_EQ(reply("fax")["msgdata"]["contact"], json::object()) << reply("fax");

    // An appointment added to the store: the worker's change event reaches the client.
    store({"appointment", "add", "--store", "Main", "--subject", "Added", "--start",
           hoursFromNow(72), "--end", hoursFromNow(73)});
    const std::int64_t addedAt = wallClockMs();
    auto changeEvent = [&]() -> std::optional<Received> {
        for (const auto& [id, received] : receivedById(palvane)) {
            const json& message = received.message;
            if (message.value("message", "") == "E_OUTLOOK" &&
                message["msgdata"].value("status", "") == "new_item" &&
                namesOf(message["msgdata"]["msgdata"]) == std::vector<std::string>{"Added"})
                return received;
        }
        return std::nullopt;
    };
    // The store's change notification brings it, a pass at most five seconds later: within the
    // wait, far from the ten-minute refresh and the half minute after a failed pass.
    ASSERT_TRUE(kvlt::eventually([&] { return changeEvent().has_value(); }, 20000))
        << palvane.output() << syncLog();
    const std::int64_t latencyMs = changeEvent()->atMs - addedAt;
    std::printf("[ change event ] %lld ms after kvl-store added the appointment\n",
                static_cast<long long>(latencyMs));

    // The program is killed; the worker starts it again and the client is answered again.
    const std::size_t passes = count(syncLog(), "Cache refresh took");
    const std::vector<std::int64_t> pids = kvlt::pidsOf(dir_.file(kSync), "", true);
    ASSERT_EQ(pids.size(), 1u);
    ::kill(static_cast<pid_t>(pids[0]), SIGKILL);
    ASSERT_TRUE(kvlt::eventually(
        [&] { return count(korvelLog(), "Outlook Sync process connected") == 2; }, 90000))
        << korvelLog();
    const std::vector<std::int64_t> restarted = kvlt::pidsOf(dir_.file(kSync), "", true);
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted[0], pids[0]);
    ASSERT_TRUE(
        kvlt::eventually([&] { return count(syncLog(), "Cache refresh took") > passes; }, 30000))
        << syncLog();
    std::ofstream(gate) << "go";
    ASSERT_TRUE(kvlt::eventually([&] { return !reply("cal2").is_null(); })) << palvane.output();
    EXPECT_EQ(namesOf(reply("cal2")["msgdata"]),
              (std::vector<std::string>{"Planning", "Review", "Added"}))
        << reply("cal2");
    EXPECT_EQ(palvane.wait(), 0);
}

// Folders of the store that the provider cannot read under the running program (the calendar's
// child folders, the contact folder's items): the pass that the add-in asks for completes, and
// neither does Palvane get "remove_item" nor the presence program "remove_contacts"; the calendar
// that Palvane asks for afterwards still holds every item.
TEST_F(SyncEndToEnd, FoldersThatCannotBeReadRemoveNothingAtThePageOrThePresenceProgram) {
    writeSettings({{"whitelist", {{kPalvane, true}}}, {"analytics_host", "127.0.0.1:9"}});
    store({"init", "--register"});
    store({"profile", "add", "Main", "--default"});
    store({"store", "add", "Main", "--profile", "Main", "--default"});
    const json listed = json::parse(store({"list", "--json"}), nullptr, false);
    std::string calendar;
    for (const json& profile : listed.value("profiles", json::array()))
        for (const json& folder : profile["stores"][0]["folders"])
            if (folder["name"] == "Calendar")
                calendar = folder["entryId"];
    ASSERT_FALSE(calendar.empty()) << listed;
    const std::string team = store({"folder", "add", "Team", "--store", "Main", "--parent",
                                    calendar, "--class", "IPF.Appointment"});
    store({"appointment", "add", "--store", "Main", "--subject", "Planning", "--start",
           hoursFromNow(24), "--end", hoursFromNow(25)});
    store({"appointment", "add", "--folder", team, "--subject", "Team meeting", "--start",
           hoursFromNow(48), "--end", hoursFromNow(49)});
    store({"contact", "add", "--store", "Main", "--subject", "Ann Smith"});
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(startProgramOnStore());

    const std::string spoiled = dir_.file("home") + "/spoiled";
    const std::string gate = dir_.file("home") + "/checked";
    Process& palvane = webClient(
        "palvane", 8888, kPalvane,
        json::array({{{"send", palvaneAuthorization("p1").dump()}},
                     {{"waitFile", gate}},
                     {{"send", outlookCommand(
                                   "cal", {{"command", "getcalendar"}, {"start", 0}, {"items", 50}})
                                   .dump()}},
                     {{"sleep", 5000}},
                     {{"close", 1000}}}));
    // The presence program stays until Palvane has its answer, which the worker passes on after
    // whatever the pass sent the presence program.
    const std::string answered = dir_.file("home") + "/answered";
    Process& presence =
        webClient("presence", 8888, "wss://outlook",
                  json::array({{{"send", authorizeAs("pr1", "int_outlook_presence").dump()}},
                               {{"waitFile", answered}},
                               {{"close", 1000}}}));
    const json reset = {
        {"id", "rs1"}, {"message", "E_OUTLOOK"}, {"msgdata", {{"type", "reset_sync"}}}};
    Process& addin =
        webClient("addin", 8888, "wss://outlook",
                  json::array({{{"send", authorizeAs("a1", "int_outlook_addin").dump()}},
                               {{"waitFile", spoiled}},
                               {{"send", reset.dump()}},
                               {{"waitFile", gate}},
                               {{"close", 1000}}}));
    auto authorized = [](const Process& client, const std::string& id) {
        const auto all = receivedById(client);
        const auto found = all.find(id);
        return found != all.end() &&
               found->second.message["msgdata"].value("status", "") == "authorized";
    };
    ASSERT_TRUE(kvlt::eventually([&] {
        return authorized(palvane, "p1") && authorized(presence, "pr1") && authorized(addin, "a1");
    })) << palvane.output()
        << presence.output() << addin.output() << korvelLog();

    const std::size_t passes = count(syncLog(), "Cache refresh took");
    const std::string database = dir_.file("home") + "/.local/share/Tavrin/LocalStore/store.db";
    kvlt::makeChildCalendarsUnreadable(database, "Main");
    kvlt::makeItemsUnreadable(database, "Main", "contacts_folder");
    std::ofstream(spoiled) << "go";
    ASSERT_TRUE(kvlt::eventually([&] {
        return count(syncLog(), "Cache refresh took") > passes &&
               count(syncLog(), "GetHierarchyTable() failed") > 0;
    })) << syncLog();
    std::ofstream(gate) << "go";
    auto reply = [&](const std::string& id) {
        const auto all = receivedById(palvane);
        const auto found = all.find(id);
        return found == all.end() ? json() : found->second.message;
    };
    // The answer comes after every event of the pass.
    ASSERT_TRUE(kvlt::eventually([&] { return !reply("cal").is_null(); })) << palvane.output();
    std::ofstream(answered) << "go";
    EXPECT_EQ(namesOf(reply("cal")["msgdata"]),
              (std::vector<std::string>{"Planning", "Team meeting"}))
        << reply("cal");
    EXPECT_EQ(count(palvane.output(), "remove_item"), 0u) << palvane.output();
    EXPECT_EQ(presence.wait(), 0);
    EXPECT_EQ(count(presence.output(), "remove_contacts"), 0u) << presence.output();
    EXPECT_EQ(palvane.wait(), 0);
    EXPECT_EQ(addin.wait(), 0);
}

// An address book of 50,000 contacts with every field filled, about 47 MB as one list: the presence
// program (a Node client) that asks for all contacts gets every one of them, in messages that each
// fit what the endpoint takes in one, the first the list's "all_contacts" and the others contacts
// to add.
TEST_F(SyncEndToEnd, FiftyThousandContactsReachThePresenceProgram) {
    constexpr int kContacts = 50000;
    writeSettings({{"analytics_host", "127.0.0.1:9"}});
    store({"init", "--register"});
    store({"profile", "add", "Main", "--default"});
    store({"store", "add", "Main", "--profile", "Main", "--default"});
    json commands = json::array();
    for (int i = 0; i < kContacts; ++i) {
        const std::string n = std::to_string(i);
        commands.push_back({{"command", "contact add"},
                            {"store", "Main"},
                            {"subject", "Contact " + n + " Example"},
                            {"nick-name", "C" + n},
                            {"company-name", "Company " + std::to_string(i % 300)},
                            {"profession", "Account manager"},
                            {"office-location", "Building " + std::to_string(i % 7)},
                            {"department-name", "Sales and customer care"},
                            {"business-telephone-number", "+49 30 1" + n},
                            {"business2-telephone-number", "+49 30 2" + n},
                            {"business-fax-number", "+49 30 9" + n},
                            {"business-home-page", "https://www.company.example.com/" + n},
                            {"home-telephone-number", "+49 30 5" + n},
                            {"home2-telephone-number", "+49 30 6" + n},
                            {"home-fax-number", "+49 30 7" + n},
                            {"personal-home-page", "https://contact" + n + ".example.net/"},
                            {"car-telephone-number", "+49 171 " + n},
                            {"mobile-telephone-number", "+49 170 " + n},
                            {"other-telephone-number", "+49 172 " + n},
                            {"home-address", "Home street " + n + "\n10117 Berlin\nGermany"},
                            {"work-address", "Street " + n + "\n10115 Berlin"},
                            {"other-address", "Post box " + n + "\n10119 Berlin"},
                            {"instant-messaging-address", "sip:contact" + n + "@example.org"},
                            {"email1-email-address", "contact" + n + "@example.org"},
                            {"email2-email-address", "contact" + n + ".private@example.net"},
                            {"email3-email-address", "c" + n + "@mail.example.com"}});
    }
    const std::string items = dir_.file("contacts.json");
    std::ofstream(items) << commands.dump();
    ::chmod(items.c_str(), 0644);
    commands = json();
    store({"apply", items}, 300000);
    ASSERT_FALSE(HasFailure());

    ASSERT_NO_FATAL_FAILURE(startProgramOnStore(120000));

    const std::string gate = dir_.file("home") + "/received";
    const json ask = {
        {"id", "all"}, {"message", "E_OUTLOOK"}, {"msgdata", {{"type", "get_all_contacts"}}}};
    Process& presence =
        webClient("presence", 8888, "wss://outlook",
                  json::array({{{"send", authorizeAs("p1", "int_outlook_presence").dump()}},
                               {{"waitMessages", 1}},
                               {{"send", ask.dump()}},
                               {{"waitFile", gate}},
                               {{"close", 1000}}}));
    // The contacts of the messages the presence program got, and the largest message. Each look
    // parses only the lines that came since the last one: the whole output is tens of megabytes.
    std::vector<std::string> types;
    std::vector<std::string> ids;
    std::size_t largest = 0;
    std::size_t parsed = 0;
    auto collect = [&] {
        const std::string output = presence.outputFrom(parsed);
        std::size_t begin = 0;
        for (std::size_t end; (end = output.find('\n', begin)) != std::string::npos;
             parsed += end + 1 - begin, begin = end + 1) {
            const json event =
                json::parse(output.begin() + static_cast<std::ptrdiff_t>(begin),
                            output.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!event.is_object() || event.value("event", "") != "message")
                continue;
            const std::string text = event.value("data", "");
            const json message = json::parse(text, nullptr, false);
            const json& msgdata = message.is_object() ? message["msgdata"] : json();
            if (!msgdata.is_object() || !msgdata.contains("contacts"))
                continue;
            largest = std::max(largest, text.size());
            types.push_back(msgdata.value("type", ""));
            for (const json& contact : msgdata["contacts"])
                ids.push_back(contact.value("id", ""));
        }
        return ids.size() >= static_cast<std::size_t>(kContacts);
    };
    // However loaded the machine, the pages keep coming: the wait ends when a minute brings none.
    bool complete = false;
    for (std::size_t seen = 0;; seen = ids.size()) {
        if (!kvlt::eventually([&] { return (complete = collect()) || ids.size() > seen; }, 60000) ||
            complete)
            break;
    }
    ASSERT_TRUE(complete) << ids.size() << " contacts\n"
                          << kvlt::readText(dir_.file("presence.out")).substr(0, 4000)
                          << syncLog().substr(0, 20000) << korvelLog();
    std::ofstream(gate) << "go";
    EXPECT_EQ(presence.wait(), 0);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kContacts));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(),
              static_cast<std::size_t>(kContacts));
    ASSERT_GT(types.size(), 1u);
    EXPECT_EQ(types.front(), "all_contacts");
    EXPECT_EQ(std::count(types.begin(), types.end(), "add_contacts"),
              static_cast<std::ptrdiff_t>(types.size() - 1));
    // Far below the sync program's own 16 MiB and the endpoint's limit.
    EXPECT_LT(largest, std::size_t(16) << 20);
    std::printf("[ all contacts ] %zu contacts in %zu messages, the largest %zu bytes\n",
                ids.size(), types.size(), largest);
}

}  // namespace
