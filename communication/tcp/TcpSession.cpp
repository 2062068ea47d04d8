#include "communication/tcp/TcpSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "communication/tcp/TcpServer.h"
#include "logging/Log.h"

namespace tcp {

namespace {

// One receive takes up to this much: a large message arrives in few calls.
constexpr std::size_t kReadChunk = 256 * 1024;

// The messages that the bytes from `from` to `filled` complete (each ended by a zero byte), as
// offsets and lengths into `ready`; gives where the unfinished message begins.
std::size_t findMessages(const char* data, std::size_t from, std::size_t filled,
                         std::vector<std::pair<std::size_t, std::size_t>>& ready) {
    std::size_t start = 0;
    ready.clear();
    while (const void* zero = std::memchr(data + from, 0, filled - from)) {
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(zero) - data);
        if (end > start)  // zero bytes in a row carry no message
            ready.emplace_back(start, end - start);
        start = end + 1;
        from = start;
    }
    return start;
}

}  // namespace

Session::Session(boost::asio::ip::tcp::socket socket_, ReadCallback onRead)
    : socket(std::move(socket_)), readCallback(std::move(onRead)) {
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

// The bytes are received straight behind the unfinished message at the front of the buffer; each
// zero byte among them ends a message, which is handed on from where it lies. The buffer keeps
// its size from message to message, so a run of large messages costs no new memory.
void Session::readerLoop() {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    kvl::LogScopeGuard scope("tcp:" + std::to_string(local.port()));
    const int fd = socket.native_handle();
    // Only received bytes are ever read from the buffer, so it is neither cleared nor, when it
    // grows, copied beyond the bytes it holds.
    std::size_t capacity = kReadChunk;
    std::unique_ptr<char[]> buffer(new char[capacity]);
    std::size_t filled = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ready;  // offset and length of each message
    while (runningFlag) {
        if (capacity - filled < kReadChunk) {
            capacity = std::max(capacity * 2, filled + kReadChunk);
            std::unique_ptr<char[]> larger(new char[capacity]);
            std::memcpy(larger.get(), buffer.get(), filled);
            buffer = std::move(larger);
        }
        const ssize_t n = ::recv(fd, buffer.get() + filled, capacity - filled, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            KLOG_INFO("socket closed, reason: {}",
                      n == 0 ? std::string("End of file") : std::string(std::strerror(errno)));
            shutdown();
            break;
        }
        lastActivityNs = kvl::steadyNowNs();
        const char* data = buffer.get();
        const std::size_t from = filled;
        filled += static_cast<std::size_t>(n);
        const std::size_t start = findMessages(data, from, filled, ready);
        if (filled - start > kMaxTcpMessage) {
            KLOG_ERROR("message longer than {} bytes, closing the client", kMaxTcpMessage);
            filled = start;
            shutdown();
        }
        handOn(data, ready);
        if (start > 0) {
            std::memmove(buffer.get(), data + start, filled - start);
            filled -= start;
        }
    }
}

void Session::handOn(const char* data,
                     const std::vector<std::pair<std::size_t, std::size_t>>& ready) {
    for (const auto& [offset, length] : ready) {
        if (!runningFlag)
            break;
        try {
            readCallback(std::string_view(data + offset, length));
        } catch (const std::exception& e) {
            KLOG_ERROR("read callback exception: {}", e.what());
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
