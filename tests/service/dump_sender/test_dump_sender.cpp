// The crash-dump sender over fixture folders (names, sizes, ages through a clock seam, marks),
// uploading to a local HTTPS peer that trusts only its own certificate; and end to end, the
// program's --dumpSender mode uploading the dump of a crashed test program.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfigImpl.h"
#include "service/crash/DumpSender.h"
#include "service/crash/DumpSenderClient.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/TestPaths.h"
#include "utils/FsUtils.h"
#include "utils/ServiceFilesystem.h"
#include "utils/SingleInstanceGuard.h"

namespace {

using json = nlohmann::json;

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

constexpr std::int64_t kNow = 1800000000;

class DumpSenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = folders.root / "dumps";
        ::mkdir(folder.c_str(), 0700);
        settings = std::make_unique<cfg::LiveConfigImpl>(folders.root / "settings.json");
    }

    // A dump file of the size, created age seconds before the test's "now".
    std::string dump(const std::string& name, std::size_t size, std::int64_t age = 3600) {
        const std::string path = folder + "/" + name;
        kvlt::writeText(path, std::string(size, 'x'));
        created[path] = kNow - age;
        return path;
    }

    kvl::DumpSenderOptions options(const std::string& traceUrl = {}) {
        kvl::DumpSenderOptions o;
        o.settings = settings.get();
        o.traceUrl = traceUrl.empty() ? peer.url("/api/v1/Selvard/Trace/") : traceUrl;
        o.traceCaFile = peer.certFile();
        o.manifestUrl = peer.url("/integrations/integrations.json");
        o.manifestCaFile = peer.certFile();
        o.now = [] { return kNow; };
        o.createdAt = [this](const std::string& path) {
            // A renamed file keeps its time.
            for (const auto& [known, time] : created) {
                if (kvl::fileName(path).find(kvl::fileName(known)) != std::string::npos)
                    return time;
            }
            return kNow;
        };
        o.sleep = [this](std::int64_t ms) { sleeps.push_back(ms); };
        o.report = [this](int event, const json& data) { events.push_back({event, data}); };
        o.waitForReports = [] {};
        o.reporterId = "reporter-1";
        o.silent = 0;
        return o;
    }

    void run(const std::string& app = "korvel", const std::string& traceUrl = {}) {
        kvl::DumpSender(app == "korvel" ? "3.17.8.1" : "3.17.8.1", folder, app, options(traceUrl))
            .run();
    }

    std::vector<kvlt::Upload> uploads() const {
        std::vector<kvlt::Upload> all;
        for (const json& request : peer.requests()) {
            // Usage events go to the same peer.
            if (request["method"] == "POST" &&
                request["path"].get<std::string>().rfind("/api/v1/Analytics/", 0) != 0)
                all.push_back(kvlt::parseUpload(request));
        }
        return all;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const std::string& path : kvl::listFiles(folder))
            all.push_back(kvl::fileName(path));
        std::sort(all.begin(), all.end());
        return all;
    }

    kvlt::IsolatedFolders folders;
    kvlt::HttpPeer peer{true};
    std::string folder;
    std::unique_ptr<cfg::LiveConfigImpl> settings;
    std::map<std::string, std::int64_t> created;
    std::vector<std::int64_t> sleeps;
    std::vector<std::pair<int, json>> events;
};

TEST_F(DumpSenderTest, FilesThatAreReportedButNotSent) {
    dump("8d2c64a0-8c5b-4c35-9a43-0d3e1f2a9b10.dmp", 500);  // the helper's name, no mark
    dump("3.17.8.1+ok_dummy_e9a1.dmp", 5);                  // the daily limit's marker
    dump("3.17.7.0+ok_old.dmp", 500);                       // below the minimum version
    dump("debug_3.17.8.1+ok_mine.dmp", 500);
    kvlt::writeText(folder + "/notes.txt", "kept");
    run();

    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"debug_3.17.8.1+ok_mine.dmp",
                                                 "ignored_3.17.8.1+ok_dummy_e9a1.dmp", "notes.txt",
                                                 "processed_3.17.7.0+ok_old.dmp"}));
    ASSERT_EQ(events.size(), 3u);
    for (const auto& [event, data] : events) {
        EXPECT_EQ(event, 2);
        EXPECT_EQ(data["runMode"], "korvel");
        EXPECT_EQ(data["senderVersion"], "3.17.8.1");
        EXPECT_TRUE(std::regex_match(data["crashDate"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4})")));
    }
    EXPECT_EQ(events[0].second["crashedVersion"], "0.0.0.0");
    EXPECT_EQ(events[1].second["crashedVersion"], "3.17.8.1");
    EXPECT_EQ(events[2].second["crashedVersion"], "3.17.7.0");
    // Only the old version's dump counts.
    EXPECT_EQ(settings->get("dumpsSent", -1), 1);
    EXPECT_FALSE(kvl::hasDumpsToSend(folder));
}

TEST_F(DumpSenderTest, TwelveDumpsSendTheTenNewestNewestFirst) {
    for (int i = 1; i <= 12; ++i)
        dump("3.17.8.1+ok_" + std::to_string(100 + i) + ".dmp", 200 + i, 1000 - i * 10);
    EXPECT_TRUE(kvl::hasDumpsToSend(folder));
    run();

    const std::vector<kvlt::Upload> sent = uploads();
    ASSERT_EQ(sent.size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sent[i].fileName, "3.17.8.1+ok_" + std::to_string(112 - i) + ".dmp.zip");
    EXPECT_EQ(events.size(), 10u);
    EXPECT_EQ(settings->get("dumpsSent", -1), 10);
    // Of the twelve marked files the three newest remain; every archive went.
    EXPECT_EQ(names(), (std::vector<std::string>{"processed_3.17.8.1+ok_110.dmp",
                                                 "processed_3.17.8.1+ok_111.dmp",
                                                 "processed_3.17.8.1+ok_112.dmp"}));

    // The archive: sysInfo.txt first, then the dump itself.
    const std::string zip = folders.root / "received.zip";
    kvlt::writeText(zip, sent[0].archive);
    EXPECT_NE(kvlt::commandOutput("unzip -t '" + zip + "'").find("No errors detected"),
              std::string::npos);
    EXPECT_EQ(kvlt::commandOutput("unzip -Z1 '" + zip + "'"), "sysInfo.txt\n3.17.8.1+ok_112.dmp\n");
    EXPECT_EQ(kvlt::commandOutput("unzip -p '" + zip + "' 3.17.8.1+ok_112.dmp"),
              std::string(212, 'x'));
    const std::string sysInfo = kvlt::commandOutput("unzip -p '" + zip + "' sysInfo.txt");
    EXPECT_EQ(sysInfo.rfind("korvel 3.17.8.1\nReporterId: reporter-1\nMachineId: ", 0), 0u)
        << sysInfo;
    EXPECT_NE(sysInfo.find("\n\nOS: "), std::string::npos);
    EXPECT_NE(sysInfo.find("number of cpu threads: "), std::string::npos);
    EXPECT_FALSE(kvl::pathExists(folder + "/sysInfo.txt"));

    const json& fields = sent[0].fields;
    EXPECT_EQ(fields["reporterId"], "reporter-1");
    EXPECT_EQ(fields["submit"], "send");
    for (const char* key : {"os", "osBuild", "osVersion", "brand"})
        EXPECT_TRUE(fields.contains(key)) << key;
}

TEST_F(DumpSenderTest, TheManifestRaisesTheMinimumVersion) {
    const std::string files = folders.root / "files";
    std::filesystem::create_directories(files + "/integrations");
    kvlt::writeText(files + "/integrations/integrations.json",
                    R"({"integrations": {"korvel": {"minDumpVersion": "3.17.9"}}})");
    kvlt::PortPeer server(
        {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "{port}"}, files);
    ASSERT_TRUE(server.ready);
    dump("3.17.8.1+ok_now.dmp", 300);
    kvl::DumpSenderOptions o = options();
    o.manifestUrl =
        "http://127.0.0.1:" + std::to_string(server.port) + "/integrations/integrations.json";
    kvl::DumpSender("3.17.8.1", folder, "korvel", o).run();
    EXPECT_EQ(settings->get("minDumpVersion", ""), "3.17.9");
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"processed_3.17.8.1+ok_now.dmp"}));
    EXPECT_EQ(events.size(), 1u);

    // Without a usable manifest the stored value holds.
    dump("3.17.8.5+ok_later.dmp", 300);
    run();
    EXPECT_EQ(settings->get("minDumpVersion", ""), "3.17.9");
    EXPECT_TRUE(uploads().empty());
}

TEST_F(DumpSenderTest, VersionFieldAndEventByApplicationAndMode) {
    struct Case {
        std::string app;
        std::string file;
        std::string version;
        std::string runMode;
        int event;
    };
    const Case cases[] = {
        {"korvel", "3.17.8.1+ok_a.dmp", "3.17.8.1", "korvel", 2},
        {"korvel", "3.17.9.0+ok_b.dmp", "3.17.9.0-3.17.8.1", "korvel", 2},
        {"korvel", "watchdog_3.17.8.1+ok_c.dmp", "watchdog_3.17.8.1", "watchdog", 2},
        {"korvel", "dispatcher_3.17.8.1+ok_d.dmp", "dispatcher_3.17.8.1", "dispatcher", 2},
        {"oi_sync", "3.17.8.1+ok_e.dmp", "oi_sync_3.17.8.1", "oi_sync", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto before = uploads().size();
        events.clear();
        dump(c.file, 300);
        run(c.app);
        const std::vector<kvlt::Upload> sent = uploads();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().fields["version"], c.version);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, c.event);
        EXPECT_EQ(events[0].second["runMode"], c.runMode);
    }
}

TEST_F(DumpSenderTest, FailedUploadsLeaveTheArchiveForTheNextRun) {
    dump("3.17.8.1+ok_f.dmp", 300);
    run("korvel", peer.url("/status/500"));
    EXPECT_EQ(uploads().size(), 5u);
    EXPECT_EQ(sleeps, std::vector<std::int64_t>(5, 60000));
    EXPECT_EQ(names(),
              (std::vector<std::string>{"3.17.8.1+ok_f.dmp.zip", "processed_3.17.8.1+ok_f.dmp"}));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(settings->get("dumpsSent", -1), 1);

    // The next run sends the archive once more, without a new event or count.
    sleeps.clear();
    run();
    EXPECT_EQ(uploads().size(), 6u);
    EXPECT_EQ(uploads().back().fileName, "3.17.8.1+ok_f.dmp.zip");
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"processed_3.17.8.1+ok_f.dmp"}));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(settings->get("dumpsSent", -1), 1);
}

TEST_F(DumpSenderTest, OverTheDailyLimitDumpsAreReportedAndDeletedArchivesStillGo) {
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    settings->set("lastDumpSendDate", today);
    settings->set("dumpsSent", 10);
    dump("3.17.8.1+ok_g.dmp", 300);
    dump("3.17.8.1+ok_h.dmp.zip", 300);  // left by a failed upload
    run();
    const std::vector<kvlt::Upload> sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fileName, "3.17.8.1+ok_h.dmp.zip");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 2);
    EXPECT_EQ(events[0].second["crashedVersion"], "3.17.8.1");
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(settings->get("dumpsSent", -1), 10);
    EXPECT_FALSE(kvl::hasDumpsToSend(folder));
}

TEST_F(DumpSenderTest, OnlyTheFileNameCarriesTheMark) {
    // A user named "brook_s": the folder's path contains "ok_", its files' names do not.
    folder = folders.root / "home_brook_s";
    ::mkdir(folder.c_str(), 0700);
    dump("5f0c.dmp", 500);
    EXPECT_FALSE(kvl::hasDumpsToSend(folder));
    run();
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(names().empty());
    ASSERT_EQ(events.size(), 1u);
}

TEST_F(DumpSenderTest, LinksSubfoldersAndForeignFoldersAreLeftAlone) {
    const std::string outside = folders.root / "secret.dmp";
    kvlt::writeText(outside, std::string(500, 's'));
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/3.17.8.1+ok_link.dmp").c_str()), 0);
    ::mkdir((folder + "/3.17.8.1+ok_dir.dmp").c_str(), 0700);
    EXPECT_FALSE(kvl::hasDumpsToSend(folder));
    run();
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"3.17.8.1+ok_dir.dmp", "3.17.8.1+ok_link.dmp"}));

    if (::geteuid() == 0) {
        // A folder of another user hands the sender nothing.
        const std::string foreign = folders.root / "foreign";
        ::mkdir(foreign.c_str(), 0700);
        kvlt::writeText(foreign + "/3.17.8.1+ok_x.dmp", std::string(500, 'x'));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(kvl::hasDumpsToSend(foreign));
        kvl::DumpSender("3.17.8.1", foreign, "korvel", options()).run();
        EXPECT_TRUE(uploads().empty());
        EXPECT_TRUE(kvl::pathExists(foreign + "/3.17.8.1+ok_x.dmp"));
    }
}

TEST_F(DumpSenderTest, CleanUpOfOldAndMarkedFiles) {
    dump("3.17.8.1+ok_stale.dmp", 500, 2592001);  // older than 30 days: gone unsent
    dump("3.17.8.1+ok_fresh.dmp.zip", 500, 2592000);
    for (int i = 1; i <= 5; ++i)
        dump("processed_3.17.8.1+ok_" + std::to_string(i) + ".dmp", 500, 100000 - i);
    run();
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"processed_3.17.8.1+ok_3.dmp",
                                                 "processed_3.17.8.1+ok_4.dmp",
                                                 "processed_3.17.8.1+ok_5.dmp"}));
    // Marked files alone start no sender.
    EXPECT_FALSE(kvl::launchDumpSender("oi_sync", folder, "3.17.8.1"));
}

// A crash helper ended before its dump was complete leaves "<id>.dmp.part"; the clean-up takes
// those older than a day, also in silent mode, and leaves one that may still be written.
TEST_F(DumpSenderTest, PartialDumpsOlderThanADayAreRemoved) {
    for (const int silent : {0, 1}) {
        SCOPED_TRACE(silent);
        dump("5d1e.dmp.part", 500, 86401);
        dump("9a0b.dmp.part", 500, 86400);
        dump("notes.part", 500, 86401);  // not the crash helper's
        kvl::DumpSenderOptions o = options();
        o.silent = silent;
        kvl::DumpSender("3.17.8.1", folder, "korvel", o).run();
        EXPECT_EQ(names(), (std::vector<std::string>{"9a0b.dmp.part", "notes.part"}));
        EXPECT_TRUE(uploads().empty());
        EXPECT_TRUE(events.empty());
    }
}

TEST_F(DumpSenderTest, SilentModeOnlyCleansUp) {
    dump("3.17.8.1+ok_quiet.dmp", 500);
    dump("3.17.8.1+ok_stale.dmp", 500, 2592001);
    kvl::DumpSenderOptions o = options();
    o.silent = 1;
    kvl::DumpSender("3.17.8.1", folder, "korvel", o).run();
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(names(), (std::vector<std::string>{"3.17.8.1+ok_quiet.dmp"}));
}

TEST_F(DumpSenderTest, LaunchPassesTheFolderAndApplication) {
    const std::string script = folders.root / "fake-korvel";
    const std::string record = folders.root / "args";
    kvlt::writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + "'\n");
    ::chmod(script.c_str(), 0700);
    dump("3.17.8.1+ok_sync.dmp", 500);
    EXPECT_TRUE(kvl::launchDumpSender("oi_sync", folder, "3.17.8.1", script));
    ASSERT_TRUE(kvlt::eventually([&] { return !kvlt::readText(record).empty(); }));
    EXPECT_EQ(kvlt::readText(record),
              "--dumpSender\n--dumpVersion=3.17.8.1\n--dumpApp=oi_sync\n"
              "--dumpFolder=" +
                  folder + "\n");

    // The own dumps of the system side: the recorded version with "sys_", then this build's.
    kvl::removePath(record);
    cfg::LiveConfig& watchdog = cfg::liveConfigOf(cfg::Watchdog);
    EXPECT_FALSE(kvl::launchOwnDumpSender(true, script));
    const std::string own = ServiceFilesystem::crashDumpsDir();
    kvlt::writeText(own + "/watchdog_3.17.8.1+ok_w.dmp", std::string(500, 'w'));
    EXPECT_TRUE(kvl::launchOwnDumpSender(true, script));
    ASSERT_TRUE(kvlt::eventually([&] { return !kvlt::readText(record).empty(); }));
    EXPECT_EQ(kvlt::readText(record), "--dumpSender\n--dumpVersion=sys_oldVersion\n");
    EXPECT_EQ(watchdog.get("version", ""), "3.17.8.1");
}

// The program's own mode, end to end: a crash, then "korvel --dumpSender" uploads the dump, whose
// copy on the server gdb reads.
TEST_F(DumpSenderTest, CrashThenSenderModeUploadsADumpGdbReads) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build";
#endif
    const kvlt::ScopedEnv runtime("XDG_RUNTIME_DIR", folders.root / "run");
    const kvlt::ScopedEnv systemRuntime("KORVEL_SYSTEM_RUNTIME_DIR", folders.root / "sysrun");
    ::mkdir((folders.root / "run").c_str(), 0700);
    ::mkdir((folders.root / "sysrun").c_str(), 0700);
    const std::string writable = ServiceFilesystem::writableDir();
    kvlt::writeText(writable + "/kvlsettings.json", json{{"crash_trace_host", peer.hostAndPort()},
                                                         {"crash_trace_ca_file", peer.certFile()},
                                                         {"file_server_host", peer.hostAndPort()},
                                                         {"file_server_ca_file", peer.certFile()},
                                                         {"analytics_host", peer.hostAndPort()},
                                                         {"analytics_ca_file", peer.certFile()}}
                                                        .dump());

    const std::string program = kvlt::binaryDir() + "/tests/service/crash_handler/crash_program";
    const std::string crash = "'" + program + "' '" + kvlt::binaryDir() + "/korvel-crashdump' null";
    EXPECT_NE(std::system(crash.c_str()), 0);
    ASSERT_TRUE(kvl::hasDumpsToSend(writable + "/crash_dumps"));

    const std::string korvel =
        "'" + kvlt::binaryDir() + "/korvel' --dumpSender --dumpVersion=3.17.8.1";
    const int status =
        std::system((korvel + " >'" + (folders.root / "sender.out") + "' 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::vector<kvlt::Upload> sent = uploads();
    ASSERT_EQ(sent.size(), 1u) << kvlt::readText(folders.root / "sender.out");
    EXPECT_EQ(sent[0].fields["version"], "3.17.8.1");
    const std::string zip = folders.root / "copy.zip";
    kvlt::writeText(zip, sent[0].archive);
    const std::string unpacked = folders.root / "unpacked";
    kvlt::commandOutput("unzip -q -d '" + unpacked + "' '" + zip + "'");
    std::string core;
    for (const auto& entry : std::filesystem::directory_iterator(unpacked)) {
        if (entry.path().extension() == ".dmp")
            core = entry.path().string();
    }
    ASSERT_FALSE(core.empty());
    const std::string gdb =
        kvlt::commandOutput("gdb -nx -batch -ex bt '" + program + "' '" + core + "' 2>&1");
    EXPECT_NE(gdb.find("crashByNullPointer"), std::string::npos) << gdb;

    // The crash event reached the analytics peer.
    bool crashEvent = false;
    for (const json& request : peer.requests()) {
        if (request["path"].get<std::string>().find("/api/v1/Analytics/korvel") == 0 &&
            request["body"].get<std::string>().find("event=korvelCrashed") != std::string::npos)
            crashEvent = true;
    }
    EXPECT_TRUE(crashEvent);
    EXPECT_FALSE(kvl::hasDumpsToSend(writable + "/crash_dumps"));

    // A second sender beside a running one ends at once with 0 and touches nothing.
    EXPECT_NE(std::system(crash.c_str()), 0);
    ASSERT_TRUE(kvl::SingleInstanceGuard::acquire(kvl::instanceName("service.senderMode")));
    const int second =
        std::system((korvel + " >'" + (folders.root / "second.out") + "' 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << second;
    EXPECT_NE(kvlt::readText(folders.root / "second.out")
                  .find("another dump sender instance is already running"),
              std::string::npos);
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(kvl::hasDumpsToSend(writable + "/crash_dumps"));
    kvl::SingleInstanceGuard::releaseAll();
}

}  // namespace
