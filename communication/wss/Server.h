#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "communication/wss/TlsMaterial.h"

namespace wss {

class ServerImpl;

// Asked once per connection during its opening handshake: accept (true) or refuse with HTTP 400.
using ValidateCallback =
    std::function<bool(const std::string& connectionId, const std::string& origin, int remotePort)>;
using ConnectionCallback = std::function<void(const std::string& connectionId)>;
using MessageCallback =
    std::function<void(const std::string& connectionId, const std::string& text)>;

// The owner's handle of the local secure WebSocket server on 127.0.0.1. Every callback runs on the
// server's own I/O thread ("wss"), one at a time, and must not block for long; write and close may
// be called from any thread. The server never interprets what it carries.
class Server {
  public:
    // Does not listen yet; open does. The TLS credentials are loaded (made on first use) here.
    Server(int port, ValidateCallback validate, ConnectionCallback open, ConnectionCallback close,
           MessageCallback message, const TlsSettings& tls = TlsSettings::defaults());
    // Stops listening and closes every connection, waiting about a second at most for their
    // closing handshakes. Must not be called from one of the callbacks.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port of the next open.
    void setPort(int port);
    // Listens on 127.0.0.1 at the port; false (logged) when that fails. May be tried again with
    // another port.
    bool open();
    bool isListening() const;
    // Queues one text frame to the connection; false when the id is unknown, refused or gone.
    bool write(const std::string& connectionId, const std::string& text);
    // Closes the connection with code 1012 "restart"; the close callback follows.
    void close(const std::string& connectionId);
    // The number of connections accepted and not yet closed.
    std::size_t connectionCount() const;

  private:
    std::unique_ptr<ServerImpl> impl_;
};

// True when a TCP socket can be bound to 0.0.0.0 at the port and the port is not excluded.
bool isPortFree(int port, const std::set<int>& excluded);

// The same with the ports that are the keys of a map (for example the ports other processes own).
template <typename Value>
bool isPortFree(int port, const std::map<int, Value>& excluded) {
    return excluded.count(port) == 0 && isPortFree(port, std::set<int>());
}

}  // namespace wss
