#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>

namespace kvl {

// Runs the context as run() does, until it is stopped or out of work, with a watch (Watch.h) after
// each round of handlers: the context is polled for the spell before the thread blocks in it. The
// number of handlers run.
std::size_t runWatching(boost::asio::io_context& io);

}  // namespace kvl
