#pragma once

// One accepted connection with its reader thread, which splits the byte stream at zero bytes and
// hands each complete message to the read callback.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ext/Clock.h"

namespace tcp {

class Session {
  public:
    using ReadCallback = std::function<void(std::string_view text)>;

    Session(boost::asio::ip::tcp::socket socket, ReadCallback onRead);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool running() const { return runningFlag; }
    kvl::TimePoint lastActivity() const { return lastActivityNs; }

    // Ends the connection: the reader sees it at once; the socket is closed by the destructor.
    void shutdown();

    // Writes the text and its zero byte; false with error set when the client could not take it
    // within the send time-out (the session is then shut down) or the connection broke.
    bool sendText(const std::string& text, std::string& error);

  private:
    void readerLoop();
    // Gives each message found to the read callback while the session runs.
    void handOn(const char* data, const std::vector<std::pair<std::size_t, std::size_t>>& ready);

    boost::asio::ip::tcp::socket socket;
    std::atomic<bool> runningFlag{true};
    ReadCallback readCallback;
    std::thread reader;
    std::atomic<kvl::TimePoint> lastActivityNs{0};
};

}  // namespace tcp
