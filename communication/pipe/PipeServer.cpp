#include "communication/pipe/PipeServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "ext/Clock.h"
#include "ext/Exception.h"
#include "ext/file/Descriptor.h"
#include "ext/linux/RuntimeDir.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {
namespace {

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::system_category(), what);
}

// A text over 4096 bytes is logged by its ends only.
constexpr std::size_t kLoggedTextBytes = 4096;

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        throw ext::Exception("pipe path too long: '{}'", path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// One more byte than the text may hold arrived: the text is refused unless that byte is its
// terminator and only zero bytes follow.
bool onlyZerosFollow(int client, char extra) {
    char rest[256];
    bool onlyZeros = extra == 0;
    while (onlyZeros) {
        const ssize_t more = ::recv(client, rest, sizeof rest, MSG_DONTWAIT);
        if (more <= 0)
            break;
        for (ssize_t i = 0; i < more; ++i)
            onlyZeros = onlyZeros && rest[i] == 0;
    }
    return onlyZeros;
}

}  // namespace

std::string pipePath(const std::string& pipeName) {
    std::string dir;
    if (ext::runtimeDir(true, dir) < 0)
        throw ext::Exception("ext_runtimedir() returned {}", -10);
    return joinPath(dir, pipeName);
}

PipeServer::PipeServer(std::string path_, Callback callback_)
    : callback(std::move(callback_)), path(std::move(path_)) {
    thread = std::thread(&PipeServer::pipeThread, this);
}

PipeServer::~PipeServer() {
    stop = true;
    if (thread.joinable())
        thread.join();
}

int PipeServer::openListener() {
    const sockaddr_un address = socketAddress(path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw systemError("socket");
    // A socket file left by an instance that died is replaced; anything else at the path is not.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 10) != 0) {
        const auto error = systemError("bind");
        ::close(fd);
        throw error;
    }
    return fd;
}

void PipeServer::pipeThread() {
    LogScopeGuard scope("pipe");
    std::vector<char> buffer(kMaxPipeText + 1, 0);
    int listenFd = -1;
    while (!stop) {
        try {
            waiting = true;
            if (listenFd < 0)
                listenFd = openListener();
            serveClient(listenFd, buffer.data());
        } catch (const std::exception& e) {
            waiting = false;
            KLOG_ERROR("pipeThread exception: {}, path: {}", e.what(), path);
            if (listenFd >= 0) {
                ::close(listenFd);
                listenFd = -1;
            }
            sleepUnlessStopped(1000, stop);
        }
    }
    waiting = false;
    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(path.c_str());
    }
}

// Waits for one client and reads its text: until the peer closes, or until the deadline when the
// text arrived terminated but the peer keeps the connection open.
void PipeServer::serveClient(int listenFd, char* buffer) {
    ext::Descriptor client(acceptClient(listenFd));
    if (client.get() < 0)
        return;
    std::size_t length = 0;
    bool closed = false;
    if (!readClient(client.get(), buffer, length, closed) || stop)
        return;
    std::string text(buffer, std::min(length, kMaxPipeText));
    const bool terminated = length > 0 && buffer[length - 1] == 0;
    if (!closed && !terminated) {
        KLOG_WARN("pipe client timed out after {} bytes", length);
        return;
    }
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (text.empty()) {
        KLOG_DEBUG("pipe client sent no text");
        return;
    }
    ++clientCounter;
    KLOG_INFO("recv [client:{}] ({}): {}", clientCounter, text.size(),
              truncateMiddle(text, kLoggedTextBytes));
    if (callback)
        callback(clientCounter, text);
}

int PipeServer::acceptClient(int listenFd) {
    // The stop flag's descriptor ends the wait as the flag is set; without one, the flag is
    // looked at every step.
    const int stopFd = stop.descriptor();
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    while (!stop) {
        const int ready =
            ::poll(fds, stopFd >= 0 ? 2 : 1, stopFd >= 0 ? -1 : static_cast<int>(kStopCheckStepMs));
        if (ready < 0 && errno != EINTR)
            throw systemError("poll");
        if (ready > 0 && fds[0].revents != 0)
            break;
    }
    if (stop)
        return -1;
    ext::Descriptor client(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    waiting = false;
    if (client.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
            return -1;
        throw systemError("accept");
    }
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0)
        throw systemError("SO_PEERCRED");
    if (peer.uid != ::getuid()) {
        KLOG_WARN("pipe client of another user (uid {}, pid {}) refused", peer.uid, peer.pid);
        return -1;
    }
    return client.release();
}

bool PipeServer::readClient(int client, char* buffer, std::size_t& length, bool& closed) {
    TimePoint start;
    stampNow(start);
    while (!stop && !closed) {
        const std::int64_t left = kPipeClientTimeoutMs - elapsedMs(start);
        if (left <= 0)
            break;
        const int stopFd = stop.descriptor();
        pollfd fds[2] = {{client, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int ready = ::poll(
            fds, stopFd >= 0 ? 2 : 1,
            static_cast<int>(stopFd >= 0 ? left : std::min<std::int64_t>(left, kStopCheckStepMs)));
        if (ready < 0 && errno != EINTR)
            throw systemError("poll");
        if (ready <= 0 || fds[0].revents == 0)
            continue;
        const ssize_t n = ::recv(client, buffer + length, kMaxPipeText + 1 - length, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw systemError("recv");
        }
        if (n == 0) {
            closed = true;
            break;
        }
        length += static_cast<std::size_t>(n);
        if (length > kMaxPipeText) {
            if (!onlyZerosFollow(client, buffer[kMaxPipeText])) {
                KLOG_ERROR("pipe text longer than {} bytes refused", kMaxPipeText);
                return false;
            }
            closed = true;
        }
    }
    return true;
}

}  // namespace kvl
