#include "communication/wss/Client.h"

#include <utility>

#include "communication/wss/ClientImpl.h"

namespace wss {

Client::Client(OpenCallback open, MessageCallback message, const std::string& credentialsFolder)
    : impl_(std::make_unique<ClientImpl>(std::move(open), std::move(message), credentialsFolder)) {}

Client::~Client() = default;

void Client::start(const std::string& uri, const std::string& origin) {
    impl_->start(uri, {{"origin", origin}});
}

bool Client::send(const std::string& text) {
    return impl_->send(text);
}

void Client::setMaxQueuedBytes(std::size_t bytes) {
    impl_->setMaxQueuedBytes(bytes);
}

std::size_t Client::queuedBytes() const {
    return impl_->queuedBytes();
}

void Client::setDrainCallback(std::size_t mark, std::function<void()> drained) {
    impl_->setDrainCallback(mark, std::move(drained));
}

void Client::pauseReading() {
    impl_->setReading(false);
}

void Client::resumeReading() {
    impl_->setReading(true);
}

void Client::close() {
    impl_->close();
}

}  // namespace wss
