#pragma once

// The platform side of the crash handler: a signal handler that runs only async-signal-safe calls
// and hands the crashing process to a helper program, and the helper's writer of the dump (an ELF
// core file that gdb and eu-stack read).
//
// In the crashing process, ext_crashinstall takes the fatal signals (on an alternate stack, which
// every thread gets) and std::terminate. On a crash the handler records the fault in a block of
// its own (CrashRecord), starts the helper with the argument vector fixed at installation, lets
// it trace the process, waits a bounded time for it and lets the signal kill the process. A crash
// on a second thread while one is handled waits for the process to end; a crash inside the
// handler, or in the started child before it became the helper, ends the process at once.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ext {

// What the handler records about the fault; the helper reads it from the crashing process at the
// address it was given.
struct CrashRecord {
    std::int32_t signal = 0;
    std::int32_t code = 0;        // siginfo's si_code
    std::int32_t tid = 0;         // the crashing thread
    std::int32_t terminated = 0;  // 1 when std::terminate started the crash
    std::uint64_t faultAddress = 0;
    std::uint64_t context = 0;  // the address of the handler's ucontext_t
    std::uint64_t siginfo = 0;  // the address of the handler's siginfo_t
};

// Installs the handler. helperPath is executed with helperArguments (the first is argv[0]); the
// text "{record}" in an argument is replaced by the record's address. The waiting bound is in
// seconds. Later calls replace the helper; false when the handler cannot be installed.
bool ext_crashinstall(const std::string& helperPath,
                      const std::vector<std::string>& helperArguments, int waitSeconds);
// Restores the signal dispositions found at installation; the alternate stacks stay.
void ext_crashuninstall();

// Whether the handler is installed in this process.
bool ext_crashinstalled();

// The file descriptor on which the helper receives the go-ahead from the crashing process.
constexpr int kCrashSyncFd = 3;

// Waits until the crashing process has allowed tracing (one byte on kCrashSyncFd); false after
// the time-out.
bool ext_crashwaitsync(int timeoutMs);

struct CoreOptions {
    pid_t pid = 0;
    std::uint64_t recordAddress = 0;  // the CrashRecord in pid; 0: no crash record
    bool fullMemory = true;           // also the contents of read-only file mappings
    std::string product;              // for the "KORVEL" note
    std::string version;
};

// Stops every thread of the process with ptrace, writes its ELF core to fd (the crashing thread
// first, with the registers of the fault), and lets the threads go again. 0 on success, -1 bad
// arguments, -10 a system call failed; the reason goes to error.
int ext_writecore(const CoreOptions& options, int fd, std::string& error);

}  // namespace ext
