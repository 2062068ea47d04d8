#pragma once

// The synchronisation program's link to Korvel: a client of Korvel's local secure WebSocket
// endpoint on the port that Korvel's port file names. Each attempt connects over TCP, TLS 1.2
// (the server's certificate must chain to Korvel's own local authority and name "localhost") and
// WebSocket, then authorizes as the Outlook synchronisation application; once authorized, every
// text message Korvel sends goes to the callback and the messages handed to send are written.
// Whenever an attempt ends the next one follows, after a pause that starts at 1 s and doubles up to
// 30 s, and is 1 s again once an attempt has been authorized. Messages sent while no authorized
// connection is open wait for the next one (at most kMaxQueued, the oldest dropped first).
// Everything runs on the session's own thread; send may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kvl {

class WebsocketSession {
  public:
    using MessageCallback = std::function<void(std::string)>;

    static constexpr std::size_t kMaxQueued = 1000;
    static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

    // Starts the session's thread, which makes the first attempt at once.
    explicit WebsocketSession(MessageCallback callback);
    // Ends the connection without a close frame and joins the thread; the callback is not called
    // any more once it returns.
    ~WebsocketSession();
    WebsocketSession(const WebsocketSession&) = delete;
    WebsocketSession& operator=(const WebsocketSession&) = delete;

    // Queues one complete message text for writing; returns at once.
    void send(std::string message);

    // The port of the first "oiwss:" of Korvel's port file "kvlcfg.txt" (Tavrin/Korvel in the
    // user's configuration folder); 8888 when the file or the entry is missing.
    static std::int32_t readPortConfig();
    // The same from the file's text.
    static std::int32_t portFromConfigText(const std::string& text);

  private:
    struct Connection;

    void run();
    // The pause before the next attempt; false when the session is being destroyed.
    bool pause(std::chrono::milliseconds delay);

    const std::string host = "localhost";
    MessageCallback callback;
    std::atomic<bool> running{true};
    std::mutex stopMutex;
    std::condition_variable stopSignal;
    std::unique_ptr<Connection> connection;
    std::thread ioThread;
};

}  // namespace kvl
