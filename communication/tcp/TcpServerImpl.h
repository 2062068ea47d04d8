#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "communication/io/ContextHolder.h"
#include "communication/tcp/TcpClientSessions.h"
#include "communication/tcp/TcpServer.h"
#include "ext/Clock.h"

namespace tcp {

class TcpServerImpl {
  public:
    TcpServerImpl(int port, ConnectCallback onConnect, DisconnectCallback onDisconnect,
                  MessageCallback onMessage);
    ~TcpServerImpl();
    TcpServerImpl(const TcpServerImpl&) = delete;
    TcpServerImpl& operator=(const TcpServerImpl&) = delete;

    void send(const rpc::Message& message);
    std::size_t clientCount() const { return sessions.count(); }

  private:
    void acceptThread();
    void openAcceptor();
    void acceptLoop();
    bool peerAllowed(const boost::asio::ip::tcp::socket& socket);
    void senderThread();
    void onMessage(std::int64_t client, std::string_view text);
    struct Outgoing;
    void recycle(std::deque<Outgoing>& sent);

    int port;
    std::string threadName;
    kvl::StopFlag stop;
    kvl::ContextHolder contextHolder;
    boost::asio::ip::tcp::endpoint endpoint;
    boost::asio::ip::tcp::acceptor acceptor;
    ConnectCallback connectCallback;
    MessageCallback messageCallback;
    TcpClientSessions sessions;
    // A message to send, as text, with the client it is for (or all clients).
    struct Outgoing {
        bool toAll = false;
        std::int64_t client = 0;
        std::string text;
    };
    // The messages not sent yet, oldest first (under wakeMutex). Wakes the sender when a message
    // is queued or the server stops, so that a reply does not wait out the sender's pause.
    std::deque<Outgoing> outgoing;
    // Buffers of texts already sent, for the next messages to be written into (under wakeMutex).
    static constexpr std::size_t kSpareTexts = 2;
    std::vector<std::string> spareTexts;
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool clientAdded = false;  // a client came since the sender last looked (under wakeMutex)
    std::thread sender;
    std::thread accepter;
};

}  // namespace tcp
