#pragma once

// A listening socket on the loopback address, for tests and benchmarks whose peer connects to
// them (a viewer, a server under test).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "support/TestTime.h"

namespace kvlt {

struct Listener {
    int fd = -1;
    std::uint16_t port = 0;

    // On the given port, or on a free one for 0; fd is -1 when the port cannot be had.
    explicit Listener(std::uint16_t wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(wanted);
        socklen_t length = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            ::close(fd);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next connection, or -1 after timeoutMs (stretched by the time scale).
    int accept(int timeoutMs = 30000) const {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(scaledMs(timeoutMs))) != 1)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // A free port for another process to listen on: the listener is closed.
    static int freePort() {
        Listener probe;
        return probe.port;
    }
};

}  // namespace kvlt
