#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "communication/wss/Server.h"
#include "communication/wss/TlsMaterial.h"

namespace wss {

class ClientImpl;

// The owner's handle of one secure WebSocket client connection. start runs the connection on the
// calling thread until it ends; both callbacks run there. send and close may be called from any
// thread, also from the callbacks. The server must present a certificate that the certificate
// authority of the credentials folder signed; any other certificate fails the TLS handshake.
class Client {
  public:
    using OpenCallback = std::function<void()>;
    using MessageCallback = std::function<void(const std::string& payload)>;

    Client(OpenCallback open, MessageCallback message,
           const std::string& credentialsFolder = defaultCredentialsFolder());
    // Must not run while start runs on another thread: close, join that thread, then destroy.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects with the single extra handshake header "origin" and blocks until the connection ends
    // or fails to open. Returns at once after close.
    void start(const std::string& uri, const std::string& origin);
    // Queues one text frame; false when no connection is open or after close. A send that would
    // take the queued output (sent, not yet on the socket) over the bound is not queued: the
    // connection is closed with 1008 (policy violation), which is logged, and send returns false.
    bool send(const std::string& text);
    // The bound of the queued output in bytes, kDefaultMaxQueuedBytes unless set; applies to the
    // sends that follow.
    void setMaxQueuedBytes(std::size_t bytes);
    // The bytes sent and not yet on the socket, over every connection of this client.
    std::size_t queuedBytes() const;
    // drained runs (on the thread of start, or the one that closes) each time the queued output
    // falls below the mark after it was at or above it: a sender that holds back while the peer
    // is slow learns when to go on. Set before start.
    void setDrainCallback(std::size_t mark, std::function<void()> drained);
    // Stops reading the connection's socket after the read in flight (whose texts still come),
    // or reads it again: a receiver that cannot keep up slows the peer instead of queueing
    // without end. A new connection reads. Any thread.
    void pauseReading();
    void resumeReading();
    // Marks the client closing for good and closes the connection with 1001 (going away).
    void close();

  private:
    std::unique_ptr<ClientImpl> impl_;
};

}  // namespace wss
