#include "communication/io/RunWatching.h"

#include "communication/io/Watch.h"

namespace kvl {

std::size_t runWatching(boost::asio::io_context& io) {
    std::size_t handlers = 0;
    watch::Watcher watcher;
    while (!io.stopped()) {
        std::size_t ran = io.poll();
        if (ran == 0 && !io.stopped() &&
            !watcher.awhile([&] { return (ran = io.poll()) > 0 || io.stopped(); })) {
            ran = io.run_one();
            watcher.woke();
        }
        handlers += ran;
    }
    return handlers;
}

}  // namespace kvl
