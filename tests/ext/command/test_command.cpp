#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ext/module/ModuleLoader.h"
#include "ext/shell/Command.h"
#include "ext/shell/DpiAwareness.h"
#include "logging/Logger.h"
#include "support/Folders.h"

using namespace std::chrono_literals;

TEST(RunCommand, CapturesOutputAndErrorAndExitCode) {
    const auto r = ext::run_command_ex({"sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.output, "out\nerr\n");
}

TEST(RunCommand, ArgumentsAreNeverReadByAShell) {
    const std::string arg = "a;b $(echo no) `echo no` | cat > x && \"q\" 'q' *";
    EXPECT_EQ(ext::run_command({"printf", "%s", arg}), arg);
}

TEST(RunCommand, OneMegabyteOfOutputArrivesWhole) {
    const auto r = ext::run_command_ex({"head", "-c", "1048576", "/dev/zero"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output.size(), 1048576u);
    EXPECT_EQ(r.output.find_first_not_of('\0'), std::string::npos);
}

TEST(RunCommand, MissingProgramGivesEmptyTextAndLogsErrorTwo) {
    kvl::setLogLevel(0);
    testing::internal::CaptureStdout();
    const auto r = ext::run_command_ex({"kvl-no-such-program-xyz", "arg"});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(log.find("couldn't create process, error 2"), std::string::npos) << log;
    EXPECT_EQ(ext::run_command({}), "");
}

TEST(RunCommand, TimeoutKillsTheChildAndWhatItStarted) {
    kvlt::PlatformDir dir;
    const std::string marker = dir / "survivor";
    const auto start = std::chrono::steady_clock::now();
    const auto r = ext::run_command_ex(
        {"sh", "-c", "echo begun; (sleep 3; touch '" + marker + "') & sleep 30"}, 300ms);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "begun\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // not the 30 s of the command
    std::this_thread::sleep_for(3500ms);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the grandchild outlived the time-out";
}

TEST(RunCommand, ChildThatLeavesAHelperBehindStillReturns) {
    // The helper keeps the output pipe open; the command itself is done at once.
    const auto start = std::chrono::steady_clock::now();
    const auto r = ext::run_command_ex({"sh", "-c", "sleep 30 & echo $!"}, 60s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);  // did not wait for the helper
    const int helper = std::atoi(r.output.c_str());
    ASSERT_GT(helper, 1);
    ::kill(helper, SIGKILL);
}

TEST(RunCommand, ParallelCommandsKeepTheirOutputsApart) {
    std::string outputs[4];
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] = std::thread([&, i] {
            outputs[i] = ext::run_command({"sh", "-c", "sleep 0.2; echo " + std::to_string(i)});
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

namespace {
// A fake xdg-open on PATH that records its arguments.
struct FakeXdgOpen {
    kvlt::PlatformDir dir;
    std::string record = dir / "args";
    kvlt::ScopedEnv path{"PATH", dir.path + ":" + (getenv("PATH") ? getenv("PATH") : "")};
    FakeXdgOpen() {
        const std::string script = dir / "xdg-open";
        kvlt::writeText(script, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record +
                                    ".part' && mv '" + record + ".part' '" + record + "'\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string waitForRecord() {
        kvlt::eventually([&] { return ::access(record.c_str(), F_OK) == 0; });
        return kvlt::readText(record);
    }
};
}  // namespace

TEST(ShellOpen, PassesTheTargetAsOneArgument) {
    FakeXdgOpen fake;
    const std::string url = "https://example.test/a b?x=1;y=$(id)&z=`id`";
    EXPECT_EQ(ext::shell_open(url), 0);
    EXPECT_EQ(fake.waitForRecord(), "1\n" + url + "\n");
}

TEST(ShellOpen, RefusesEmptyAndOptionLikeTargets) {
    FakeXdgOpen fake;
    EXPECT_EQ(ext::shell_open(""), -1);
    EXPECT_EQ(ext::shell_open("--manual"), -1);
}

TEST(ShellExecuteFromExplorer, StartsUnelevatedOrRefusesRoot) {
    kvlt::PlatformDir dir;
    const int rc = ShellExecuteFromExplorer("/usr/bin/touch", "started", dir.path);
    if (::geteuid() == 0) {
        EXPECT_EQ(static_cast<unsigned>(rc), 0x80070005u);
        return;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(kvlt::eventually([&] { return ::access((dir / "started").c_str(), F_OK) == 0; }));
}

TEST(ModuleLoader, LoadsAndLooksUp) {
    ext::ModuleLoader libm("libm.so.6");
    EXPECT_TRUE(libm.loaded());
    auto cosine = libm.getProc<double (*)(double)>("cos");
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    try {
        libm.getProc("kvl_no_such_export");
        FAIL();
    } catch (const ext::Exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(
                      "couldn't get proc 'kvl_no_such_export' from module 'libm.so.6', error ", 0),
                  0u)
            << e.what();
    }
}

TEST(ModuleLoader, MissingLibraryAndMovedFromLoader) {
    try {
        ext::ModuleLoader missing("libkvl-no-such.so");
        FAIL();
    } catch (const ext::Exception& e) {
        EXPECT_EQ(
            std::string(e.what()).rfind("couldn't load module 'libkvl-no-such.so', error ", 0), 0u)
            << e.what();
    }
    ext::ModuleLoader first("libm.so.6");
    ext::ModuleLoader second(std::move(first));
    EXPECT_FALSE(first.loaded());
    EXPECT_NE(second.getProc("sin"), nullptr);
    try {
        first.getProc("sin");
        FAIL();
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(),
                     "couldn't get proc 'sin' from module 'libm.so.6': module is not loaded");
    }
}

TEST(DpiAwareness, IsANoOp) {
    EXPECT_NO_THROW(ext::set_process_dpi_aware());
    EXPECT_NO_THROW(ext::set_dpi_aware_legacy());
}
