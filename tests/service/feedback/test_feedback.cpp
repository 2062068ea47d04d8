// The feedback sender against a local HTTPS peer that trusts only its own certificate: the form
// it posts (with and without "feedback.zip"), the archive's choice of files and its masked
// settings, the size limits, four tries against a failing server with the failure shown by dunst
// on a session bus of the test's own, and two reports uploaded one after the other. The folders,
// the peer, the X server, the bus and the GUI library are set up once for the whole program (the
// platform layer keeps its folders for the process's life).

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "config/LiveConfig.h"
#include "ext/proc/Session.h"
#include "gui/Gui.h"
#include "gui/HeadlessAppGui.h"
#include "logging/Logger.h"
#include "platform/Platform.h"
#include "service/feedback/Feedback.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/LogCapture.h"
#include "support/SessionBus.h"
#include "support/UsageQuery.h"
#include "support/XvfbServer.h"
#include "utils/FsUtils.h"
#include "utils/Singleton.h"
#include "utils/SystemInfo.h"
#include "utils/UsageReporter.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1024 * 1024;

// What every test shares.
struct World {
    kvlt::IsolatedFolders folders;
    kvlt::HttpPeer peer{true};
    kvlt::XvfbServer xvfb;
    std::unique_ptr<kvlt::SessionBus> bus;
    bool guiReady = false;
};

World* world = nullptr;

class FeedbackEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        curl_global_init(CURL_GLOBAL_SSL);
        world = new World;
        ::setenv("DISPLAY", world->xvfb.display().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        world->bus = std::make_unique<kvlt::SessionBus>(world->folders.root.path);
        kvl::UsageReporter::configure(kvl::UsageReporterOptions{nullptr, world->peer.hostAndPort(),
                                                                world->peer.certFile(), false});
        cfg::liveConfig().set("feedback_host", world->peer.hostAndPort());
        cfg::liveConfig().set("feedback_ca_file", world->peer.certFile());
        cfg::liveConfig().set("pbxSerial", "SN-4711");
        cfg::liveConfig().set("pbx", "pbx.tavrin.example");
        if (world->xvfb.display().empty() ||
            !kvlt::eventually([] { return world->bus->serviceReady(); }))
            return;
        wxApp::SetInstance(new wxApp);
        static int argc = 1;
        static char name[] = "test_feedback";
        static char* argv[] = {name, nullptr};
        world->guiReady = wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
    }
    void TearDown() override {
        kvl::UsageReporter::stopProcessReporter();
        if (world->guiReady)
            wxEntryCleanup();
        delete world;
        world = nullptr;
        curl_global_cleanup();
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new FeedbackEnvironment);

struct Outcome {
    std::string title, text;
    kvl::NotificationIcon icon;
};

class FeedbackTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(world, nullptr);
        writable = platform::writableDir();
        roaming = world->folders.root / "config";
        system = world->folders.root / "system";
        for (const std::string& folder :
             {writable, platform::crashDumpsDir(), roaming + "/Tavrin/OutlookIntegration",
              roaming + "/Tavrin Palvane/logs", roaming + "/q-lark/logs", system,
              system + "/crash_dumps"}) {
            fs::create_directories(folder);
            // Only the main settings stay from one test to the next.
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() && name.rfind(cfg::configFileName(cfg::Main), 0) != 0)
                    fs::remove(entry.path());
            }
        }
        skipped = requestCount();
        kvl::configureFeedback({});
        kvl::setFeedbackNotifier(
            [this](const std::string& title, const std::string& text, kvl::NotificationIcon icon) {
                std::lock_guard<std::mutex> lock(mutex);
                outcomes.push_back({title, text, icon});
            });
    }
    void TearDown() override {
        kvl::setFeedbackNotifier(nullptr);
        kvl::configureFeedback({});
    }

    std::size_t requestCount() const { return world->peer.requests().size(); }

    // The requests of this test: the feedback posts and the analytics events (name, data).
    std::vector<json> requests() const {
        auto all = world->peer.requests();
        return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(skipped), all.end());
    }
    std::vector<kvlt::Upload> uploads() const {
        std::vector<kvlt::Upload> found;
        for (const json& request : requests())
            if (request["path"].get<std::string>().rfind("/api/v1/Analytics/", 0) != 0)
                found.push_back(kvlt::parseUpload(request));
        return found;
    }
    std::vector<std::pair<std::string, json>> events() const {
        kvl::Singleton<kvl::UsageReporter>::instance().waitForPendingReports();
        std::vector<std::pair<std::string, json>> found;
        for (const json& request : requests()) {
            if (request["path"] != "/api/v1/Analytics/korvel")
                continue;
            auto pairs = kvlt::queryPairs(request["body"]);
            found.emplace_back(pairs["event"], json::parse(pairs["data"]));
        }
        return found;
    }

    bool waitForOutcomes(std::size_t count, std::int64_t timeoutMs = 60000) {
        return kvlt::eventually(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return outcomes.size() >= count;
            },
            timeoutMs);
    }

    // A file of the size whose last write lies age seconds back (sparse unless random).
    void file(const std::string& path, std::int64_t size, int age = 0, bool random = false) {
        if (random) {
            std::mt19937_64 bits(static_cast<std::uint64_t>(size) ^ std::hash<std::string>()(path));
            std::ofstream out(path, std::ios::binary);
            std::vector<std::uint64_t> chunk(1 << 16);
            for (std::int64_t left = size; left > 0;) {
                for (auto& word : chunk)
                    word = bits();
                const auto n = std::min<std::int64_t>(left, chunk.size() * 8);
                out.write(reinterpret_cast<const char*>(chunk.data()), n);
                left -= n;
            }
        } else {
            std::ofstream(path, std::ios::binary);
            fs::resize_file(path, static_cast<std::uintmax_t>(size));
        }
        const timeval times[2] = {{1700000000 - age, 0}, {1700000000 - age, 0}};
        ::utimes(path.c_str(), times);
    }

    std::string writable, roaming, system;
    std::size_t skipped = 0;
    std::mutex mutex;
    std::vector<Outcome> outcomes;
};

std::string commandText(const std::string& command) {
    return kvlt::commandOutput(command);
}

TEST_F(FeedbackTest, WithoutLogsTheFormHoldsContextMessageAndType) {
    kvlt::CoutCapture capture;
    kvl::sendFeedback("It crashed\nwhen I called", "ann@tavrin.example", "Bug", false);
    ASSERT_TRUE(waitForOutcomes(1));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/v1/Feedback/Korvel");
    EXPECT_EQ(sent[0].names, (std::vector<std::string>{"context", "message", "type"}));
    EXPECT_EQ(sent[0].fields["message"], "It crashed\nwhen I called");
    EXPECT_EQ(sent[0].fields["type"], "Bug");
    const json context = json::parse(sent[0].fields["context"].get<std::string>());
    EXPECT_EQ(context["app"], (json{{"version", "3.17.8.1"}}));
    EXPECT_EQ(context["pbx"],
              (json{{"serial", "SN-4711"}, {"version", ""}, {"domain", "pbx.tavrin.example"}}));
    EXPECT_EQ(context["email"], "ann@tavrin.example");
    const json& other = context["other"];
    EXPECT_EQ(other["sendLogs"], false);
    EXPECT_EQ(other["sysInfo"], (json{{"memory", kvl::totalMemoryMb()},
                                      {"cpuModel", kvl::cpuModel()},
                                      {"cpuCores", kvl::cpuThreadCount()}}));
    EXPECT_TRUE(other["sysInfo"]["memory"].is_number_unsigned());
    // The usage reporter's context object, every member.
    const json reporter = kvl::Singleton<kvl::UsageReporter>::instance().getContextObject();
    for (const auto& [key, value] : reporter.items()) {
        EXPECT_TRUE(other.contains(key)) << key;
        if (key != "messageId") {
            EXPECT_EQ(other[key], value) << key;
        }
    }
    std::vector<std::string> sizeKeys;
    for (const auto& [key, value] : other["sizes"].items()) {
        sizeKeys.push_back(key);
        EXPECT_TRUE(value.is_number_unsigned()) << key;
    }
    EXPECT_EQ(sizeKeys,
              (std::vector<std::string>{"crashDumpsKb", "diskFreeSpaceGb", "diskTotalSpaceGb",
                                        "logsKb", "programDataCrashDumpsKb", "programDataLogsKb"}));

    EXPECT_EQ(events(), (std::vector<std::pair<std::string, json>>{
                            {"korvelSendingFeedback", {{"feedbackType", "Bug"}}},
                            {"korvelFeedbackSent",
                             {{"feedbackType", "Bug"}, {"isFeedbackSentSuccessfully", true}}}}));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].title, "We got your feedback!");
    EXPECT_EQ(outcomes[0].text, "And we really appreciate it, thank you");
    EXPECT_EQ(outcomes[0].icon, kvl::NotificationIcon::Information);
    EXPECT_NE(capture.text().find("Feedback sent successfully"), std::string::npos);
}

TEST_F(FeedbackTest, WithLogsTheArchiveGoesAlongWithMaskedSettings) {
    kvlt::writeText(writable + "/kvllog.txt", "a log line\n");
    kvlt::writeText(writable + "/kvllog_old.txt", "an older log line\n");
    kvlt::writeText(writable + "/accounts.json",
                    R"({"user": "ann", "password": "hunter2", "nested": {"authToken": "t0k"}})");
    kvlt::writeText(writable + "/broken.json", R"({"password": "hunter2")");
    kvlt::writeText(roaming + "/Tavrin/OutlookIntegration/synclog.txt", "synced\n");
    kvlt::writeText(roaming + "/q-lark/logs/q.log", "q-lark\n");
    kvlt::writeText(system + "/service.log", "machine\n");
    kvlt::writeText(system + "/crash_dumps/x.log", "not taken: a subfolder\n");
    // The program's settings file goes along when it is there; one that this process writes
    // while the archive is made may or may not be in it.
    const std::string settings = cfg::configFileName(cfg::Main);
    const bool hadSettings = fs::exists(writable + "/" + settings);
    kvl::sendFeedback("Please look", "ann@tavrin.example", "Other", true);
    ASSERT_TRUE(waitForOutcomes(1));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].names,
              (std::vector<std::string>{"context", "message", "type", "file", "submit"}));
    EXPECT_EQ(sent[0].fields["submit"], "send");
    EXPECT_EQ(sent[0].fileName, "feedback.zip");
    EXPECT_EQ(sent[0].fileType, "application/zip");
    EXPECT_EQ(json::parse(sent[0].fields["context"].get<std::string>())["other"]["sendLogs"], true);
    EXPECT_FALSE(fs::exists(writable + "/feedback.zip"));

    const std::string received = world->folders.root / "received.zip";
    kvlt::writeText(received, sent[0].archive);
    std::string listing = commandText("unzip -Z1 '" + received + "' | LC_ALL=C sort");
    const std::string user = ext_username();
    if (!hadSettings) {
        const std::size_t at = listing.find(user + "/" + settings + "\n");
        if (at != std::string::npos)
            listing.erase(at, user.size() + settings.size() + 2);
    }
    // The system account's writable folder is the machine-wide one: its files go in once.
    std::set<std::string> expected = {"OutlookLogs/synclog.txt", "q-larkLogs/q.log",
                                      user + "/accounts.json", user + "/kvllog.txt",
                                      user + "/kvllog_old.txt"};
    expected.insert((writable == system ? user : "ProgramData") + "/service.log");
    if (hadSettings)
        expected.insert(user + "/" + settings);
    std::string expectedListing;
    for (const std::string& name : expected)
        expectedListing += name + "\n";
    EXPECT_EQ(listing, expectedListing);
    EXPECT_EQ(commandText("unzip -p '" + received + "' " + user + "/kvllog.txt"), "a log line\n");
    const json masked =
        json::parse(commandText("unzip -p '" + received + "' " + user + "/accounts.json"));
    EXPECT_EQ(masked, (json{{"user", "ann"},
                            {"password", "<redacted>"},
                            {"nested", {{"authToken", "<redacted>"}}}}));
    EXPECT_EQ(outcomes[0].title, "We got your feedback!");
}

TEST_F(FeedbackTest, FolderFilesNewestFirstBelowTheLimit) {
    const std::string folder = world->folders.root / "choice";
    fs::create_directories(folder);
    // 70 MiB of ".log" files, newest first.
    file(folder + "/a.log", 30 * kMiB, 10);
    file(folder + "/b.log", 30 * kMiB, 20);
    file(folder + "/c.log", 5 * kMiB, 30);  // would make exactly 65 MiB: not below
    file(folder + "/d.log", 4 * kMiB, 40);
    file(folder + "/e.log", 1 * kMiB, 50);  // again exactly 65 MiB
    file(folder + "/kvllog_old.txt", 100, 60);
    file(folder + "/settings.json", 50, 70);
    file(folder + "/capitals.LOG", 10, 5);
    file(folder + "/empty.log", 0, 5);
    file(folder + "/notes.md", 10, 5);
    file(folder + "/archive.log.gz", 10, 5);
    fs::create_directory(folder + "/sub.log");
    fs::create_symlink(folder + "/a.log", folder + "/link.log");

    std::vector<std::string> names;
    for (const auto& [name, source] : kvl::collectFolderFiles("ann", folder)) {
        names.push_back(name);
        EXPECT_EQ(source, folder + "/" + name.substr(4));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ann/a.log", "ann/b.log", "ann/d.log",
                                               "ann/kvllog_old.txt", "ann/settings.json"}));
    EXPECT_TRUE(kvl::collectFolderFiles("ann", folder + "/missing").empty());
}

TEST_F(FeedbackTest, SizesAreTheFoldersOwnFilesAndTheFileSystem) {
    file(writable + "/kvllog.txt", 5000);
    file(writable + "/other.bin", 3 * kMiB + 7);
    file(platform::crashDumpsDir() + "/a.dmp", 2 * kMiB + 1023);
    file(system + "/service.log", 4096);
    file(system + "/crash_dumps/b.dmp", 1 * kMiB);
    const auto statSum = [](const std::string& folder) {
        const std::string out = commandText("find '" + folder +
                                            "' -maxdepth 1 -type f -exec stat -c %s {} + | "
                                            "awk '{s += $1} END {print s + 0}'");
        return std::stoull(out) >> 10;
    };
    // This process's own log grows in the log folder meanwhile (and in the system folder, which is
    // the same one when the tests run as the system account): its size lies between the two.
    const std::uint64_t logsBefore = statSum(writable);
    const std::uint64_t systemBefore = statSum(system);
    const json sizes = kvl::collectStorageSizes();
    const std::uint64_t logsAfter = statSum(writable);
    const std::uint64_t systemAfter = statSum(system);

    EXPECT_GE(sizes["logsKb"].get<std::uint64_t>(), logsBefore);
    EXPECT_LE(sizes["logsKb"].get<std::uint64_t>(), logsAfter);
    EXPECT_EQ(sizes["crashDumpsKb"], statSum(platform::crashDumpsDir()));
    EXPECT_GE(sizes["programDataLogsKb"].get<std::uint64_t>(), systemBefore);
    EXPECT_LE(sizes["programDataLogsKb"].get<std::uint64_t>(), systemAfter);
    EXPECT_EQ(sizes["programDataCrashDumpsKb"], statSum(system + "/crash_dumps"));
    std::istringstream df(commandText("df -B1 --output=size,used '" + writable + "' | tail -n 1"));
    std::uint64_t size = 0, used = 0;
    df >> size >> used;
    EXPECT_EQ(sizes["diskTotalSpaceGb"], size >> 30);
    // Other programs write to the same file system meanwhile.
    const auto freeGb = static_cast<std::int64_t>((size - used) >> 30);
    EXPECT_LE(std::abs(sizes["diskFreeSpaceGb"].get<std::int64_t>() - freeGb), 1);
}

TEST_F(FeedbackTest, AnArchiveAbove200MiBIsNotSent) {
    // 250 MiB of incompressible files over the five sources (four for the system account, whose
    // writable folder is the machine-wide one), adjusted until the archive has exactly 262144000
    // bytes.
    std::vector<std::string> sources = {writable, roaming + "/Tavrin/OutlookIntegration",
                                        roaming + "/Tavrin Palvane/logs", roaming + "/q-lark/logs"};
    if (system != writable)
        sources.push_back(system);
    for (const std::string& source : sources)
        file(source + "/big.log", 250 * kMiB / static_cast<std::int64_t>(sources.size()), 100,
             true);
    const std::string last = sources.back() + "/big.log";
    const std::int64_t target = 262144000;
    std::int64_t archived = 0;
    for (int round = 0; round < 6; ++round) {
        const std::string archive = kvl::prepareFeedbackArchive();
        ASSERT_FALSE(archive.empty());
        archived = kvl::fileSize(archive);
        kvl::removePath(archive);
        if (archived == target)
            break;
        file(last, kvl::fileSize(last) - (archived - target), 100, true);
    }
    ASSERT_EQ(archived, target);

    kvlt::CoutCapture capture;
    kvl::sendFeedback("Big logs", "", "Bug", true);
    ASSERT_TRUE(waitForOutcomes(1, 120000));
    EXPECT_NE(capture.text().find(
                  "Skipping sending logs because Zip archive size is too large - 262144000 bytes"),
              std::string::npos);
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].names, (std::vector<std::string>{"context", "message", "type"}));
    // The context still says what the user asked for; the archive is gone.
    EXPECT_EQ(json::parse(sent[0].fields["context"].get<std::string>())["other"]["sendLogs"], true);
    EXPECT_FALSE(fs::exists(writable + "/feedback.zip"));
    EXPECT_EQ(outcomes[0].title, "We got your feedback!");
}

// The notification takes the program's way: posted to the GUI facade, shown on the thread that
// drains it.
class NotifyingAppGui : public gui::HeadlessAppGui {
  public:
    using HeadlessAppGui::HeadlessAppGui;
    void showNotification(const std::string& title, const std::string& message,
                          kvl::NotificationIcon icon) override {
        kvl::showNotification(title, message, icon);
    }
};

TEST_F(FeedbackTest, AFailingServerGetsFourTriesAndTheFailureIsShown) {
    ASSERT_TRUE(world->guiReady) << "no X server, bus or notification service";
    std::vector<std::int64_t> sleeps;
    std::mutex sleepMutex;
    kvl::FeedbackOptions options;
    options.url = world->peer.url("/status/500");
    options.caFile = world->peer.certFile();
    options.sleep = [&](std::int64_t ms) {
        std::lock_guard<std::mutex> lock(sleepMutex);
        sleeps.push_back(ms);
    };
    kvl::configureFeedback(options);
    gui::Gui facade(
        [](gui::AppCallbacks callbacks) {
            return std::make_unique<NotifyingAppGui>(std::move(callbacks));
        },
        nullptr, nullptr);
    kvl::setFeedbackNotifier(
        [&facade](const std::string& title, const std::string& text, kvl::NotificationIcon icon) {
            facade.showNotification(title, text, icon);
        });

    kvlt::CoutCapture capture;
    kvl::sendFeedback("Nothing works", "", "Feature", false);
    EXPECT_TRUE(kvlt::eventually([&] {
        facade.processActions();
        return kvlt::readFile(world->bus->monitorFile).find("Failed to send feedback") !=
               std::string::npos;
    })) << kvlt::readFile(world->bus->monitorFile);
    kvl::setFeedbackNotifier(nullptr);
    const std::string monitor = kvlt::readFile(world->bus->monitorFile);
    EXPECT_NE(monitor.find("Please check your Internet connection and try again later"),
              std::string::npos);
    EXPECT_NE(monitor.find("dialog-warning"), std::string::npos);

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 4u);
    for (const kvlt::Upload& upload : sent)
        EXPECT_EQ(upload.path, "/status/500");
    EXPECT_EQ(sleeps, (std::vector<std::int64_t>(4, 30000)));
    EXPECT_EQ(events(),
              (std::vector<std::pair<std::string, json>>{
                  {"korvelSendingFeedback", {{"feedbackType", "Feature"}}},
                  {"korvelFeedbackSent",
                   {{"feedbackType", "Feature"}, {"isFeedbackSentSuccessfully", false}}}}));
    EXPECT_NE(capture.text().find("Feedback sent un-successfully"), std::string::npos);
}

TEST_F(FeedbackTest, ReportsUploadOneAfterTheOtherInSendingOrder) {
    // The peer holds every upload until the gate opens.
    kvl::FeedbackOptions options;
    options.url = world->peer.url("/gate");
    options.caFile = world->peer.certFile();
    kvl::configureFeedback(options);
    kvl::sendFeedback("first", "", "Bug", false);
    kvl::sendFeedback("second", "", "Feature", false);
    kvl::sendFeedback("third", "", "Other", false);
    ASSERT_TRUE(kvlt::eventually([&] { return uploads().size() == 1; }));
    // While the first waits, nothing else reached the server.
    ::usleep(300000);
    EXPECT_EQ(uploads().size(), 1u);
    world->peer.openGate();
    ASSERT_TRUE(waitForOutcomes(3));

    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].fields["message"], "first");
    EXPECT_EQ(sent[1].fields["message"], "second");
    EXPECT_EQ(sent[2].fields["message"], "third");
    std::vector<std::pair<std::string, json>> expected;
    for (const char* type : {"Bug", "Feature", "Other"}) {
        expected.push_back({"korvelSendingFeedback", {{"feedbackType", type}}});
        expected.push_back(
            {"korvelFeedbackSent", {{"feedbackType", type}, {"isFeedbackSentSuccessfully", true}}});
    }
    EXPECT_EQ(events(), expected);
}

TEST_F(FeedbackTest, AReportStoppedBeforeItsTurnIsLoggedNotSent) {
    kvlt::CoutCapture capture;
    const std::atomic<bool> stop{true};
    kvl::uploadFeedback(json{{"type", "Bug"}, {"message", "late"}, {"context", json::object()}},
                        false, stop);
    EXPECT_NE(capture.text().find("'Bug' feedback dropped at exit before it was sent"),
              std::string::npos);
    // The turn it gave up does not hold up the next report.
    kvl::sendFeedback("next", "", "Other", false);
    ASSERT_TRUE(waitForOutcomes(1));
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].fields["message"], "next");
}

}  // namespace
