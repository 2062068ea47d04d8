#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/FileWatcher.h"
#include "support/Poll.h"

namespace {

using kvl::FileStatus;
using kvl::FileWatcher;

constexpr std::int32_t kPeriodMs = 20;

// Every report of a watcher, in order.
class Reports {
  public:
    FileWatcher::Callback callback() {
        return [this](const std::string& path, const FileStatus& status) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.emplace_back(path, status);
        };
    }
    std::vector<std::pair<std::string, FileStatus>> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::size_t count() { return all().size(); }

  private:
    std::mutex mutex;
    std::vector<std::pair<std::string, FileStatus>> seen;
};

// Makes the file whole at once, by a rename: a poll between its creation and its write would see
// it appear empty and then change.
void writeText(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    std::ofstream(part, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(std::rename(part.c_str(), path.c_str()), 0) << path;
}

// Writes text over the start of the file in one call, without truncating it first: a poll never
// finds the file emptied in between, which would be a change of its own.
void overwrite(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Several polls of the watcher, so that a report that should not come had its chance.
void letPollsRun() {
    kvl::sleepMs(10 * kPeriodMs);
}

class FileWatcherTest : public ::testing::Test {
  protected:
    kvlt::TempDir dir{"kvlt_file_watcher_"};
    std::string file(const std::string& name) const { return dir.path + "/" + name; }
};

TEST_F(FileWatcherTest, PresentFilesAreNotReportedNewOnesOnce) {
    writeText(file("settings.json"), "{}");
    Reports reports;
    FileWatcher watcher(file("settings.json"), kPeriodMs, reports.callback());
    letPollsRun();
    EXPECT_EQ(reports.count(), 0u);

    writeText(file("other.json"), "{}");  // another name: not watched
    letPollsRun();
    EXPECT_EQ(reports.count(), 0u);

    ASSERT_EQ(std::remove(file("settings.json").c_str()), 0);
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 1; }));
    // Whole at once: a poll between the creation and the write would also see a change.
    writeText(file("settings.json.new"), "{}");
    ASSERT_EQ(std::rename(file("settings.json.new").c_str(), file("settings.json").c_str()), 0);
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 2; }));
    letPollsRun();
    const auto seen = reports.all();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(file("settings.json"), FileStatus::Disappeared));
    EXPECT_EQ(seen[1], std::make_pair(file("settings.json"), FileStatus::Appeared));
}

// Rewrites within the same second, of the same size, or by rename are all seen.
TEST_F(FileWatcherTest, RewritesWithinOneSecondAreSeen) {
    const std::string path = file("settings.json");
    writeText(path, R"({"a":1})");
    Reports reports;
    FileWatcher watcher(path, kPeriodMs, reports.callback());
    for (int i = 2; i <= 6; ++i) {
        const std::size_t before = reports.count();
        if (i % 2 == 0) {
            overwrite(path, "{\"a\":" + std::to_string(i) + "}");  // same size, same inode
        } else {
            writeText(path + ".new", "{\"a\":" + std::to_string(i) + "}");
            ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
        }
        ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == before + 1; }))
            << "rewrite " << i;
        EXPECT_EQ(reports.all().back().second, FileStatus::Changed);
    }
    letPollsRun();
    EXPECT_EQ(reports.count(), 5u);
}

TEST_F(FileWatcherTest, FileReplacedByFolderIsNotDisappeared) {
    const std::string path = file("settings.json");
    writeText(path, "{}");
    Reports reports;
    FileWatcher watcher(path, kPeriodMs, reports.callback());
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    letPollsRun();
    for (const auto& report : reports.all())
        EXPECT_NE(report.second, FileStatus::Disappeared);
}

TEST_F(FileWatcherTest, WildcardMatchesByExtension) {
    Reports reports;
    FileWatcher watcher(dir.path + "/*.pcl", kPeriodMs, reports.callback());
    EXPECT_TRUE(watcher.matches(file("a.pcl")));
    EXPECT_FALSE(watcher.matches(file("a.PCL")));
    EXPECT_FALSE(watcher.matches(file("a.pcl.tmp")));
    writeText(file("a.PCL"), "x");
    writeText(file("a.pcl.tmp"), "x");
    writeText(file("job.pcl"), "x");
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 1; }));
    letPollsRun();
    const auto seen = reports.all();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(file("job.pcl"), FileStatus::Appeared));
}

TEST_F(FileWatcherTest, MissingFolderReportsEverythingWhenItComesBack) {
    const std::string sub = file("spool");
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    writeText(sub + "/a.pcl", "x");
    Reports reports;
    FileWatcher watcher(sub + "/*.pcl", kPeriodMs, reports.callback());
    ASSERT_EQ(std::remove((sub + "/a.pcl").c_str()), 0);
    ASSERT_EQ(::rmdir(sub.c_str()), 0);
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 1; }));
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    writeText(sub + "/a.pcl", "y");
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 2; }));
    EXPECT_EQ(reports.all()[1].second, FileStatus::Appeared);
}

// A folder that is not there at the start is looked at every period until it comes; from then on
// its changes are seen as they happen, also after it was moved away and another took its place.
TEST_F(FileWatcherTest, FolderMadeOrReplacedLaterIsWatched) {
    const std::string sub = file("later");
    Reports reports;
    FileWatcher watcher(sub + "/*.pcl", kPeriodMs, reports.callback());
    letPollsRun();
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    writeText(sub + "/a.pcl", "x");
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 1; }));
    overwrite(sub + "/a.pcl", "y");
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 2; }));
    ASSERT_EQ(std::rename(sub.c_str(), file("old").c_str()), 0);
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 3; }));
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    writeText(sub + "/b.pcl", "z");
    ASSERT_TRUE(kvlt::eventually([&] { return reports.count() == 4; }));
    const auto seen = reports.all();
    EXPECT_EQ(seen[1], std::make_pair(sub + "/a.pcl", FileStatus::Changed));
    EXPECT_EQ(seen[2], std::make_pair(sub + "/a.pcl", FileStatus::Disappeared));
    EXPECT_EQ(seen[3], std::make_pair(sub + "/b.pcl", FileStatus::Appeared));
}

// The destructor waits for a poll in progress, and nothing is reported afterwards.
TEST_F(FileWatcherTest, NoCallbackAfterDestruction) {
    std::atomic<int> inCallback{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> lateCall{false};
    {
        FileWatcher watcher(dir.path + "/*.pcl", kPeriodMs,
                            [&](const std::string&, const FileStatus&) {
                                if (destroyed)
                                    lateCall = true;
                                ++inCallback;
                                kvl::sleepMs(50);
                            });
        for (int i = 0; i < 5; ++i)
            writeText(file(std::to_string(i) + ".pcl"), "x");
        ASSERT_TRUE(kvlt::eventually([&] { return inCallback > 0; }));
    }
    destroyed = true;
    const int calls = inCallback;
    letPollsRun();
    EXPECT_EQ(inCallback, calls);
    EXPECT_FALSE(lateCall);
}

}  // namespace
