// The program the crash handler tests crash: installs the program's crash handler with the helper
// named by the first argument, then faults in the way the second argument names. Further
// arguments are the program's own options (--watchdog, --dispatcher), which choose the run-mode
// prefix as they do for the program.

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/crash/ExceptionHandler.h"

extern "C" {

__attribute__((noinline)) void crashByNullPointer() {
    volatile int* pointer = nullptr;
    *pointer = 42;
}

__attribute__((noinline)) void crashByAbort() {
    std::abort();
}

__attribute__((noinline)) void crashByUncaughtException() {
    throw std::runtime_error("nobody catches this");
}

volatile int overflowLimit = 1 << 30;

__attribute__((noinline)) int crashByStackOverflow(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth > overflowLimit)
        return 0;
    return crashByStackOverflow(depth + 1) + frame[0];
}

// Spoils the link of a freed block in the allocator's per-thread cache, which the second
// allocation of that size follows inside malloc.
__attribute__((noinline)) void crashInsideMalloc() {
    void* first = std::malloc(40);
    void* second = std::malloc(40);
    // Kept as a number: the write after the free is the point. The freed block's link to the
    // next one is stored mangled with its own address (the allocator's safe-linking); storing the
    // mangled form of a misaligned pointer makes the allocator stop the program every time, where
    // a plain constant unmangles to an aligned pointer once in sixteen heap layouts and the
    // program then dies of a segmentation fault instead.
    const auto link = reinterpret_cast<std::uintptr_t>(second);
    std::free(first);
    std::free(second);
    *reinterpret_cast<volatile std::uintptr_t*>(link) = (link >> 12) ^ 0x4141414141414141;
    volatile void* again = std::malloc(40);
    volatile void* spoiled = std::malloc(40);
    (void)again;
    (void)spoiled;
}
}

namespace {

struct Base {
    Base() { callShow(); }
    virtual ~Base() = default;
    virtual void show() = 0;
    __attribute__((noinline)) void callShow() { show(); }
};

struct Derived : Base {
    void show() override {}
};

}  // namespace

extern "C" __attribute__((noinline)) void crashByPureVirtualCall() {
    Derived derived;
}

// A page marked not to be dumped (as OpenSSL's secure heap is) and an ordinary one, each filled
// with a pattern of its own made here (so that neither is in the program's file), then a fault. The
// patterns: byte i of the page is 'A' + (i * step) % 26, step 7 for the marked page, 11 for the
// other.
__attribute__((noinline)) void crashWithPageNotToDump() {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto* marked = static_cast<char*>(
        ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto* plain = static_cast<char*>(
        ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (marked == MAP_FAILED || plain == MAP_FAILED || ::madvise(marked, page, MADV_DONTDUMP) != 0)
        std::exit(4);
    for (std::size_t i = 0; i < page; ++i) {
        marked[i] = static_cast<char>('A' + (i * 7) % 26);
        plain[i] = static_cast<char>('A' + (i * 11) % 26);
    }
    crashByNullPointer();
}

// Two threads fault at the same moment: one dump, written for the first.
void crashOnTwoThreads() {
    std::atomic<bool> go{false};
    auto body = [&go] {
        while (!go)
            std::this_thread::yield();
        crashByNullPointer();
    };
    std::thread first(body), second(body);
    go = true;
    first.join();
    second.join();
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: crash_program HELPER KIND [options]\n";
        return 2;
    }
    const kvl::ExceptionHandler handler(argv[1]);
    if (!handler.installed()) {
        std::cerr << "crash handler not installed\n";
        return 3;
    }
    const std::string kind = argv[2];
    if (kind == "null")
        crashByNullPointer();
    else if (kind == "abort")
        crashByAbort();
    else if (kind == "exception")
        crashByUncaughtException();
    else if (kind == "purevirtual")
        crashByPureVirtualCall();
    else if (kind == "overflow-thread")
        std::thread([] { crashByStackOverflow(0); }).join();
    else if (kind == "malloc")
        crashInsideMalloc();
    else if (kind == "two-threads")
        crashOnTwoThreads();
    else if (kind == "dontdump")
        crashWithPageNotToDump();
    else
        return 2;
    return 0;
}
