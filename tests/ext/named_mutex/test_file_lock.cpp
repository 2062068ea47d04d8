#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "support/Poll.h"

#include "ext/Clock.h"
#include "ext/linux/FileLock.h"

namespace {

using ext::FileLock;

class FileLockTest : public testing::Test {
  protected:
    kvlt::TempDir temp{"kvlt_filelock_"};
    const std::string dir = temp.path;
    const std::string path = dir + "/store.lock";
};

TEST_F(FileLockTest, KindsConflictAsReadersAndWriters) {
    struct Case {
        FileLock::Kind first;
        FileLock::Kind second;
        int expected;
    };
    const Case cases[] = {
        {FileLock::Exclusive, FileLock::Exclusive, FileLock::kTaken},
        {FileLock::Exclusive, FileLock::Shared, FileLock::kTaken},
        {FileLock::Shared, FileLock::Exclusive, FileLock::kTaken},
        {FileLock::Shared, FileLock::Shared, FileLock::kLocked},
    };
    for (const Case& c : cases) {
        FileLock a;
        FileLock b;
        ASSERT_EQ(a.tryLock(path, c.first), FileLock::kLocked);
        EXPECT_EQ(b.tryLock(path, c.second), c.expected) << c.first << "/" << c.second;
        EXPECT_EQ(b.isLocked(), c.expected == FileLock::kLocked);
        a.unlock();
        b.unlock();
        FileLock again;
        EXPECT_EQ(again.tryLock(path, FileLock::Exclusive), FileLock::kLocked);
    }
}

TEST_F(FileLockTest, CreatesTheFileAndRefusesBadArguments) {
    FileLock lock;
    EXPECT_EQ(lock.tryLock(""), -1);
    ASSERT_EQ(lock.tryLock(path), FileLock::kLocked);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(lock.tryLock(path), -1);  // holds one already
    lock.unlock();
    EXPECT_EQ(lock.tryLock(dir + "/missing/x.lock"), -10);
}

TEST_F(FileLockTest, DoesNotFollowSymbolicLinks) {
    const std::string target = dir + "/target";
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    FileLock lock;
    EXPECT_EQ(lock.tryLock(path), -10);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);  // nothing created through the link
}

TEST_F(FileLockTest, BlockingLockWaitsForTheHolder) {
    FileLock holder;
    ASSERT_EQ(holder.lock(path), FileLock::kLocked);
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        FileLock lock;
        EXPECT_EQ(lock.lock(path, FileLock::Shared), FileLock::kLocked);
        acquired = true;
    });
    kvl::sleepMs(50);
    EXPECT_FALSE(acquired);
    holder.unlock();
    waiter.join();
    EXPECT_TRUE(acquired);
}

TEST_F(FileLockTest, MoveAndReleaseHandTheLockOver) {
    FileLock first;
    ASSERT_EQ(first.tryLock(path), FileLock::kLocked);
    FileLock second(std::move(first));
    EXPECT_FALSE(first.isLocked());
    EXPECT_TRUE(second.isLocked());

    FileLock other;
    EXPECT_EQ(other.tryLock(path), FileLock::kTaken);
    const int fd = second.release();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(second.isLocked());
    EXPECT_EQ(other.tryLock(path), FileLock::kTaken);  // the descriptor still holds it
    ::close(fd);
    EXPECT_EQ(other.tryLock(path), FileLock::kLocked);
}

}  // namespace
