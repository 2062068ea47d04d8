#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "communication/wss/TlsMaterial.h"

namespace wss {

class ServerImpl;

// Asked once per connection during its opening handshake: accept (true) or refuse with HTTP 400.
using ValidateCallback =
    std::function<bool(const std::string& connectionId, const std::string& origin, int remotePort)>;

// The answer of a validate callback that chooses the HTTP status of its refusals.
struct Verdict {
    bool accept = true;
    int refusalStatus = 400;  // the HTTP status of the handshake's answer when not accepted

    static Verdict accepted() { return {true, 400}; }
    static Verdict refused(int httpStatus = 400) { return {false, httpStatus}; }
};

// The two ends of a connection's TCP socket as the server accepted it: the server's own end
// (local) and the peer's (remote), the addresses as text ("127.0.0.1", "::1").
struct ConnectionEnds {
    std::string localAddress;
    int localPort = 0;
    std::string remoteAddress;
    int remotePort = 0;
};
using VerdictCallback = std::function<Verdict(
    const std::string& connectionId, const std::string& origin, const ConnectionEnds& ends)>;

// The default bound of one connection's output that its peer has not taken yet: 64 MiB.
constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t(64) << 20;
// The largest text a connection takes unless its owner sets another bound (the library's own).
constexpr std::size_t kDefaultMaxMessageBytes = 32000000;
using ConnectionCallback = std::function<void(const std::string& connectionId)>;
using MessageCallback =
    std::function<void(const std::string& connectionId, const std::string& text)>;

// The owner's handle of the local secure WebSocket server on the loopback addresses. Every callback
// runs on the server's own I/O thread ("wss"), one at a time, and must not block for long; write
// and close may be called from any thread. The server never interprets what it carries.
class Server {
  public:
    // Does not listen yet; open does. The TLS credentials are loaded (made on first use) here.
    Server(int port, ValidateCallback validate, ConnectionCallback open, ConnectionCallback close,
           MessageCallback message, const TlsSettings& tls = TlsSettings::defaults());
    // The same with a validate callback that is given both ends of the connection and may refuse
    // with an HTTP status of its choice (for example 503 when the owner holds as many connections
    // as it takes).
    Server(int port, VerdictCallback validate, ConnectionCallback open, ConnectionCallback close,
           MessageCallback message, const TlsSettings& tls = TlsSettings::defaults());
    // Stops listening and closes every connection, waiting about a second at most for their
    // closing handshakes. Must not be called from one of the callbacks.
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port of the next open.
    void setPort(int port);
    // Listens on both loopback addresses, 127.0.0.1 and ::1, at the port (ext::listen_on_loopback):
    // false (logged) when either cannot be had, and then neither is held. May be tried again with
    // another port.
    bool open();
    // Listens on sockets bound elsewhere (by the service host, which holds them across restarts of
    // their user), taking them over; the port becomes theirs. False (logged, the sockets closed)
    // when they cannot be used or the server listens already.
    bool adopt(const std::vector<int>& sockets);
    bool isListening() const;
    // The port of the next open, or the one listened on.
    int port() const;
    // Queues one text frame to the connection; false when the id is unknown, refused or gone.
    // A write that would take the connection's queued output (written, not yet sent to its
    // socket) over the bound is not queued: the connection is closed with 1008 (policy violation),
    // which is logged, and write returns false.
    bool write(const std::string& connectionId, const std::string& text);
    // The bound of each connection's queued output in bytes, kDefaultMaxQueuedBytes unless set;
    // applies to the writes that follow.
    void setMaxQueuedBytes(std::size_t bytes);
    // The bytes queued on the connection and not yet sent to its socket; 0 for an unknown id.
    std::size_t queuedBytes(const std::string& connectionId) const;
    // drained runs (on the I/O thread, or the one that destroys the server) each time a
    // connection's queued output falls below the mark after it was at or above it: an owner that
    // slows the peers feeding a connection learns when to let them go on. Set before open. The
    // second form watches several marks and runs once for each one crossed.
    void setDrainCallback(std::size_t mark, std::function<void()> drained);
    void setDrainCallback(std::vector<std::size_t> marks, std::function<void()> drained);
    // Stops reading the connection's socket after the read in flight (whose texts still come),
    // and reads it again; the peer's sending stalls while its texts are not read. Any thread; an
    // unknown id does nothing.
    void pauseReading(const std::string& connectionId);
    void resumeReading(const std::string& connectionId);
    // The largest text the connection takes from now on; a larger one closes it with 1009
    // (message too big) as soon as its frame's header announces it, and that is logged.
    void setMaxMessageSize(const std::string& connectionId, std::size_t bytes);
    // Closes the connection with code 1012 "restart"; the close callback follows.
    void close(const std::string& connectionId);
    // Closes the connection with the code and reason; the close callback follows.
    void close(const std::string& connectionId, int code, const std::string& reason);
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
