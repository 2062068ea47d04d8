#include "ext/net/LoopbackListeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ext {
namespace {

constexpr int kFirstInheritedFd = 3;  // SD_LISTEN_FDS_START
constexpr int kMaxInherited = 16;

// A listening socket on the loopback address of the family; -1 with errno set.
int listenOn(int family, int port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof v4;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The machine has no IPv6 loopback to bind: IPv6 is off or ::1 is not on the loopback interface.
bool noIpv6Loopback(int error) {
    return error == EAFNOSUPPORT || error == EADDRNOTAVAIL;
}

bool isListeningTcp(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0)
        return false;
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0 || value != IPPROTO_TCP)
        return false;
    length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) == 0 &&
           (value == AF_INET || value == AF_INET6);
}

}  // namespace

std::vector<int> listen_on_loopback(int port, std::string& error) {
    std::vector<int> sockets;
    const int v4 = listenOn(AF_INET, port);
    if (v4 < 0) {
        error = "127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return sockets;
    }
    sockets.push_back(v4);
    const int v6 = listenOn(AF_INET6, port);
    if (v6 >= 0) {
        sockets.push_back(v6);
    } else if (!noIpv6Loopback(errno)) {
        error = "[::1]:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(v4);
        sockets.clear();
    }
    return sockets;
}

std::vector<int> take_inherited_listeners() {
    static std::atomic<bool> taken{false};
    std::vector<int> sockets;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (!pid || !count || taken.exchange(true))
        return sockets;
    char* end = nullptr;
    const long forPid = std::strtol(pid, &end, 10);
    if (*pid == '\0' || *end != '\0' || forPid != static_cast<long>(::getpid()))
        return sockets;
    const long number = std::strtol(count, &end, 10);
    if (*count == '\0' || *end != '\0' || number <= 0 || number > kMaxInherited)
        return sockets;
    for (int fd = kFirstInheritedFd; fd < kFirstInheritedFd + number; ++fd) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            continue;
        if (isListeningTcp(fd))
            sockets.push_back(fd);
        else
            ::close(fd);
    }
    return sockets;
}

int socket_local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return -1;
}

}  // namespace ext
