// ExtSocket over POSIX sockets: a read polls against one deadline for the whole count; a write
// waits for room in steps and fails only when the steps waited without progress reach its
// time-out; EINTR retried, sends with MSG_NOSIGNAL, a non-blocking connect with a time-out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext/ExtSocket.h"
#include "logging/Log.h"

namespace ss {

namespace {

constexpr const char* kSocketLogSource = "integrations/screen-sharing/ext/ext-socket";

#define SOCKET_LOG(...) \
    ::kvl::logFormatted(::kvl::severityLevel::debug, kSocketLogSource, __LINE__, __VA_ARGS__)

// Milliseconds left until the deadline, rounded up; 0 once it has passed.
int msLeft(kvl::TimePoint deadline) {
    const std::int64_t ns = deadline - kvl::steadyNowNs();
    if (ns <= 0)
        return 0;
    return static_cast<int>((ns + 999999) / 1000000);
}

// A write that finds the send buffer full waits this long for room at a time.
constexpr int kWriteWaitStepMs = 5000;

kvl::TimePoint deadlineAfter(int timeoutMs) {
    return kvl::steadyNowNs() + static_cast<std::int64_t>(timeoutMs > 0 ? timeoutMs : 0) * 1000000;
}

// Waits until fd is ready for events or the deadline passes: 1 ready, 0 timed out, -1 failed.
int waitReady(int fd, short events, kvl::TimePoint deadline) {
    for (;;) {
        pollfd pfd{fd, events, 0};
        const int r = ::poll(&pfd, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        return r < 0 ? -1 : (r == 0 ? 0 : 1);
    }
}

void closeSocket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

// One connect attempt to a resolved address; the connected socket in blocking mode, or -1.
int connectAddress(int family, int type, int protocol, const sockaddr* address,
                   socklen_t addressLength, const std::string& host, std::uint16_t port,
                   int timeoutMs) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) {
        SOCKET_LOG("socket() failed with error: {}", socketErrorText());
        return -1;
    }
    int result = ::connect(fd, address, addressLength);
    if (result < 0 && (errno == EINPROGRESS || errno == EINTR)) {
        const int ready = waitReady(fd, POLLOUT, deadlineAfter(timeoutMs));
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
                error = errno;
            errno = error;
            result = error == 0 ? 0 : -1;
        } else if (ready == 0) {
            errno = ETIMEDOUT;
        }
    }
    if (result == 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            return fd;
    }
    SOCKET_LOG("connect(fd:{}, '{}:{}') failed with error: {}", fd, host, port, socketErrorText());
    closeSocket(fd);
    return -1;
}

}  // namespace

std::string socketErrorText() {
    const int error = errno;
    if (error == 0)
        return "unknown";
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in the buffer.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text && *text ? text : "unknown";
}

ExtSocket::~ExtSocket() {
    if (fd_ >= 0)
        closeSocket(fd_);
}

void ExtSocket::sendWithoutDelay() {
    const int on = 1;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        SOCKET_LOG("socket {}: writes keep their delay: {}", fd_, socketErrorText());
}

int ExtSocket::read(void* buffer, std::size_t count, int timeoutMs) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t received = 0;
    const kvl::TimePoint deadline = deadlineAfter(timeoutMs);
    while (received < count) {
        const int ready = waitReady(fd_, POLLIN, deadline);
        if (ready < 0) {
            SOCKET_LOG("select(fd:{}, ...) failed with error: {}", fd_ + 1, socketErrorText());
            return -1;
        }
        if (ready == 0) {
            SOCKET_LOG("select(fd:{}, ...) timed out with {} bytes left to receive", fd_ + 1,
                       count - received);
            return -1;
        }
        const ssize_t n = ::recv(fd_, bytes + received, count - received, MSG_DONTWAIT);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
        } else if (n == 0) {
            SOCKET_LOG("read(fd:{}, ..., {}) zero response with {} bytes in buffer", fd_,
                       count - received, received);
            return 0;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            SOCKET_LOG("read(fd:{}, ..., {}) unexpected error: {}", fd_, count - received,
                       socketErrorText());
            return -1;
        }
    }
    return 1;
}

int ExtSocket::write(const void* data, std::size_t count, int timeoutMs) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    // Time waited for room in the send buffer since bytes last moved: a slow link that keeps
    // taking bytes never runs out of time, a peer that takes nothing fails once the waits add up
    // to the time-out.
    std::int64_t waitedMs = 0;
    while (sent < count) {
        const ssize_t n = ::send(fd_, bytes + sent, count - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            waitedMs = 0;
            continue;
        }
        if (n == 0) {
            SOCKET_LOG("write(fd:{}, ..., {}) failed with error: {}", fd_, count - sent,
                       socketErrorText());
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SOCKET_LOG("write(fd:{}, ..., {}) unexpected error: {}", fd_, count - sent,
                       socketErrorText());
            return -1;
        }
        const int ready = waitReady(fd_, POLLOUT, deadlineAfter(kWriteWaitStepMs));
        if (ready < 0) {
            SOCKET_LOG("select(fd:{}, ...) failed with error: {}", fd_ + 1, socketErrorText());
            return -1;
        }
        if (ready > 0) {
            waitedMs = 0;
            continue;
        }
        waitedMs += kWriteWaitStepMs;
        if (waitedMs >= timeoutMs) {
            SOCKET_LOG("select(fd:{}, ...) timed out with {} bytes left to send", fd_ + 1,
                       count - sent);
            return -1;
        }
    }
    return 1;
}

std::unique_ptr<ExtSocket> extSocketConnect(const std::string& host, std::uint16_t port,
                                            int timeoutMs) {
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        const int fd = connectAddress(AF_INET, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&v4),
                                      sizeof v4, host, port, timeoutMs);
        return fd < 0 ? nullptr : std::make_unique<ExtSocket>(fd);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* results = nullptr;
    const std::string service = std::to_string(port);
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &results);
    if (status != 0) {
        SOCKET_LOG("getaddrinfo('{}') failed with error: {}", host,
                   status == EAI_SYSTEM ? socketErrorText() : std::string(::gai_strerror(status)));
        return nullptr;
    }
    int fd = -1;
    for (const addrinfo* result = results; result && fd < 0; result = result->ai_next) {
        if (result->ai_family != AF_INET && result->ai_family != AF_INET6) {
            SOCKET_LOG("unrecognized protocol family '{}'", result->ai_family);
            continue;
        }
        fd = connectAddress(result->ai_family, result->ai_socktype, result->ai_protocol,
                            result->ai_addr, result->ai_addrlen, host, port, timeoutMs);
    }
    ::freeaddrinfo(results);
    return fd < 0 ? nullptr : std::make_unique<ExtSocket>(fd);
}

}  // namespace ss
