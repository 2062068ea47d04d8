#include "integrations/headset/linux/HidrawNode.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace hi {

HidrawNode::HidrawNode(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

HidrawNode::~HidrawNode() {
    if (fd_ >= 0)
        ::close(fd_);
}

#ifdef KORVEL_TEST_SEAMS
namespace {

// Builds with the test seams: a node that is a SOCK_SEQPACKET socket is a fake device's, one report
// a message.
int connectFakeDevice(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace
#endif

std::unique_ptr<HidrawNode> HidrawNode::open(const std::string& path, int& errorNumber) {
#ifdef KORVEL_TEST_SEAMS
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        const int socketFd = connectFakeDevice(path);
        if (socketFd < 0) {
            errorNumber = errno;
            return nullptr;
        }
        errorNumber = 0;
        return std::make_unique<HidrawNode>(socketFd);
    }
#endif
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errorNumber = errno;
        return nullptr;
    }
    errorNumber = 0;
    return std::make_unique<HidrawNode>(fd);
}

int HidrawNode::read(std::uint8_t* buffer, std::size_t size, int timeoutMs) {
    pollfd entry{fd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return -1;
    if (ready == 0)
        return 0;
    if (!(entry.revents & POLLIN))
        return -1;  // hung up or failed: the device is gone
    ssize_t got = 0;
    do {
        got = ::read(fd_, buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(got);
}

int HidrawNode::write(const std::uint8_t* data, std::size_t size) {
    ssize_t put = 0;
    do {
        put = ::write(fd_, data, size);
    } while (put < 0 && errno == EINTR);
    return put < 0 ? -1 : static_cast<int>(put);
}

}  // namespace hi
