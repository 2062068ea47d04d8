#pragma once

// What the RFB benchmarks share: a listener on a free loopback port (LoopbackListener.h), the bytes
// a TCP socket has received (from the kernel's statistics), a millisecond clock, and a libvncclient
// client asking for Tight at given levels.

#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

// The kernel's TCP statistics, with the byte counters.
#include <linux/tcp.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "support/LoopbackListener.h"

namespace kvlt {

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
