#pragma once

// Loopback connections for the RFB server's tests: a listener on a free port, a byte-level client
// end with exact reads under a time-out, and a server started on the connection the listener
// accepted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext-vnc/VncServer.h"
#include "support/LoopbackListener.h"

namespace vnct {

using Bytes = std::vector<std::uint8_t>;

using kvlt::Listener;

inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The client end of a connection, read and written byte by byte as the protocol says.
class RawClient {
  public:
    explicit RawClient(int fd) : fd_(fd) {
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool send(const Bytes& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += std::size_t(n);
        }
        return true;
    }
    bool send(const std::string& text) { return send(Bytes(text.begin(), text.end())); }

    // Exactly count bytes; fewer when the peer closed or the time-out passed first.
    Bytes read(std::size_t count, int timeoutMs = 10000) {
        Bytes data(count);
        std::size_t got = 0;
        const kvl::TimePoint start = kvl::steadyNowNs();
        while (got < count) {
            const std::int64_t left = timeoutMs - kvl::elapsedMs(start);
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) != 1)
                break;
            const ssize_t n = ::recv(fd_, data.data() + got, count - got, 0);
            if (n <= 0)
                break;
            got += std::size_t(n);
        }
        data.resize(got);
        return data;
    }
    // True when the peer closed the connection within the time-out (nothing else arriving).
    bool closedByPeer(int timeoutMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        std::uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }
    // True when nothing arrives within ms.
    bool silentFor(int ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    std::uint8_t u8() {
        const Bytes b = read(1);
        return b.empty() ? 0 : b[0];
    }
    std::uint16_t u16() {
        const Bytes b = read(2);
        return b.size() == 2 ? std::uint16_t((b[0] << 8) | b[1]) : 0;
    }
    std::uint32_t u32() {
        const Bytes b = read(4);
        return b.size() == 4 ? (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                   (std::uint32_t(b[2]) << 8) | b[3]
                             : 0;
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
    put16(b, std::uint16_t(v >> 16));
    put16(b, std::uint16_t(v));
}

inline Bytes setEncodings(const std::vector<std::int32_t>& numbers) {
    Bytes b{2, 0};
    put16(b, std::uint16_t(numbers.size()));
    for (std::int32_t n : numbers)
        put32(b, std::uint32_t(n));
    return b;
}

inline Bytes updateRequest(bool incremental, int x, int y, int w, int h) {
    Bytes b{3, std::uint8_t(incremental ? 1 : 0)};
    put16(b, std::uint16_t(x));
    put16(b, std::uint16_t(y));
    put16(b, std::uint16_t(w));
    put16(b, std::uint16_t(h));
    return b;
}

inline Bytes setPixelFormat(const ss::PixelFormat& f) {
    Bytes b{0, 0, 0, 0, f.bitsPerPixel, f.depth, f.bigEndian, f.trueColour};
    put16(b, f.redMax);
    put16(b, f.greenMax);
    put16(b, f.blueMax);
    b.insert(b.end(), {f.redShift, f.greenShift, f.blueShift, 0, 0, 0});
    return b;
}

// A server on the connection that a listener accepted, released at the end.
class ServerHolder {
  public:
    ServerHolder() = default;
    ~ServerHolder() { reset(); }
    ServerHolder(const ServerHolder&) = delete;
    ServerHolder& operator=(const ServerHolder&) = delete;

    bool start(int acceptedFd, int width, int height, std::vector<ss::VncExtension*> extensions) {
        if (acceptedFd < 0)
            return false;
        return start(std::make_unique<ss::ExtSocket>(acceptedFd), width, height,
                     std::move(extensions));
    }
    bool start(std::unique_ptr<ss::ExtSocket> socket, int width, int height,
               std::vector<ss::VncExtension*> extensions) {
        if (!socket)
            return false;
        extensions_ = std::move(extensions);
        server_ = ss::VncServer::create(std::move(socket), width, height, extensions_.data(),
                                        extensions_.size());
        return server_ != nullptr;
    }
    void reset() {
        if (server_)
            server_->release();
        server_ = nullptr;
    }
    ss::VncServer* operator->() const { return server_; }
    ss::VncServer* get() const { return server_; }

  private:
    ss::VncServer* server_ = nullptr;
    std::vector<ss::VncExtension*> extensions_;
};

}  // namespace vnct
