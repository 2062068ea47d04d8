// The sync program started as Korvel's Outlook worker starts it, in temporary user folders: a
// second start, a log file that cannot be made, the log's rotation, and crashes (SIGSEGV sent by
// the test) against the limit of three dumps a day.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/registry/Registry.h"
#include "outlook_sync/app/SyncCrashHandler.h"
#include "support/Folders.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr const char* kCounterKey = "Software\\Tavrin\\Selvard";
constexpr std::int64_t kTicksPerSecond = 10'000'000;

class SyncProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }

    std::string dataFolder() const { return folders.root / "config/Tavrin/OutlookIntegration"; }
    std::string log() const { return kvlt::readText(dataFolder() + "/synclog.txt"); }
    std::string dumps() const { return dataFolder() + "/crash_dumps_sync"; }

    std::unique_ptr<kvlt::Process> start(const std::string& name) {
        return std::make_unique<kvlt::Process>(
            std::vector<std::string>{kvlt::binaryDir() + "/TavrinOutlookSync"},
            folders.root / (name + ".out"),
            std::map<std::string, std::string>{{"XDG_CONFIG_HOME", folders.root / "config"},
                                               {"XDG_RUNTIME_DIR", runtime},
                                               {"KORVEL_SYSTEM_DIR", folders.root / "system"}});
    }

    static std::size_t count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    std::vector<std::string> dumpNames() const { return kvlt::entryNames(dumps()); }

    kvlt::IsolatedFolders folders;
    const std::string runtime = folders.root / "run";
};

TEST_F(SyncProgram, ASecondStartLeavesTheFirstAloneAndEndsWithZero) {
    auto first = start("first");
    ASSERT_TRUE(kvlt::eventually([&] { return log().find("Starting") != std::string::npos; }))
        << first->output();
    auto second = start("second");
    EXPECT_EQ(second->wait(), 0);
    EXPECT_NE(second->output().find("Another instance is still running"), std::string::npos)
        << second->output();
    EXPECT_EQ(second->output().find("Starting"), std::string::npos);
    EXPECT_EQ(count(log(), "Starting"), 1u);
    EXPECT_EQ(first->wait(500), -1);  // still running
    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(), 0);
    // Once the first has ended, a new start runs.
    auto third = start("third");
    ASSERT_TRUE(kvlt::eventually([&] { return count(log(), "Starting") == 2; }));
    ::kill(third->pid(), SIGTERM);
    EXPECT_EQ(third->wait(), 0);
}

TEST_F(SyncProgram, WithoutALogFileItStillRuns) {
    // A folder where the log file would be: no file can be made there, even by root.
    fs::create_directories(dataFolder() + "/synclog.txt");
    auto program = start("program");
    ASSERT_TRUE(kvlt::eventually([&] { return program->outputContains("Starting"); }))
        << program->output();
    EXPECT_TRUE(program->outputContains("Couldn't initialize file sink: "));
    EXPECT_EQ(program->wait(1500), -1);
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(), 0);
}

TEST_F(SyncProgram, TheLogRollsOverAtTenMebibytesKeepingTwoOldFiles) {
    // The folder and the log as an older version left them, readable to every account.
    fs::create_directories(dataFolder());
    ::chmod(dataFolder().c_str(), 0755);
    // Just below the limit: the first lines of the start roll it over.
    kvlt::writeText(dataFolder() + "/synclog.txt", std::string(10'485'760 - 40, 'x') + "\n");
    ::chmod((dataFolder() + "/synclog.txt").c_str(), 0644);
    kvlt::writeText(dataFolder() + "/synclog.1.txt", "one\n");
    kvlt::writeText(dataFolder() + "/synclog.2.txt", "two\n");
    auto program = start("program");
    ASSERT_TRUE(kvlt::eventually([&] {
        return kvlt::readText(dataFolder() + "/synclog.2.txt") == "one\n";
    })) << program->output();
    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(program->wait(), 0);
    EXPECT_GE(fs::file_size(dataFolder() + "/synclog.1.txt"), 10'485'720u);
    EXPECT_LT(fs::file_size(dataFolder() + "/synclog.txt"), 1'000'000u);
    EXPECT_FALSE(fs::exists(dataFolder() + "/synclog.3.txt"));
    EXPECT_NE(log().find("Stopping"), std::string::npos);
    EXPECT_EQ(log().find("\r\n"), std::string::npos);
    // The log shows every cached subject: the folder, the new file and the one it rolled over
    // are the user's alone.
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
    };
    EXPECT_EQ(mode(dataFolder()), 0700u);
    EXPECT_EQ(mode(dataFolder() + "/synclog.txt"), 0600u);
    EXPECT_EQ(mode(dataFolder() + "/synclog.1.txt"), 0600u);
}

TEST_F(SyncProgram, ThreeDumpsADayThenAPlaceholder) {
    if (kSanitized)
        GTEST_SKIP() << "sanitizer build";
    const std::regex dumpName(
        R"(3\.17\.8\.1\+ok_dump[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.dmp)");
    const std::regex placeholderName(R"(3\.17\.8\.1\+ok_dummy_[A-Za-z0-9]{32}\.dmp)");
    const auto before = std::chrono::system_clock::now();
    for (int crash = 1; crash <= 4; ++crash) {
        SCOPED_TRACE(crash);
        auto program = start("crash" + std::to_string(crash));
        ASSERT_TRUE(kvlt::eventually(
            [&] { return count(log(), "Starting") == static_cast<std::size_t>(crash); }));
        ::kill(program->pid(), SIGSEGV);
        EXPECT_EQ(program->wait(180000), 128 + SIGSEGV);
        const std::vector<std::string> names = dumpNames();
        ASSERT_EQ(names.size(), static_cast<std::size_t>(crash));
        std::size_t dumps = 0, placeholders = 0;
        for (const std::string& name : names) {
            if (std::regex_match(name, dumpName)) {
                ++dumps;
            } else if (std::regex_match(name, placeholderName)) {
                ++placeholders;
                EXPECT_EQ(kvlt::readText(this->dumps() + "/" + name), "dummy");
            } else {
                ADD_FAILURE() << name;
            }
        }
        EXPECT_EQ(dumps, static_cast<std::size_t>(std::min(crash, 3)));
        EXPECT_EQ(placeholders, crash == 4 ? 1u : 0u);
        EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"),
                  static_cast<std::uint32_t>(std::min(crash, 3)));
    }
    const auto window = kvl::getUserDword(kCounterKey, "lastSyncDumpDate");
    ASSERT_TRUE(window);
    const auto opened = std::chrono::system_clock::time_point(std::chrono::seconds(*window));
    EXPECT_GE(opened, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(opened, std::chrono::system_clock::now());
}

TEST(SyncDumpLimit, AWindowLastsExactlyOneDayAndAHandSetCountBlocks) {
    kvlt::IsolatedFolders folders;
    const std::uint32_t opened = 1'700'000'000;
    const std::int64_t start = std::int64_t{opened} * kTicksPerSecond;
    const std::int64_t day = 86'400 * kTicksPerSecond;

    // No values yet: the first crash opens a window at its time.
    EXPECT_FALSE(kvl::SyncCrashHandler::dumpLimitReached(start));
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "lastSyncDumpDate"), opened);
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"), 1u);
    EXPECT_FALSE(kvl::SyncCrashHandler::dumpLimitReached(start + 10));
    EXPECT_FALSE(kvl::SyncCrashHandler::dumpLimitReached(start + 20));
    EXPECT_TRUE(kvl::SyncCrashHandler::dumpLimitReached(start + 30));
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"), 3u);
    // Exactly one day later still counts against the old window; a second later opens a new one.
    EXPECT_TRUE(kvl::SyncCrashHandler::dumpLimitReached(start + day));
    EXPECT_FALSE(kvl::SyncCrashHandler::dumpLimitReached(start + day + kTicksPerSecond));
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "lastSyncDumpDate"), opened + 86'401);
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"), 1u);

    // A count of 7 set by hand blocks until the window has passed.
    ASSERT_TRUE(kvl::setUserDword(kCounterKey, "lastSyncDumpDate", opened));
    ASSERT_TRUE(kvl::setUserDword(kCounterKey, "numDumpsGenerated", 7));
    EXPECT_TRUE(kvl::SyncCrashHandler::dumpLimitReached(start + day / 2));
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"), 7u);
    EXPECT_FALSE(kvl::SyncCrashHandler::dumpLimitReached(start + 2 * day));
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"), 1u);

    // A value of another type reads as 0.
    ASSERT_TRUE(
        ext::reg_set_string(ext::RegRoot::CurrentUser, kCounterKey, "numDumpsGenerated", "9"));
    EXPECT_FALSE(kvl::SyncCrashHandler::dumpLimitReached(start + 2 * day + 1));
    EXPECT_EQ(kvl::getUserDword(kCounterKey, "numDumpsGenerated"), 1u);
}

}  // namespace
