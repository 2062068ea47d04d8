// The crash handler's signal side. Everything the handler needs (the helper's path and argument
// vector, the record of the fault) is made when it is installed; the handler itself calls only
// async-signal-safe functions: _Fork, execve, prctl, pipe, write, waitpid, nanosleep, sigaction
// and tgkill.
//
// (Sanitizer builds install nothing: their handlers stay, and their shadow memory would make
// any core enormous; the functions below are then unused.)
//
// Every thread runs the handler on an alternate signal stack, so that a stack overflow is caught
// too: the main thread gets one at installation, every later thread in pthread_create, which this
// file interposes for the whole process (std::thread reaches it through the C++ runtime, which a
// link-time wrap would not reach). Sanitizer builds keep their own handlers and interceptors.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "ext/crash/CrashDump.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_CRASH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVEL_CRASH_SANITIZED 1
#endif
#endif

extern char** environ;

namespace ext {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The helper's command, fixed at installation. Storage outlives the handler (never freed while
// installed; a reinstallation keeps the old storage alive, since a crash may be using it).
struct HelperCommand {
    std::string path;
    std::vector<std::string> arguments;
    std::vector<char*> argv;
    int waitSeconds = 60;
};

CrashRecord record;
std::atomic<HelperCommand*> command{nullptr};
std::atomic<pid_t> crashingThread{0};
std::atomic<bool> installed{false};
std::atomic<bool> terminating{false};
struct sigaction previous[kSignalCount];
std::terminate_handler previousTerminate = nullptr;
std::mutex installMutex;

pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void sleepSafely(long milliseconds) {
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void setDefault(int signal) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

// Lets the signal end the process: default disposition, then the signal once more, delivered
// when the handler returns and the signal is no longer blocked.
void endBySignal(int signal) {
    setDefault(signal);
    ::syscall(SYS_tgkill, ::getpid(), currentThread(), signal);
}

// Runs the helper and waits for it a bounded time.
void runHelper(const HelperCommand& helper) {
    int sync[2];
    if (::pipe(sync) != 0)
        return;
    const pid_t child = ::_Fork();
    if (child == 0) {
        // Not the helper yet: a fault here ends this child only.
        for (int signal : kSignals)
            setDefault(signal);
        ::close(sync[1]);
        if (sync[0] != kCrashSyncFd) {
            ::dup2(sync[0], kCrashSyncFd);
            ::close(sync[0]);
        }
        ::syscall(SYS_close_range, kCrashSyncFd + 1, ~0U, 0);
        ::execve(helper.path.c_str(), helper.argv.data(), environ);
        ::_exit(127);
    }
    ::close(sync[0]);
    if (child > 0) {
        // Where Yama restricts tracing to ancestors, the helper is let in explicitly.
        ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);
        const char go = 'g';
        (void)!::write(sync[1], &go, 1);
        const long limitMs = static_cast<long>(helper.waitSeconds) * 1000;
        int status = 0;
        long waited = 0;
        while (::waitpid(child, &status, WNOHANG) == 0 && waited < limitMs) {
            sleepSafely(10);
            waited += 10;
        }
        if (waited >= limitMs) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
    }
    ::close(sync[1]);
}

[[maybe_unused]] void crashSignal(int signal, siginfo_t* info, void* context) {
    const pid_t self = currentThread();
    pid_t expected = 0;
    if (!crashingThread.compare_exchange_strong(expected, self)) {
        if (expected != self) {
            // Another thread's crash is being handled; the process ends with it.
            for (;;)
                sleepSafely(1000);
        }
        endBySignal(signal);  // a fault inside the handler itself
        return;
    }
    record.signal = signal;
    record.code = info ? info->si_code : 0;
    record.tid = self;
    record.terminated = terminating.load() ? 1 : 0;
    record.faultAddress = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
    record.context = reinterpret_cast<std::uint64_t>(context);
    record.siginfo = reinterpret_cast<std::uint64_t>(info);
    if (const HelperCommand* helper = command.load())
        runHelper(*helper);
    endBySignal(signal);
}

// std::terminate (uncaught exceptions, pure virtual calls) ends in abort, whose signal the
// handler takes; the previous handler still writes what it knows of the exception first.
[[maybe_unused]] void onTerminate() {
    terminating = true;
    if (previousTerminate)
        previousTerminate();
    std::abort();
}

std::size_t altStackSize() {
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    return std::max<std::size_t>(64 * 1024,
                                 static_cast<std::size_t>(minimum > 0 ? minimum : 0) * 4);
}

// An alternate signal stack for the calling thread unless it has one; its mapping, or nullptr.
[[maybe_unused]] void* giveAltStack() {
    stack_t current;
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return nullptr;
    const std::size_t size = altStackSize();
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return nullptr;
    }
    return memory;
}

[[maybe_unused]] void dropAltStack(void* memory) {
    if (!memory)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, altStackSize());
}

}  // namespace

bool ext_crashinstall(const std::string& helperPath,
                      const std::vector<std::string>& helperArguments, int waitSeconds) {
#ifdef KORVEL_CRASH_SANITIZED
    (void)helperPath;
    (void)helperArguments;
    (void)waitSeconds;
    return false;
#else
    const std::lock_guard<std::mutex> lock(installMutex);
    auto* helper = new HelperCommand;  // never freed: a crash may be reading it
    helper->path = helperPath;
    helper->waitSeconds = waitSeconds > 0 ? waitSeconds : 60;
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&record)));
    for (std::string argument : helperArguments) {
        const auto at = argument.find("{record}");
        if (at != std::string::npos)
            argument.replace(at, 8, address);
        helper->arguments.push_back(argument);
    }
    for (std::string& argument : helper->arguments)
        helper->argv.push_back(argument.data());
    helper->argv.push_back(nullptr);
    command = helper;

    if (!installed) {
        giveAltStack();
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = crashSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        ::sigemptyset(&action.sa_mask);
        for (int i = 0; i < kSignalCount; ++i) {
            if (::sigaction(kSignals[i], &action, &previous[i]) != 0)
                return false;
        }
        previousTerminate = std::set_terminate(onTerminate);
        installed = true;
    }
    return true;
#endif
}

void ext_crashuninstall() {
    const std::lock_guard<std::mutex> lock(installMutex);
    if (!installed)
        return;
    for (int i = 0; i < kSignalCount; ++i)
        ::sigaction(kSignals[i], &previous[i], nullptr);
    std::set_terminate(previousTerminate);
    installed = false;
}

bool ext_crashinstalled() {
    return installed;
}

bool ext_crashwaitsync(int timeoutMs) {
    pollfd entry{kCrashSyncFd, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) <= 0)
        return false;
    char go = 0;
    return ::read(kCrashSyncFd, &go, 1) == 1;
}

}  // namespace ext

#ifndef KORVEL_CRASH_SANITIZED

namespace {

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

// Gives the new thread its alternate signal stack for as long as it runs.
void* startWithAltStack(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    struct StackOwner {
        void* memory = ext::giveAltStack();
        ~StackOwner() { ext::dropAltStack(memory); }
    } owner;
    return start.routine(start.argument);
}

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction realCreate() {
    static const CreateFunction real =
        reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
    return real;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    const CreateFunction real = realCreate();
    if (!real)
        return EAGAIN;
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (!start)
        return real(thread, attributes, routine, argument);
    const int result = real(thread, attributes, startWithAltStack, start);
    if (result != 0)
        delete start;
    return result;
}

#endif
