#include "communication/wss/Server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "communication/wss/ServerImpl.h"

namespace wss {

Server::Server(int port, ValidateCallback validate, ConnectionCallback open,
               ConnectionCallback close, MessageCallback message, const TlsSettings& tls)
    : impl_(std::make_unique<ServerImpl>(port, std::move(validate), std::move(open),
                                         std::move(close), std::move(message), tls)) {}

Server::Server(int port, VerdictCallback validate, ConnectionCallback open,
               ConnectionCallback close, MessageCallback message, const TlsSettings& tls)
    : impl_(std::make_unique<ServerImpl>(port, std::move(validate), std::move(open),
                                         std::move(close), std::move(message), tls)) {}

Server::~Server() = default;

void Server::setPort(int port) {
    impl_->setPort(port);
}

bool Server::open() {
    return impl_->open();
}

bool Server::adopt(const std::vector<int>& sockets) {
    return impl_->adopt(sockets);
}

bool Server::isListening() const {
    return impl_->isListening();
}

int Server::port() const {
    return impl_->port();
}

bool Server::write(const std::string& connectionId, const std::string& text) {
    return impl_->write(connectionId, text);
}

void Server::setMaxQueuedBytes(std::size_t bytes) {
    impl_->setMaxQueuedBytes(bytes);
}

std::size_t Server::queuedBytes(const std::string& connectionId) const {
    return impl_->queuedBytes(connectionId);
}

void Server::setDrainCallback(std::size_t mark, std::function<void()> drained) {
    impl_->setDrainCallback({mark}, std::move(drained));
}

void Server::setDrainCallback(std::vector<std::size_t> marks, std::function<void()> drained) {
    impl_->setDrainCallback(std::move(marks), std::move(drained));
}

void Server::pauseReading(const std::string& connectionId) {
    impl_->pauseReading(connectionId);
}

void Server::resumeReading(const std::string& connectionId) {
    impl_->resumeReading(connectionId);
}

void Server::setMaxMessageSize(const std::string& connectionId, std::size_t bytes) {
    impl_->setMaxMessageSize(connectionId, bytes);
}

void Server::close(const std::string& connectionId) {
    impl_->close(connectionId);
}

void Server::close(const std::string& connectionId, int code, const std::string& reason) {
    impl_->close(connectionId, code, reason);
}

std::size_t Server::connectionCount() const {
    return impl_->connectionCount();
}

bool isPortFree(int port, const std::set<int>& excluded) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound && excluded.count(port) == 0;
}

}  // namespace wss
