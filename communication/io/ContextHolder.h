#pragma once

// Owns one I/O context and a thread that keeps running it until the holder is destroyed; sockets
// and acceptors are created on context(). An idle context is run again every 500 ms, and a
// handler's exception is logged and the context run again after 50 ms, so the thread never ends
// before the holder does.

#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "ext/Clock.h"

namespace kvl {

class ContextHolder {
  public:
    ContextHolder();
    ContextHolder(const ContextHolder&) = delete;
    ContextHolder& operator=(const ContextHolder&) = delete;

    // Stops the context and joins the thread; must not run on the holder's own thread.
    ~ContextHolder();

    // Starts the thread with the given log name, unless it runs already. A thread that cannot be
    // created throws std::system_error and leaves the holder as it was (start may be tried again).
    void start(const std::string& threadName);

    boost::asio::io_context& context() { return ioContext; }

  private:
    void run(const std::string& threadName);

    kvl::StopFlag stopped{true};
    boost::asio::io_context ioContext;
    std::thread thread;
};

}  // namespace kvl
