#include "communication/tcp/TcpSession.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "communication/tcp/TcpServer.h"
#include "logging/Log.h"

namespace tcp {

Session::Session(boost::asio::ip::tcp::socket socket_, ReadCallback onRead)
    : readBuffer(2048), socket(std::move(socket_)), readCallback(std::move(onRead)) {
    lastActivityNs = kvl::steadyNowNs();
    reader = std::thread(&Session::readerLoop, this);
}

Session::~Session() {
    shutdown();
    if (reader.joinable())
        reader.join();
    boost::system::error_code ignored;
    socket.close(ignored);
}

void Session::shutdown() {
    runningFlag = false;
    // Wakes a reader blocked in recv; the descriptor itself stays valid until the destructor.
    ::shutdown(socket.native_handle(), SHUT_RDWR);
}

void Session::feed(const char* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(splitterMutex);
    for (std::size_t i = 0; i < count; ++i) {
        const char* zero = static_cast<const char*>(std::memchr(bytes + i, 0, count - i));
        const std::size_t end = zero ? static_cast<std::size_t>(zero - bytes) : count;
        partial.append(bytes + i, end - i);
        i = end;
        if (zero && !partial.empty()) {
            complete.push_back(std::move(partial));
            partial.clear();
        }
    }
}

void Session::readerLoop() {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    kvl::LogScopeGuard scope("tcp:" + std::to_string(local.port()));
    const int fd = socket.native_handle();
    while (runningFlag) {
        const ssize_t n = ::recv(fd, readBuffer.data(), readBuffer.size(), 0);
        if (n > 0) {
            lastActivityNs = kvl::steadyNowNs();
            feed(readBuffer.data(), static_cast<std::size_t>(n));
        } else {
            if (n < 0 && errno == EINTR)
                continue;
            KLOG_INFO("socket closed, reason: {}",
                      n == 0 ? std::string("End of file") : std::string(std::strerror(errno)));
            shutdown();
            break;
        }
        std::vector<std::string> ready;
        {
            std::lock_guard<std::mutex> lock(splitterMutex);
            ready.swap(complete);
            if (partial.size() > kMaxTcpMessage) {
                KLOG_ERROR("message longer than {} bytes, closing the client", kMaxTcpMessage);
                partial.clear();
                shutdown();
            }
        }
        for (const auto& text : ready) {
            if (!runningFlag)
                break;
            try {
                readCallback(text);
            } catch (const std::exception& e) {
                KLOG_ERROR("read callback exception: {}", e.what());
            }
        }
    }
}

bool Session::sendText(const std::string& text, std::string& error) {
    const int fd = socket.native_handle();
    const char terminator = 0;
    const std::pair<const char*, std::size_t> parts[] = {{text.data(), text.size()},
                                                         {&terminator, 1}};
    kvl::TimePoint start;
    kvl::stampNow(start);
    for (const auto& part : parts) {
        std::size_t sent = 0;
        while (sent < part.second) {
            const std::int64_t left = kTcpSendTimeoutMs - kvl::elapsedMs(start);
            pollfd out{fd, POLLOUT, 0};
            const int ready = left > 0 ? ::poll(&out, 1, static_cast<int>(left)) : 0;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0) {
                error = "send time-out, the client does not read";
                shutdown();
                return false;
            }
            const ssize_t n =
                ::send(fd, part.first + sent, part.second - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                error = std::strerror(errno);
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    return true;
}

}  // namespace tcp
