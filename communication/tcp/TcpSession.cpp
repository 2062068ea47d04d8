#include "communication/tcp/TcpSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "communication/tcp/TcpServer.h"
#include "logging/Log.h"

namespace tcp {

namespace {

// One receive takes up to this much: a large message arrives in few calls.
constexpr std::size_t kReadChunk = 256 * 1024;

}  // namespace

Session::Session(boost::asio::ip::tcp::socket socket_, ReadCallback onRead)
    : readBuffer(kReadChunk), socket(std::move(socket_)), readCallback(std::move(onRead)) {
    lastActivityNs = kvl::steadyNowNs();
    const int noDelay = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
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
    char terminator = 0;
    // Text and terminator leave in one call, so that a small message is one segment.
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&terminator, 1}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    kvl::TimePoint start;
    kvl::stampNow(start);
    // The socket is tried first; only a full send buffer waits, and never past the time-out.
    while (message.msg_iovlen > 0) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                error = std::strerror(errno);
                return false;
            }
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
            continue;
        }
        while (message.msg_iovlen > 0 && static_cast<std::size_t>(n) >= message.msg_iov->iov_len) {
            n -= static_cast<ssize_t>(message.msg_iov->iov_len);
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + n;
            message.msg_iov->iov_len -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

}  // namespace tcp
