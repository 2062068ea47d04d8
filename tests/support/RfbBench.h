#pragma once

// What the RFB benchmarks share: a listener on a free loopback port, the bytes a TCP socket has
// received (from the kernel's statistics), a millisecond clock, and a libvncclient client asking
// for Tight at given levels.

#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

// The kernel's TCP statistics, with the byte counters.
#include <linux/tcp.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace kvlt {

// A listener on a free port of the loopback address.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), length);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // A free port for another process to listen on: the listener is closed.
    static int freePort() {
        Listener probe;
        return probe.port;
    }
};

inline double nowMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::uint64_t bytesReceived(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

// A client of 32-bit pixels (red, green, blue and a pad byte in memory) asking for Tight only, at
// the compression level and the JPEG quality (negative: no JPEG); the caller sets the port and
// calls rfbInitClient.
inline rfbClient* tightClient(int compress, int quality) {
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->appData.encodingsString = "tight";
    client->appData.compressLevel = compress;
    client->appData.qualityLevel = quality < 0 ? 0 : quality;
    client->appData.enableJPEG = quality >= 0 ? TRUE : FALSE;
    client->serverHost = ::strdup("127.0.0.1");
    return client;
}

}  // namespace kvlt
