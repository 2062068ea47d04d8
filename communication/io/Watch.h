#pragma once

// Threads that hand work to each other (a transport's thread and the loop it feeds, the relay of
// one connection to another) watch for the next piece for a short spell before they sleep. Work
// comes in exchanges, a request and soon its answer: one taken while watching costs neither thread
// a scheduler wake-up, which on a busy or virtual machine takes longer than the work.
//
// A watch pays only when the work does come within the spell and the thread it waits for has a
// processor of its own meanwhile. So a thread watches only while its last waits were short (work
// in a steady stream of exchanges; texts a few a second apart would be watched for in vain), and
// only where the process may use enough processors for the watchers of one exchange and the
// thread that works. An idle program sleeps all the time.
//
// The program does not watch unless told to (allow): measured on the virtual machines it runs
// on, with processors to spare, a watch made the hand-off slower, not faster (one client's p50
// 1.14 to 1.49 times that without it) and cost processor time at a steady rate. The benchmarks
// turn it on to compare the two roads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ext/proc/Process.h"

namespace kvl::watch {

constexpr std::chrono::microseconds kSpell{100};

// A wait that was not watched for and lasted less than this is one that a watch would have
// caught: the spell, plus what a sleeping thread takes to be woken and to run its first handler.
constexpr std::chrono::microseconds kShortWait = 5 * kSpell;

// Short waits in a row after which the thread watches again.
constexpr int kShortWaitsToWatch = 2;

// Up to three threads of one exchange watch at once (the transport's context on both sides and the
// loop it feeds): with fewer processors than that and one for the thread that works, the watchers
// take the processor from the thread they wait for.
constexpr std::size_t kFewestProcessors = 4;

namespace detail {
inline thread_local bool sleepAtOnce = false;
inline std::atomic<bool> allowed{false};
}  // namespace detail

namespace detail {

constexpr std::chrono::milliseconds kLookEvery{100};

// The threads ready to run on the machine, the fourth field's first number of /proc/loadavg
// ("0.52 0.58 0.59 3/789 12345"); -1 when it cannot be read.
inline long runnableThreads() {
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr)
        return -1;
    double averages[3];
    long running = -1;
    long total = 0;
    if (std::fscanf(file, "%lf %lf %lf %ld/%ld", &averages[0], &averages[1], &averages[2], &running,
                    &total) != 5)
        running = -1;
    std::fclose(file);
    return running;
}

}  // namespace detail

// Whether the machine has processors to spare now: no more threads ready to run than the
// processors this process may use (the kernel's count, looked at most every 100 ms). On a machine
// that is busy anyway a watcher would take the processor from the thread it waits for.
inline bool processorsToSpare() {
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> nextLook{0};
    static std::atomic<bool> spare{true};
    static const long processors = static_cast<long>(ext::usable_processors());
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep due = nextLook.load(std::memory_order_relaxed);
    if (now >= due &&
        nextLook.compare_exchange_strong(
            due, now + std::chrono::duration_cast<Clock::duration>(detail::kLookEvery).count())) {
        const long running = detail::runnableThreads();
        spare.store(running < 0 || running <= processors, std::memory_order_relaxed);
    }
    return spare.load(std::memory_order_relaxed);
}

// Whether watching can pay in this process now: enough processors with some to spare, and not a
// thread that stands in for a peer that sleeps at once (a benchmark's client in the place of a
// browser).
inline bool worthIt() {
    static const bool enough = ext::usable_processors() >= kFewestProcessors;
    return enough && !detail::sleepAtOnce && detail::allowed.load(std::memory_order_relaxed) &&
           processorsToSpare();
}

// This thread no longer watches.
inline void sleepAtOnceOnThisThread() {
    detail::sleepAtOnce = true;
}

// Threads of the process watch only while on (off unless a benchmark turns it on to compare).
inline void allow(bool on) {
    detail::allowed.store(on, std::memory_order_relaxed);
}

// One step of a watch: tells the processor that this thread spins.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The watch of one thread that waits for work again and again (one Watcher per waiting thread):
// awhile() when it has run out of work, and, when that said no, woke() once its sleep has ended
// with work, so that it learns how long its waits are.
class Watcher {
  public:
    using Clock = std::chrono::steady_clock;

    // Watches for the spell, until ready() says the awaited thing is there; whether it came.
    // Without a watch (worthIt, or the last waits were long) it asks once.
    template <typename Ready>
    bool awhile(Ready ready) {
        // Work that is there at once (a write's completion, the rest of a burst) says nothing of
        // how long the peer takes: only waits count.
        if (ready())
            return true;
        idleSince_ = Clock::now();
        watched_ = shortWaits_ >= kShortWaitsToWatch && worthIt();
        if (!watched_)
            return false;
        const auto until = idleSince_ + kSpell;
        while (Clock::now() < until) {
            if (ready()) {
                waited(true);
                return true;
            }
            relax();
        }
        return false;
    }

    // The sleep that followed awhile's no has ended with work. After a watch the wait was longer
    // than the spell: watching waits for short waits again.
    void woke() { waited(!watched_ && Clock::now() - idleSince_ < kShortWait); }

  private:
    void waited(bool briefly) {
        if (!briefly)
            shortWaits_ = 0;
        else if (shortWaits_ < kShortWaitsToWatch)
            ++shortWaits_;
    }

    Clock::time_point idleSince_{};
    int shortWaits_ = 0;
    bool watched_ = false;
};

}  // namespace kvl::watch
