#pragma once

#include <functional>
#include <memory>
#include <string>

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
    // Queues one text frame; false when no connection is open or after close.
    bool send(const std::string& text);
    // Marks the client closing for good and closes the connection with 1001 (going away).
    void close();

  private:
    std::unique_ptr<ClientImpl> impl_;
};

}  // namespace wss
