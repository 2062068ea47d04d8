#include "communication/pipe/PipeClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "communication/pipe/PipeServer.h"
#include "logging/Log.h"
#include "platform/InstanceSender.h"

namespace kvl {

PipeClient::PipeClient(const std::string& pipeName, int accessType_, rpc::Result& result)
    : accessType(accessType_) {
    try {
        path = pipePath(pipeName);
    } catch (const std::exception& e) {
        openText = e.what();
    }
    result = open();
}

PipeClient::~PipeClient() {
    closeHandles();
}

void PipeClient::closeHandles() {
    if (handle >= 0)
        ::close(handle);
    handle = -1;
}

rpc::Result PipeClient::open() {
    closeHandles();
    rpc::Result result;
    if (accessType == READ_WRITE) {
        result = rpc::Result::error("couldn't open pipe: READ_WRITE AccessType not implemented");
    } else if (accessType != READ && accessType != WRITE) {
        result = rpc::Result::error("couldn't open pipe: UNKNOWN AccessType");
    } else if (path.empty()) {
        result = rpc::Result::error(fmt::format("couldn't open pipe '{}', rcode {}", openText, -1));
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc = fd < 0 ? -1 : 0;
        if (rc == 0 && path.size() >= sizeof(address.sun_path)) {
            errno = ENAMETOOLONG;
            rc = -1;
        }
        if (rc == 0) {
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }
        // The folder is this user's own; a listener of another user there is not ours to feed.
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
                        peer.uid != ::getuid())) {
            errno = EACCES;
            rc = -1;
        }
        if (rc == 0) {
            handle = fd;
        } else {
            const int error = errno;
            if (fd >= 0)
                ::close(fd);
            result =
                rpc::Result::error(fmt::format("couldn't open pipe '{}', rcode {}", path, error));
        }
    }
    openCode = result.code;
    openText = result.text;
    return result;
}

rpc::Result PipeClient::send(const std::string& text) {
    if (handle < 0) {
        if (openCode != 0)
            return rpc::Result{openCode, openText};
        return rpc::Result::error(
            fmt::format("sending through pipe error: pipe not opened, pipe: {}", path));
    }
    if (text.size() > kMaxPipeText)
        return rpc::Result::error(
            fmt::format("sending through pipe error: text of {} bytes is longer than {}",
                        text.size(), kMaxPipeText));
    const std::string wire = text + '\0';
    std::size_t sent = 0;
    while (sent < wire.size()) {
        pollfd out{handle, POLLOUT, 0};
        if (::poll(&out, 1, static_cast<int>(kPipeClientTimeoutMs)) <= 0)
            break;
        const ssize_t n = ::send(handle, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno != EPIPE && errno != ECONNRESET)
                return rpc::Result::error(fmt::format(
                    "sending through pipe exception: WriteFile failed: {}", std::strerror(errno)));
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (sent != wire.size())
        return rpc::Result::error(
            fmt::format("sending through pipe size: {}, sent: {}", wire.size(), sent));
    return rpc::Result::success();
}

void installInstancePipeClient() {
    platform::setInstancePipeSender(
        [](const std::string& pipeName, const std::string& text, std::string& error) {
            rpc::Result result;
            PipeClient client(pipeName, WRITE, result);
            if (result.ok())
                result = client.send(text);
            error = result.text;
            return result.ok();
        });
}

}  // namespace kvl
