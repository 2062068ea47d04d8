#pragma once

// The local TCP endpoint of the Lotus Notes plug-in: listens on 127.0.0.1 at the owner's port,
// accepts only connections whose socket belongs to this process's user, and exchanges JSON
// messages each ended by a zero byte in both directions. Every connection gets a client id (from
// 1, never reused); a client silent for 5 s, one sending a message over kMaxTcpMessage, or one
// that stops reading for longer than the send time-out is closed. Deliveries come on the server's
// own threads ("tcp:<port>"); send and clientCount may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "utils/rpc/Message.h"

namespace tcp {

class TcpServerImpl;

// The longest message either side may send, without its zero byte.
constexpr std::size_t kMaxTcpMessage = 16u * 1024u * 1024u;
// How long one send to one client may block before that client is closed.
constexpr int kTcpSendTimeoutMs = 2000;
// A client that sends nothing for this long is closed.
constexpr std::int64_t kTcpIdleTimeoutMs = 5000;

using ConnectCallback = std::function<void(std::int64_t client)>;
using DisconnectCallback = std::function<void(std::int64_t client)>;
using MessageCallback = std::function<void(std::int64_t client, const rpc::Message& message)>;

class TcpServer {
  public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Starts listening on the first call; later calls change nothing.
    void start(int port, ConnectCallback onConnect, DisconnectCallback onDisconnect,
               MessageCallback onMessage);

    // Queues a message: to the client named by its integer "client_id", else to every client.
    void send(const rpc::Message& message);

    std::size_t clientCount() const;

  private:
    std::unique_ptr<TcpServerImpl> impl;
    bool started = false;
};

}  // namespace tcp
