// The sync program as it runs, on stores that kvl-store made, linked to a stand-in of Korvel's
// endpoint (Node ws over TLS with the certificate of the local authority that the test makes) and
// reporting to a local HTTPS usage stub: what the first pass sends, the change events of a store
// change, the refresh schedule after notifications, a calendar that cannot be read, a machine
// without a MAPI provider, and the order of the teardown. The periods run five times faster
// (KORVEL_SYNC_TIME_DIVISOR): 600 s is 120 s, 30 s is 6 s and 5 s is 1 s. What a pass compares and
// sends is shown case by case on the cache itself (test_item_cache); here the program's parts are
// seen working together.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "outlook_sync/localstore/StoreDatabase.h"
#include "support/HttpPeer.h"
#include "support/UsageQuery.h"
#include "support/WssTestSupport.h"
#include "tests/outlook_sync/localstore/MapiHarness.h"
#include "tests/outlook_sync/localstore/UnreadableFolders.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kDivisor = 5;
// The scaled periods in milliseconds.
constexpr std::int64_t kChangeDelayMs = 5000 / kDivisor;
constexpr std::int64_t kRecentMs = 30000 / kDivisor;
constexpr std::int64_t kPeriodMs = 600000 / kDivisor;
// Log times are written to the millisecond.
constexpr std::int64_t kLogSlackMs = 2;

struct LogRecord {
    std::int64_t ms = 0;  // since the epoch, read as if the log's local time were UTC
    std::string level;
    std::string text;
};

struct UsageEvent {
    std::string name;
    json data;
};

// The day after today (UTC) as YYYY-MM-DD, for items inside the program's 14-day window.
std::string dayAhead(int days) {
    const std::time_t at = std::time(nullptr) + days * 86400;
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

class SyncCacheProgram : public kvlt::LocalStoreTest {
  protected:
    void SetUp() override {
        LocalStoreTest::SetUp();
        if (HasFatalFailure())
            return;
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        wss::TlsSettings settings;
        settings.folder = dir.file("system");
        ASSERT_TRUE(wss::ensureLocalCredentials(settings));
        fs::create_directories(dir.file("config/Tavrin/Korvel"));
        port = kvlt::freePort();
        kvlt::writeText(dir.file("config/Tavrin/Korvel/kvlcfg.txt"),
                        "websocket:1;lotus:2;oiwss:" + std::to_string(port));
        kvlt::writeText(
            dir.file("config/Tavrin/Korvel/kvlsettings.json"),
            json{{"analytics_host", usage.hostAndPort()}, {"analytics_ca_file", usage.certFile()}}
                .dump());
    }

    // Profile "Main" with the default store "Personal", the provider registered.
    void makeStore() {
        ok({"init", "--register"});
        ok({"profile", "add", "Main", "--default"});
        storeId = ok({"store", "add", "Personal", "--profile", "Main", "--default"});
    }

    // The stand-in authorizes the program and then takes the steps.
    void startKorvel(const json& steps = json::array()) {
        const json config = {
            {"port", port},
            {"cert", wss::certificatePath(dir.file("system"))},
            {"key", dir.file("system") + "/" + wss::kPrivateKeyFileName},
            {"record", dir.file("record.jsonl")},
            {"outbox", dir.file("outbox")},
            {"responses",
             json::array({{{"reply", R"({"id":"123","message":"R_KORVEL","msgdata":{"status":)"
                                     R"("authorized"}})"},
                           {"then", steps}}})}};
        kvlt::writeText(dir.file("korvel.json"), config.dump());
        korvel = std::make_unique<kvlt::Process>(
            std::vector<std::string>{"node",
                                     kvlt::testDataDir() + "/outlook_sync/korvel_stand_in.js",
                                     dir.file("korvel.json")},
            dir.file("korvel.out"),
            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
        ASSERT_TRUE(kvlt::eventually([&] { return !recorded("listening").empty(); }))
            << kvlt::readText(dir.file("korvel.out"));
    }

    void startProgram(const std::string& program = kvlt::binaryDir() + "/TavrinOutlookSync") {
        sync = std::make_unique<kvlt::Process>(
            std::vector<std::string>{program}, dir.file("sync.out"),
            std::map<std::string, std::string>{
                {"XDG_RUNTIME_DIR", runtime},
                {"KORVEL_SYNC_TIME_DIVISOR", std::to_string(kDivisor)}});
    }

    // Korvel's message, sent by the stand-in to the program.
    void sendToProgram(const json& message) {
        std::ofstream(dir.file("outbox"), std::ios::app) << message.dump() << "\n";
    }

    std::vector<json> recorded(const std::string& kind) const {
        std::vector<json> found;
        std::istringstream lines(kvlt::readText(dir.file("record.jsonl")));
        for (std::string line; std::getline(lines, line);) {
            const json event = json::parse(line, nullptr, false);
            if (event.is_object() && event.value("event", "") == kind)
                found.push_back(event);
        }
        return found;
    }

    // The texts the program sent after its authorization request.
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> texts;
        for (const json& message : recorded("message"))
            texts.push_back(message["data"]);
        if (!texts.empty())
            texts.erase(texts.begin());
        return texts;
    }

    // The sent messages of the kind, parsed.
    std::vector<json> sent(const std::string& kind) const {
        std::vector<json> found;
        for (const std::string& text : sentTexts()) {
            const json message = json::parse(text, nullptr, false);
            if (message.is_object() && message.value("message", "") == kind)
                found.push_back(message);
        }
        return found;
    }

    std::vector<UsageEvent> usageEvents() const {
        std::vector<UsageEvent> found;
        for (const json& request : usage.requests()) {
            const auto pairs = kvlt::queryPairs(request.value("body", ""));
            UsageEvent event;
            event.name = pairs.count("event") ? pairs.at("event") : "";
            if (pairs.count("data"))
                event.data = json::parse(pairs.at("data"), nullptr, false);
            found.push_back(event);
        }
        return found;
    }
    std::vector<UsageEvent> usageEvents(const std::string& name) const {
        std::vector<UsageEvent> found;
        for (const UsageEvent& event : usageEvents())
            if (event.name == name)
                found.push_back(event);
        return found;
    }

    // The records of synclog.txt whose text starts with the prefix, oldest first.
    std::vector<LogRecord> logged(const std::string& prefix) const {
        std::vector<LogRecord> found;
        std::istringstream lines(
            kvlt::readText(dir.file("config/Tavrin/OutlookIntegration/synclog.txt")));
        for (std::string line; std::getline(lines, line);) {
            // [2026-12-14 06:00:00.123] [info] [ItemCache.cpp:175] text
            std::tm at{};
            int ms = 0;
            char level[16] = {};
            if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d] [%15[a-z]]", &at.tm_year,
                            &at.tm_mon, &at.tm_mday, &at.tm_hour, &at.tm_min, &at.tm_sec, &ms,
                            level) != 8)
                continue;
            const std::size_t source = line.find("] [", line.find("] [") + 1);
            const std::size_t text = line.find("] ", source + 1);
            if (source == std::string::npos || text == std::string::npos)
                continue;
            LogRecord record;
            at.tm_year -= 1900;
            at.tm_mon -= 1;
            record.ms = static_cast<std::int64_t>(::timegm(&at)) * 1000 + ms;
            record.level = level;
            record.text = line.substr(text + 2);
            if (record.text.rfind(prefix, 0) == 0)
                found.push_back(record);
        }
        return found;
    }
    std::string log() const {
        return kvlt::readText(dir.file("config/Tavrin/OutlookIntegration/synclog.txt"));
    }
    std::size_t passesEnded() const { return logged("Cache refresh took").size(); }

    void stopProgram() {
        ASSERT_TRUE(sync);
        EXPECT_EQ(sync->wait(0), -1) << sync->output();
        ::kill(sync->pid(), SIGTERM);
        EXPECT_EQ(sync->wait(), 0);
    }

    kvlt::ScopedEnv system{"KORVEL_SYSTEM_DIR", dir.file("system")};
    kvlt::ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
    kvlt::ScopedEnv data{"XDG_DATA_HOME", dir.file("data")};
    const std::string runtime = dir.file("run");
    kvlt::HttpPeer usage{true};
    int port = 0;
    std::string storeId;
    std::unique_ptr<kvlt::Process> korvel;
    std::unique_ptr<kvlt::Process> sync;
};

TEST_F(SyncCacheProgram, TheFirstPassSendsNothingThenAStoreChangeArrivesAsEvents) {
    makeStore();
    const std::string day = dayAhead(1);
    const std::string review = ok({"appointment", "add", "--store", "Personal", "--subject",
                                   "Review", "--start", day + "T09:00Z", "--end", day + "T10:00Z"});
    const std::string lunch = ok({"appointment", "add", "--store", "Personal", "--subject", "Lunch",
                                  "--start", day + "T12:00Z", "--end", day + "T13:00Z"});
    const std::string ann = ok({"contact", "add", "--store", "Personal", "--subject", "Ann"});
    startKorvel();
    startProgram();
    ASSERT_TRUE(kvlt::eventually([&] {
        return passesEnded() == 1 && !recorded("message").empty() &&
               !usageEvents("outlookSyncStatistics").empty();
    })) << log();

    // Every item is new to the cache, yet nothing is sent; the statistics go out once.
    const std::vector<UsageEvent> statistics = usageEvents("outlookSyncStatistics");
    ASSERT_EQ(statistics.size(), 1u);
    const json& figures = statistics[0].data;
    EXPECT_EQ(figures["syncCount"], 1);
    EXPECT_EQ(figures["storeCount"], 1);
    EXPECT_EQ(figures["appointmentFolderCount"], 1);
    EXPECT_EQ(figures["appointmentCount"], 2);
    EXPECT_EQ(figures["contactCount"], 1);
    EXPECT_GE(figures["syncDurationMs"].get<std::int64_t>(), 0);
    EXPECT_TRUE(figures["cpuLoadPercent"].is_number_float());
    EXPECT_TRUE(sentTexts().empty());

    // One transaction: a new appointment, a changed one, a deleted one, a changed contact.
    const std::string made = applyFile(json::array(
        {{{"command", "appointment add"},
          {"store", "Personal"},
          {"subject", "Standup"},
          {"start", day + "T08:00Z"},
          {"end", day + "T08:15Z"},
          {"importance", 2},
          {"sensitivity", 3},
          {"busy-status", 4}},
         {{"command", "appointment modify"}, {"id", review}, {"subject", "Long review"}},
         {{"command", "appointment delete"}, {"id", lunch}},
         {{"command", "contact modify"}, {"id", ann}, {"nick-name", "Annie"}}}));
    const std::string standup = json::parse(made).at(0);
    ASSERT_TRUE(kvlt::eventually([&] { return passesEnded() == 2 && sentTexts().size() >= 6; }))
        << log();
    kvl::sleepMs(300);
    const std::vector<std::string> texts = sentTexts();
    ASSERT_EQ(texts.size(), 6u) << log();

    // The announcements of the new and the changed appointment come at once, before the pass;
    // the deletion and the contact have none.
    const std::string changed = R"({{"id":"1234","message":"E_OUTLOOK","msgdata":{{"item":)"
                                R"({{"itemId":"{}","storeId":"{}"}},"type":"item_changed"}}}})";
    std::vector<std::string> announced(texts.begin(), texts.begin() + 2);
    std::sort(announced.begin(), announced.end());
    std::vector<std::string> expected{fmt::format(changed, standup, storeId),
                                      fmt::format(changed, review, storeId)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(announced, expected);

    // The pass: new, modified, deleted appointments, then the modified contact.
    std::vector<json> events;
    for (std::size_t i = 2; i < texts.size(); ++i)
        events.push_back(json::parse(texts[i]));
    auto id = [&](std::size_t i) { return events[i]["id"].get<std::string>(); };
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(id(i).size(), 32u);
    const std::string appointment =
        R"({{"id":"{}","message":"E_OUTLOOK","msgdata":{{"appointments":[{{"dateEnd":"{} {}",)"
        R"("dateStart":"{} {}","importance":"{}","itemID":"{}@{}","name":"{}","options":"",)"
        R"("sensitivity":"{}","status":"{}"}}],"type":"{}"}}}})";
    EXPECT_EQ(texts[2], fmt::format(appointment, id(0), day, "08:15:00", day, "08:00:00",
                                    "olImportanceHigh", standup, storeId, "Standup",
                                    "olConfidential", "olWorkingElsewhere", "new_appointments"));
    EXPECT_EQ(texts[3], fmt::format(appointment, id(1), day, "10:00:00", day, "09:00:00",
                                    "olImportanceNormal", review, storeId, "Long review",
                                    "olNormal", "olFree", "modified_appointments"));
    EXPECT_EQ(texts[4], fmt::format(appointment, id(2), day, "13:00:00", day, "12:00:00",
                                    "olImportanceNormal", lunch, storeId, "Lunch", "olNormal",
                                    "olFree", "deleted_appointments"));
    EXPECT_EQ(events[3]["msgdata"]["type"], "modified_contacts");
    EXPECT_EQ(events[3]["msgdata"]["contacts"][0]["id"], ann + storeId);
    EXPECT_EQ(events[3]["msgdata"]["contacts"][0]["nickName"], "Annie");

    EXPECT_EQ(usageEvents("outlookSyncStatistics").size(), 1u);
    stopProgram();
}

TEST_F(SyncCacheProgram, ANotificationSoonAfterAPassWaitsFiveSecondsALaterOneRunsAtOnce) {
    makeStore();
    const std::string day = dayAhead(2);
    const std::string review = ok({"appointment", "add", "--store", "Personal", "--subject",
                                   "Review", "--start", day + "T09:00Z", "--end", day + "T10:00Z"});
    startKorvel();
    startProgram();
    ASSERT_TRUE(kvlt::eventually([&] { return passesEnded() == 1; })) << log();

    // Right after the pass: the next one 5 s after the notification.
    ok({"appointment", "modify", review, "--subject", "Review 2"});
    ASSERT_TRUE(kvlt::eventually([&] { return passesEnded() == 2; })) << log();
    std::vector<LogRecord> notified = logged("Appointment '" + review + "' has changed, event=1");
    std::vector<LogRecord> passes = logged("Refreshing cache");
    ASSERT_EQ(notified.size(), 1u);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_LT(notified[0].ms - logged("Cache refresh took")[0].ms, kRecentMs);
    EXPECT_GE(passes[1].ms - notified[0].ms, kChangeDelayMs - kLogSlackMs);
    ASSERT_TRUE(kvlt::eventually([&] { return sent("E_OUTLOOK").size() == 2; }));
    EXPECT_EQ(sent("E_OUTLOOK")[1]["msgdata"]["type"], "modified_appointments");

    // More than 30 s after the last pass: at once.
    kvl::sleepMs(kRecentMs + 500);
    ok({"appointment", "modify", review, "--subject", "Review 3"});
    ASSERT_TRUE(kvlt::eventually([&] { return passesEnded() == 3; })) << log();
    notified = logged("Appointment '" + review + "' has changed, event=1");
    passes = logged("Refreshing cache");
    ASSERT_EQ(notified.size(), 2u);
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_GT(notified[1].ms - logged("Cache refresh took")[1].ms, kRecentMs);
    EXPECT_LT(passes[2].ms - notified[1].ms, kChangeDelayMs);
    ASSERT_TRUE(kvlt::eventually([&] { return sent("E_OUTLOOK").size() == 4; }));
    EXPECT_EQ(sent("E_OUTLOOK")[3]["msgdata"]["appointments"][0]["name"], "Review 3");
    stopProgram();
}

TEST_F(SyncCacheProgram, ACalendarThatCannotBeReadIsSkippedAndThePassGoesOn) {
    makeStore();
    const std::string work = ok({"store", "add", "Work", "--profile", "Main"});
    const std::string day = dayAhead(1);
    const std::string review = ok({"appointment", "add", "--store", "Personal", "--subject",
                                   "Review", "--start", day + "T09:00Z", "--end", day + "T10:00Z"});
    const std::string planning =
        ok({"appointment", "add", "--store", "Work", "--subject", "Planning", "--start",
            day + "T11:00Z", "--end", day + "T12:00Z"});
    ok({"contact", "add", "--store", "Personal", "--subject", "Ann"});
    startKorvel();
    startProgram();
    ASSERT_TRUE(kvlt::eventually([&] {
        return passesEnded() == 1 && !recorded("message").empty();
    })) << log();

    // The first store's calendar fails underneath the program, and the second store's item
    // changes (written straight into the file: no notification); Korvel asks for a new pass.
    kvlt::makeCalendarUnreadable(dir.file("store.db"), "Personal");
    kvlt::runOnStore(dir.file("store.db"),
                     "UPDATE props SET value = 'Long planning' WHERE tag = 3604511 AND item_id = "
                     "(SELECT id FROM items_kept WHERE hex(entry_id) = '" +
                         planning + "')");
    sendToProgram({{"id", "r1"}, {"message", "E_KORVEL"}, {"msgdata", {{"type", "reset_sync"}}}});

    // The pass completes and the other store's change arrives. The calendar that cannot be read
    // is not an empty one: its item is not reported deleted and the program still answers with it.
    ASSERT_TRUE(kvlt::eventually([&] { return passesEnded() == 2; })) << log();
    const json allAppointments = {
        {"message", "M_OUTLOOK"},
        {"msgdata", {{"command", "get_all_appointments"}, {"start", 0}, {"limit", -1}}}};
    auto askAll = [&](const std::string& id) {
        json request = allAppointments;
        request["id"] = id;
        sendToProgram(request);
        json reply;
        EXPECT_TRUE(kvlt::eventually([&] {
            for (const json& message : sent("R_OUTLOOK"))
                if (message.value("id", "") == id)
                    reply = message;
            return !reply.is_null();
        })) << log();
        std::vector<std::string> ids;
        for (const json& appointment : reply["msgdata"]["appointments"])
            ids.push_back(appointment.value("itemID", ""));
        return ids;
    };
    // The answer comes after every event of the pass.
    EXPECT_EQ(askAll("a1"),
              (std::vector<std::string>{review + "@" + storeId, planning + "@" + work}));
    EXPECT_EQ(logged("GetContentsTable() failed").size(), 1u);
    std::vector<json> events = sent("E_OUTLOOK");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["msgdata"]["type"], "modified_appointments");
    EXPECT_EQ(events[0]["msgdata"]["appointments"][0]["itemID"], planning + "@" + work);
    EXPECT_EQ(events[0]["msgdata"]["appointments"][0]["name"], "Long planning");

    // Read again with the next pass, the calendar's item is the one cached: nothing is sent.
    kvlt::makeCalendarReadable(dir.file("store.db"));
    sendToProgram({{"id", "r2"}, {"message", "E_KORVEL"}, {"msgdata", {{"type", "reset_sync"}}}});
    ASSERT_TRUE(kvlt::eventually([&] { return passesEnded() == 3; })) << log();
    EXPECT_EQ(askAll("a2"),
              (std::vector<std::string>{review + "@" + storeId, planning + "@" + work}));
    EXPECT_EQ(sent("E_OUTLOOK").size(), 1u);
    for (const UsageEvent& event : usageEvents("outlookSyncErrorMessage"))
        EXPECT_NE(event.data.value("errorMessageType", ""), "caching_exception");
    stopProgram();
}

TEST_F(SyncCacheProgram, WithoutAProviderTheLoaderIsTriedEveryFiveSecondsAndAnswersAreEmpty) {
    // The program alone in a folder: no provider beside it, none registered.
    fs::create_directories(dir.file("bin"));
    for (const char* name : {"TavrinOutlookSync", "korvel-crashdump"})
        fs::copy_file(kvlt::binaryDir() + "/" + name, dir.file("bin/" + std::string(name)));
    startKorvel(json::array(
        {{{"send", R"({"id":"c1","message":"E_OUTLOOK","msgdata":{"type":"get_all_contacts"}})"}},
         {{"send", R"({"id":"a1","message":"M_OUTLOOK","msgdata":{"command":)"
                   R"("get_all_appointments","start":0,"limit":-1}})"}},
         {{"send", R"({"id":"f1","message":"R_OUTLOOK","msgdata":{"type":"get_all_folders"}})"}}}));
    startProgram(dir.file("bin/TavrinOutlookSync"));
    ASSERT_TRUE(kvlt::eventually([&] { return logged("Couldn't create loader: ").size() >= 4; }))
        << log();
    ASSERT_TRUE(kvlt::eventually([&] { return sent("R_OUTLOOK").size() == 3; })) << log();

    const std::vector<LogRecord> attempts = logged("Creating loader");
    const std::vector<LogRecord> failures = logged("Couldn't create loader: ");
    ASSERT_GE(attempts.size(), failures.size());
    for (std::size_t i = 0; i < failures.size(); ++i) {
        EXPECT_LE(attempts[i].ms, failures[i].ms);
        if (i > 0) {
            EXPECT_GE(attempts[i].ms - failures[i - 1].ms, kChangeDelayMs - kLogSlackMs) << i;
        }
    }
    EXPECT_TRUE(logged("Refreshing cache").empty());
    EXPECT_EQ(
        sentTexts(),
        (std::vector<std::string>{
            R"({"id":"c1","message":"R_OUTLOOK","msgdata":{"contacts":[],"type":"all_contacts"}})",
            R"({"id":"a1","message":"R_OUTLOOK","msgdata":{"appointments":[],"type":"all_appointments"}})",
            R"({"id":"f1","message":"R_OUTLOOK","msgdata":{"folders":[],"type":"all_folders"}})"}));
    const std::vector<UsageEvent> loaderFailed = usageEvents("outlookSyncLogMessage");
    ASSERT_EQ(loaderFailed.size(), 1u);
    EXPECT_EQ(loaderFailed[0].data["logMessageType"], "loader_failed");
    EXPECT_TRUE(usageEvents("outlookSyncStatistics").empty());
    stopProgram();
}

TEST_F(SyncCacheProgram, StoppingEndsTheLinkToKorvelBeforeItWaitsForTheCachingThread) {
    makeStore();
    // The pass blocks reading the add-in's settings file until the test writes it.
    const std::string settings = dir.file("config/Tavrin/OutlookIntegration/event_folders.json");
    fs::create_directories(fs::path(settings).parent_path());
    ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
    startKorvel();
    startProgram();
    ASSERT_TRUE(kvlt::eventually([&] {
        return !logged("Loading folder exceptions").empty() && !recorded("message").empty();
    })) << log();

    ::kill(sync->pid(), SIGTERM);
    const bool closed = kvlt::eventually([&] { return !recorded("close").empty(); }, 20000);
    const bool stillInThePass = sync->wait(0) == -1;
    const int writer = ::open(settings.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(writer, 0);
    if (writer >= 0) {
        EXPECT_EQ(::write(writer, "{}", 2), 2);
        ::close(writer);
    }
    EXPECT_TRUE(closed) << log();
    EXPECT_TRUE(stillInThePass);
    EXPECT_EQ(sync->wait(), 0) << log();
}

}  // namespace
