// When no thread can be created, the owners of threads throw std::system_error and their
// destructors return instead of waiting for a thread that never ran. A child process limits its
// address space so that no thread stack fits any more, and reports what it saw in its exit code.

#include <atomic>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "communication/io/ContextHolder.h"
#include "ext/Clock.h"
#include "utils/IntervalStart.h"
#include "utils/TaskQueue.h"

namespace {

// Caps the address space a little above its current size: a thread's 8 MB stack no longer fits.
bool limitAddressSpace() {
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return false;
    const bool read = std::fscanf(statm, "%ld", &pages) == 1;
    std::fclose(statm);
    if (!read)
        return false;
    const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 4 * 1024 * 1024;
    const rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}

bool threadsFail() {
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

// Runs body in a child process and gives its exit code; -1 when it did not end within 30 s.
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!limitAddressSpace() || !threadsFail())
            ::_exit(100);  // the limit did not take: nothing to show here
        ::_exit(body());
    }
    kvl::TimePoint start;
    kvl::stampNow(start);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (kvl::hasElapsedMs(start, 30000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        kvl::sleepMs(10);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

void expectChildPassed(int code) {
    if (code == 100)
        GTEST_SKIP() << "thread creation could not be made to fail here";
    EXPECT_EQ(code, 0) << "-1 means a destructor kept waiting";
}

TEST(ThreadStartFailure, TaskQueuePushThrowsAndDestructorReturns) {
    expectChildPassed(inChild([] {
        int failures = 0;
        {
            kvl::TaskQueue queue(2);
            for (int i = 0; i < 3; ++i) {
                try {
                    queue.push([](const std::atomic<bool>&) {});
                } catch (const std::system_error&) {
                    ++failures;
                }
            }
        }
        return failures == 3 ? 0 : 1;
    }));
}

TEST(ThreadStartFailure, IntervalStartThrows) {
    expectChildPassed(inChild([] {
        try {
            kvl::IntervalStart task([] {}, 10, kvl::IntervalStart::FixedRate, "no_thread");
            return 1;
        } catch (const std::system_error&) {
            return 0;
        }
    }));
}

TEST(ThreadStartFailure, ContextHolderStartThrowsAndDestructorReturns) {
    expectChildPassed(inChild([] {
        int failures = 0;
        {
            kvl::ContextHolder holder;
            for (int i = 0; i < 2; ++i) {  // the holder stays startable after a failure
                try {
                    holder.start("tcp:0");
                } catch (const std::system_error&) {
                    ++failures;
                }
            }
        }
        return failures == 2 ? 0 : 1;
    }));
}

}  // namespace
