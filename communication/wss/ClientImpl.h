#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "communication/wss/Client.h"
#include "communication/wss/ConnectionRegistry.h"

namespace boost::asio::ssl {
class context;
}

namespace wss {

// The client over the WebSocket library's TLS client endpoint. The library itself lives only in
// ClientImpl.cpp, behind Endpoint.
class ClientImpl {
  public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    ClientImpl(Client::OpenCallback open, Client::MessageCallback message,
               std::string credentialsFolder = defaultCredentialsFolder());
    ~ClientImpl();

    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    // Connects to the URI with the headers added to the upgrade request and runs the connection on
    // the calling thread until it has ended. May be called again after it returned, until close.
    void start(const std::string& uri, const Headers& headers);
    bool send(const std::string& text);
    void setMaxQueuedBytes(std::size_t bytes);
    std::size_t queuedBytes() const;
    void setDrainCallback(std::size_t mark, std::function<void()> drained);
    void setReading(bool reading);
    void close();

  private:
    struct Endpoint;
    // The count of the queued output, shared with the frames that are still queued.
    struct Output {
        std::atomic<std::size_t> queued{0};
        std::size_t drainMark = 0;
        std::function<void()> drained;

        void release(std::size_t size);
    };

    void onSocketInit();
    std::shared_ptr<boost::asio::ssl::context> onTlsInit();
    void onTcpPreInit(const ConnectionHandle& handle);
    void onOpen(const ConnectionHandle& handle);
    void onMessage(std::string&& payload);
    void onClose();
    void onFail(const ConnectionHandle& handle);

    std::mutex mutex_;
    std::atomic<bool> closing_{false};
    std::unique_ptr<Endpoint> endpoint_;
    ConnectionHandle handle_;
    std::shared_ptr<void> paused_;  // holds the connection and the run while reads are paused
    Client::OpenCallback open_;
    Client::MessageCallback message_;
    std::string credentialsFolder_;
    std::atomic<std::size_t> maxQueuedBytes_{kDefaultMaxQueuedBytes};
    std::shared_ptr<Output> output_ = std::make_shared<Output>();
};

}  // namespace wss
