// The owned child process: exit status and timed waits, kill, and what closing does to a child
// that still runs (terminated, or left running with keepRunning; reaped either way).

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ext/Clock.h"
#include "ext/Exception.h"
#include "ext/ProcessHandle.h"
#include "ext/proc/ExitStatus.h"
#include "support/Poll.h"

namespace {

ext::ProcessHandle start(const std::string& shellCommand) {
    ExtWinProcess* process = nullptr;
    const std::string arguments = "-c '" + shellCommand + "'";
    EXPECT_EQ(0, ext_popen("/bin/sh", arguments.c_str(), "/", "", &process));
    return ext::ProcessHandle(process);
}

bool alive(std::int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// Neither running nor a zombie: /proc no longer lists it.
bool gone(std::int64_t pid) {
    return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

TEST(ProcessHandle, WaitsWithTimeOutAndReadsTheExitStatus) {
    ext::ProcessHandle handle = start("sleep 0.3; exit 9");
    EXPECT_TRUE(handle.isRunning());
    EXPECT_THROW(handle.wait(10), ext::TimeoutException);
    EXPECT_EQ(ext::kExitAlreadyRunning, handle.wait(30000));
    EXPECT_FALSE(handle.isRunning());
    EXPECT_EQ(ext::kExitAlreadyRunning, handle.wait(0));  // the status stays readable
}

// A wait without an end of its own ends, as a time-out, when a descriptor it was given polls
// readable: a stop flag set while it waits, or one set before; the child runs on.
TEST(ProcessHandle, WaitEndsEarlyWhenAWakeDescriptorIsReadable) {
    ext::ProcessHandle handle = start("exec sleep 60");
    kvl::StopFlag stop;
    kvl::StopFlag unrelated;
    std::thread setter([&] {
        kvl::sleepMs(100);
        stop = true;
    });
    EXPECT_THROW(handle.wait(-1, {unrelated.descriptor(), stop.descriptor()}),
                 ext::TimeoutException);
    setter.join();
    EXPECT_THROW(handle.wait(-1, {stop.descriptor()}), ext::TimeoutException);
    EXPECT_TRUE(handle.isRunning());
    handle.kill();
    EXPECT_EQ(ext::exit_status_of_signal(SIGKILL), handle.wait(-1, {unrelated.descriptor()}));
}

TEST(ProcessHandle, KillEndsTheProcessAndTheHandleKeepsIt) {
    ext::ProcessHandle handle = start("exec sleep 60");
    const std::int64_t pid = handle.pid();
    handle.kill();
    EXPECT_EQ(ext::exit_status_of_signal(SIGKILL), handle.wait(30000));
    EXPECT_EQ(pid, handle.pid());
    EXPECT_NO_THROW(handle.kill());  // an ended process is no failure
}

TEST(ProcessHandle, EmptyHandleThrowsTheFunctionsTexts) {
    ext::ProcessHandle empty;
    const auto text = [](auto call) {
        try {
            call();
        } catch (const ext::Exception& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ("ext_pid() returned -1", text([&] { empty.pid(); }));
    EXPECT_EQ("ext_pwait() returned -1", text([&] { empty.wait(0); }));
    EXPECT_EQ("ext_pstatus() returned -1", text([&] { empty.isRunning(); }));
    EXPECT_EQ("ext_pkill() returned -1", text([&] { empty.kill(); }));
}

TEST(ProcessHandle, ClosingTerminatesUnlessKeepRunning) {
    std::int64_t ended = 0;
    std::int64_t kept = 0;
    {
        ext::ProcessHandle first = start("exec sleep 60");
        ended = first.pid();
        ext::ProcessHandle second = start("exec sleep 60");
        kept = second.pid();
        second.keepRunning = true;
        // Assigning over a handle closes what it held first.
        ext::ProcessHandle moved = std::move(second);
        EXPECT_TRUE(moved.keepRunning);
        first = start("exec sleep 60");
        EXPECT_TRUE(kvlt::eventually([&] { return gone(ended); })) << ended;
        ended = first.pid();
    }
    EXPECT_TRUE(kvlt::eventually([&] { return gone(ended); })) << ended;
    EXPECT_TRUE(alive(kept));
    ::kill(static_cast<pid_t>(kept), SIGKILL);
    // The background reaper collects it: no zombie stays.
    EXPECT_TRUE(kvlt::eventually([&] { return gone(kept); })) << kept;
}

}  // namespace
