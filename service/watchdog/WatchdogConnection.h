#pragma once

// The watchdog's probe of a local secure WebSocket endpoint: connects to wss://127.0.0.1:<port>
// with the origin "wss://watchdog", asks "getversion" in an "M_WATCHDOG" message and waits for any
// reply of type "R_KORVEL". One object serves one probe: start its thread with startThread, poll
// status(), destroy it (which cancels a probe still running).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wss {
class ClientImpl;
}

namespace kvl {

class WatchdogConnection {
  public:
    enum Status : std::int32_t {
        INITIALIZED = 0,
        CONNECTED = 1,       // the WebSocket handshake of an attempt completed
        SENT_HELLO = 2,      // the request was handed to the client
        RECEIVED_HELLO = 3,  // a reply "R_KORVEL" arrived; final, success
        ABORTED = 4,         // the attempts ran out, or the owner gave up; final
    };

    // credentialsFolder: where the endpoint's certificate is pinned from; empty: the machine's.
    explicit WatchdogConnection(std::string credentialsFolder = {});
    // Aborts a probe still running, closes its client and joins the thread.
    ~WatchdogConnection();
    WatchdogConnection(const WatchdogConnection&) = delete;
    WatchdogConnection& operator=(const WatchdogConnection&) = delete;

    // Starts the connection thread running startThread; once per object.
    void start(int port, int attempts, int delayMs);
    // The body of the connection thread: up to `attempts` connections, delayMs apart, until a reply
    // arrives; ABORTED when none did.
    void startThread(int port, int attempts, int delayMs);

    Status status() const { return static_cast<Status>(status_.load()); }
    static const char* statusText(std::int32_t status);
    void setStatus(Status status);

  private:
    bool isFinal() const;
    void onConnected();
    void onMessage(const std::string& text);

    std::unique_ptr<wss::ClientImpl> client_;
    std::atomic<std::int32_t> status_{INITIALIZED};
    std::thread thread_;
    std::mutex mutex_;  // guards client_: creation, replacement, close
    const std::string credentialsFolder_;
};

}  // namespace kvl
