#include "communication/io/RunWatching.h"

#include "communication/io/Watch.h"

namespace kvl {

std::size_t runWatching(boost::asio::io_context& io) {
    if (!watch::worthIt())
        return io.run();
    using Clock = std::chrono::steady_clock;
    std::size_t handlers = 0;
    auto lastWork = Clock::now();
    while (!io.stopped()) {
        if (const std::size_t ran = io.poll(); ran > 0) {
            handlers += ran;
            lastWork = Clock::now();
            continue;
        }
        if (io.stopped())
            break;
        if (Clock::now() - lastWork < watch::kSpell) {
            watch::relax();
            continue;
        }
        const std::size_t ran = io.run_one();
        if (ran == 0)
            break;
        handlers += ran;
        lastWork = Clock::now();
    }
    return handlers;
}

}  // namespace kvl
