#pragma once

// Threads that hand work to each other (a transport's thread and the loop it feeds, the relay of
// one connection to another) watch for the next piece for a short spell before they sleep. Work
// comes in exchanges, a request and soon its answer: one taken while watching costs neither thread
// a scheduler wake-up, which on a busy or virtual machine takes longer than the work. The spell is
// short enough that an idle program still sleeps almost all the time.

#include <chrono>
#include <thread>

namespace kvl::watch {

constexpr std::chrono::microseconds kSpell{100};

namespace detail {
inline thread_local bool sleepAtOnce = false;
}

// Watching pays only where the other thread runs alongside, and not on a thread that stands in for
// a peer that sleeps at once (a benchmark's client in the place of a browser).
inline bool worthIt() {
    static const bool several = std::thread::hardware_concurrency() > 1;
    return several && !detail::sleepAtOnce;
}

// This thread no longer watches.
inline void sleepAtOnceOnThisThread() {
    detail::sleepAtOnce = true;
}

// One step of a watch: tells the processor that this thread spins.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches for the spell, until ready() says the awaited thing is there; whether it came. Without
// a watch (worthIt) it asks once.
template <typename Ready>
bool awhile(Ready ready) {
    if (ready())
        return true;
    if (!worthIt())
        return false;
    const auto until = std::chrono::steady_clock::now() + kSpell;
    while (std::chrono::steady_clock::now() < until) {
        if (ready())
            return true;
        relax();
    }
    return false;
}

}  // namespace kvl::watch
