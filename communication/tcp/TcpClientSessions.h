#pragma once

// The table of connected clients of the local TCP server, guarded by one mutex.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "communication/tcp/TcpServer.h"
#include "communication/tcp/TcpSession.h"

namespace tcp {

class TcpClientSessions {
  public:
    using ReadCallback = std::function<void(std::int64_t client, std::string_view text)>;

    TcpClientSessions(ReadCallback onRead, DisconnectCallback onDisconnect);

    // Records the connection and starts its reader; the new id, or 0 once disabled.
    std::int64_t add(boost::asio::ip::tcp::socket socket);

    // Closes idle sessions, removes closed ones and reports each removal once.
    void checkSessions();

    // Sends to the client id; unknown ids are dropped silently.
    void sendTo(std::int64_t id, const std::string& text);
    void sendToAll(const std::string& text);

    // Removes every session without reporting; nothing is accepted afterwards.
    void disable();

    std::size_t count() const;

  private:
    void send(Session& session, std::int64_t id, const std::string& text);

    mutable std::mutex mutex;
    bool enabled = true;
    std::int64_t lastId = 0;
    ReadCallback readCallback;
    DisconnectCallback disconnectCallback;
    std::map<std::int64_t, std::shared_ptr<Session>> sessions;
};

}  // namespace tcp
