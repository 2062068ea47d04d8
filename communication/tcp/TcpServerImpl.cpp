#include "communication/tcp/TcpServerImpl.h"

#include <poll.h>
#include <unistd.h>
#include <chrono>

#include "ext/Clock.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/Heap.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonFields.h"

namespace tcp {
namespace {

ext::IpAddress toIpAddress(const boost::asio::ip::address& address) {
    ext::IpAddress out{};
    ext::parse_ip_address(address.to_string(), out);
    return out;
}

}  // namespace

TcpServerImpl::TcpServerImpl(int port_, ConnectCallback onConnect, DisconnectCallback onDisconnect,
                             MessageCallback onMessage)
    : port(port_),
      threadName("tcp:" + std::to_string(port_)),
      // Loopback only: the plug-in runs on this machine, and nothing else may reach the port.
      endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)),
      acceptor(contextHolder.context()),
      connectCallback(std::move(onConnect)),
      messageCallback(std::move(onMessage)),
      sessions([this](std::int64_t id, std::string_view text) { this->onMessage(id, text); },
               std::move(onDisconnect)) {
    // Messages of many megabytes are parsed and written here one after the other: their buffers
    // are to reuse the memory of the previous message's.
    ext::heap_keep_large_blocks();
    accepter = std::thread(&TcpServerImpl::acceptThread, this);
    sender = std::thread(&TcpServerImpl::senderThread, this);
    contextHolder.start(threadName);
}

TcpServerImpl::~TcpServerImpl() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        stop = true;
    }
    wake.notify_all();
    if (accepter.joinable())
        accepter.join();
    if (sender.joinable())
        sender.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
    sessions.disable();
}

void TcpServerImpl::acceptThread() {
    kvl::LogScopeGuard scope(threadName);
    while (!stop) {
        openAcceptor();
        if (acceptor.is_open())
            acceptLoop();
    }
}

void TcpServerImpl::openAcceptor() {
    for (int attempt = 1; !stop && !acceptor.is_open(); ++attempt) {
        boost::system::error_code ec;
        acceptor.close(ec);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            KLOG_ERROR("couldn't open port '{}', message: {}", port, ec.message());
            kvl::sleepUnlessStopped(attempt <= 10 ? 3000 : 30000, stop);
        }
    }
}

// The peer's socket must belong to this process's user: another user's program on this machine
// must not talk to this user's instance.
bool TcpServerImpl::peerAllowed(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    const auto remote = socket.remote_endpoint(ec);
    if (ec)
        return false;
    const ext::TcpOwner owner = ext::tcp_owner(toIpAddress(remote.address()), remote.port(),
                                               toIpAddress(local.address()), local.port());
    if (owner.pid < 0) {
        KLOG_INFO("{} TCP client connected, close socket.", "External");
        return false;
    }
    if (owner.uid != static_cast<std::int64_t>(::getuid())) {
        KLOG_INFO("{} TCP client connected, close socket.", "Another session");
        return false;
    }
    const std::string path = owner.pid > 0 ? ext::process_image_path(owner.pid) : std::string();
    KLOG_INFO("Tcp client pid: {}, name: {}, path: {}", owner.pid, kvl::fileName(path), path);
    return true;
}

void TcpServerImpl::acceptLoop() {
    int failures = 0;
    while (!stop && failures < 5) {
        ++failures;
        // The stop flag's descriptor ends the wait as the flag is set; without one, the flag is
        // looked at every step.
        const int stopFd = stop.descriptor();
        pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, stopFd >= 0 ? 2 : 1,
                   stopFd >= 0 ? -1 : static_cast<int>(kvl::kStopCheckStepMs)) <= 0 ||
            fds[0].revents == 0) {
            failures = 0;
            continue;
        }
        boost::asio::ip::tcp::socket socket(contextHolder.context());
        boost::system::error_code ec;
        try {
            acceptor.accept(socket, ec);
        } catch (const std::exception& e) {
            KLOG_ERROR("aborted accept port '{}', reason: {}", port, e.what());
            continue;
        }
        if (ec) {
            KLOG_INFO("aborted accept port '{}', reason: {}", port, ec.message());
            kvl::sleepMs(50);
            continue;
        }
        if (!peerAllowed(socket)) {
            socket.close(ec);
            kvl::sleepMs(50);
            failures = 0;
            continue;
        }
        const std::int64_t id = sessions.add(std::move(socket));
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            clientAdded = true;
        }
        wake.notify_all();
        KLOG_INFO("client #{} connected", id);
        failures = 0;
        if (connectCallback && !stop) {
            try {
                connectCallback(id);
            } catch (const std::exception& e) {
                KLOG_ERROR("calling connect callback, port '{}', exception: {}", port, e.what());
            }
        }
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

void TcpServerImpl::senderThread() {
    kvl::LogScopeGuard scope(threadName);
    std::deque<Outgoing> batch;
    while (!stop) {
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            batch.swap(outgoing);
        }
        for (const Outgoing& message : batch) {
            if (message.toAll)
                sessions.sendToAll(message.text);
            else
                sessions.sendTo(message.client, message.text);
        }
        recycle(batch);
        sessions.checkSessions();
        std::unique_lock<std::mutex> lock(wakeMutex);
        // With no client there is nothing to check: the next text or client wakes the thread.
        if (sessions.count() == 0)
            wake.wait(lock, [this] { return stop || !outgoing.empty() || clientAdded; });
        else
            wake.wait_for(lock, std::chrono::milliseconds(10),
                          [this] { return stop || !outgoing.empty(); });
        clientAdded = false;
    }
}

// The texts sent keep their memory for the next messages, up to a few of them: writing a long
// text into fresh memory costs more than writing it.
void TcpServerImpl::recycle(std::deque<Outgoing>& sent) {
    std::lock_guard<std::mutex> lock(wakeMutex);
    for (Outgoing& message : sent) {
        if (spareTexts.size() >= kSpareTexts)
            break;
        if (message.text.capacity() > 0)
            spareTexts.push_back(std::move(message.text));
    }
    sent.clear();
}

// The message is written out here, on the caller's thread, and only its text is queued: a large
// message is not copied on its way to the sender.
void TcpServerImpl::send(const rpc::Message& message) {
    if (message.empty())
        return;
    Outgoing entry;
    rpc::Result result;
    entry.client = rpc::readInt64(message.value(), "client_id", result);
    entry.toAll = !result.ok();
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        if (!spareTexts.empty()) {
            entry.text = std::move(spareTexts.back());
            spareTexts.pop_back();
        }
    }
    message.dump(entry.text);
    std::lock_guard<std::mutex> lock(wakeMutex);
    outgoing.push_back(std::move(entry));
    wake.notify_one();
}

void TcpServerImpl::onMessage(std::int64_t client, std::string_view text) {
    KLOG_INFO("recv [client:{}] ({}): {}", client, text.size(), text.substr(0, 512));
    rpc::Message message;
    const rpc::Result result = message.parse(text);
    if (!result.ok()) {
        KLOG_ERROR("couldn't parse input tcp message: {}", result.text);
        return;
    }
    if (messageCallback)
        messageCallback(client, message);
}

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() {
    started = false;
    impl.reset();
}

void TcpServer::start(int port, ConnectCallback onConnect, DisconnectCallback onDisconnect,
                      MessageCallback onMessage) {
    if (started)
        return;
    impl = std::make_unique<TcpServerImpl>(port, std::move(onConnect), std::move(onDisconnect),
                                           std::move(onMessage));
    started = true;
}

void TcpServer::send(const rpc::Message& message) {
    if (started)
        impl->send(message);
}

std::size_t TcpServer::clientCount() const {
    return started ? impl->clientCount() : 0;
}

}  // namespace tcp
