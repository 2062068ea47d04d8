#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication/wss/ConnectionRegistry.h"
#include "communication/wss/Server.h"
#include "communication/wss/TlsMaterial.h"

namespace boost::asio::ssl {
class context;
}

namespace wss {

// The server over the WebSocket library's TLS endpoint. The library itself lives only in
// ServerImpl.cpp, behind Endpoint.
class ServerImpl {
  public:
    // The TLS profile of the accepted connections; the server always uses MOZILLA_MODERN.
    enum tls_mode { MOZILLA_INTERMEDIATE = 1, MOZILLA_MODERN = 2 };

    ServerImpl(int port, ValidateCallback validate, ConnectionCallback open,
               ConnectionCallback close, MessageCallback message, const TlsSettings& tls);
    ServerImpl(int port, VerdictCallback validate, ConnectionCallback open,
               ConnectionCallback close, MessageCallback message, const TlsSettings& tls);
    ~ServerImpl();

    ServerImpl(const ServerImpl&) = delete;
    ServerImpl& operator=(const ServerImpl&) = delete;

    void setPort(int port);
    bool open();
    bool adopt(const std::vector<int>& sockets);
    bool isListening() const;
    int port() const;
    bool write(const std::string& connectionId, const std::string& text);
    void setMaxQueuedBytes(std::size_t bytes);
    std::size_t queuedBytes(const std::string& connectionId) const;
    void setDrainCallback(std::vector<std::size_t> marks, std::function<void()> drained);
    void pauseReading(const std::string& connectionId);
    void resumeReading(const std::string& connectionId);
    void setMaxMessageSize(const std::string& connectionId, std::size_t bytes);
    void close(const std::string& connectionId);
    void close(const std::string& connectionId, int code, const std::string& reason);
    // Closes every connection and waits at most about 1000 ms; no close callback follows.
    void closeAll();
    std::size_t connectionCount() const;

  private:
    struct Endpoint;
    // The owner's notice of drained output, shared with the frames still queued.
    struct DrainNotice {
        std::vector<std::size_t> marks;
        std::function<void()> drained;
    };

    bool onValidate(const ConnectionHandle& handle);
    void onOpen(const ConnectionHandle& handle);
    void onClose(const ConnectionHandle& handle);
    void onFail(const ConnectionHandle& handle);
    void onMessage(const ConnectionHandle& handle, int opcode, bool fin, std::string&& payload);
    std::shared_ptr<boost::asio::ssl::context> onTlsInit(tls_mode mode,
                                                         const ConnectionHandle& handle);
    void onTcpPreInit(const ConnectionHandle& handle);
    // Accepts on the listening sockets (owned from here on, closed on failure) on the I/O thread.
    bool listenOn(const std::vector<int>& sockets);
    void ioThread();
    // Queues the step that pauses or resumes the connection's reads, as paused_ holds it then.
    void followPause(const std::string& connectionId, const std::shared_ptr<void>& connection);
    // Takes the hold on a connection whose reads were paused out (null when it has none).
    std::shared_ptr<void> takePaused(const std::string& connectionId);
    // Waits the time or until the stop flag is set or open wakes the thread.
    void pause(int milliseconds);

    int port_;
    // Asked at every handshake, so that a renewed certificate reaches the next connection.
    ServerCredentials credentials_;
    std::vector<char> dhParameters_;
    // The TLS context of the connections to come (I/O thread only), made anew when the credentials
    // change: making one parses the key, the certificate and the DH parameters, which cost more
    // than the rest of a connection's opening.
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::shared_ptr<const ServerCredentials::Pair> contextPair_;
    tls_mode contextMode_ = MOZILLA_MODERN;
    std::unique_ptr<Endpoint> endpoint_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::mutex runMutex_;  // orders the I/O thread's restart of the context against the stop
    std::condition_variable wake_;
    bool wakeRequested_ = false;
    std::thread ioThread_;
    ConnectionRegistry registry_;
    std::atomic<std::size_t> maxQueuedBytes_{kDefaultMaxQueuedBytes};
    std::shared_ptr<DrainNotice> drain_ = std::make_shared<DrainNotice>();
    std::mutex pausedMutex_;
    std::map<std::string, std::shared_ptr<void>> paused_;  // connections whose reads are paused
    VerdictCallback validate_;
    ConnectionCallback open_;
    ConnectionCallback close_;
    MessageCallback message_;
};

}  // namespace wss
