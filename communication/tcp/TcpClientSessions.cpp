#include "communication/tcp/TcpClientSessions.h"

#include <limits>
#include <vector>

#include "logging/Log.h"

namespace tcp {

TcpClientSessions::TcpClientSessions(ReadCallback onRead, DisconnectCallback onDisconnect)
    : readCallback(std::move(onRead)), disconnectCallback(std::move(onDisconnect)) {}

std::int64_t TcpClientSessions::add(boost::asio::ip::tcp::socket socket) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!enabled) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return 0;
    }
    lastId = lastId == std::numeric_limits<std::int64_t>::max() ? 1 : lastId + 1;
    const std::int64_t id = lastId;
    auto onRead = readCallback;
    sessions[id] = std::make_shared<Session>(
        std::move(socket), [onRead, id](std::string_view text) { onRead(id, text); });
    return id;
}

void TcpClientSessions::checkSessions() {
    std::vector<std::int64_t> removed;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            Session& session = *it->second;
            if (session.running() && kvl::hasElapsedMs(session.lastActivity(), kTcpIdleTimeoutMs)) {
                KLOG_INFO("socket closed by timeout");
                session.shutdown();
            }
            if (!session.running()) {
                removed.push_back(it->first);
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
        report = enabled;
    }
    if (!report)
        return;
    for (const auto id : removed) {
        KLOG_INFO("client {} disconnected", id);
        if (!disconnectCallback)
            continue;
        try {
            disconnectCallback(id);
        } catch (const std::exception& e) {
            KLOG_ERROR("close callback exception: {}", e.what());
        }
    }
}

void TcpClientSessions::send(Session& session, std::int64_t id, const std::string& text) {
    KLOG_INFO("send [client:{}] ({}): {}", id, text.size(), text.substr(0, 512));
    if (!session.running())
        return;
    std::string error;
    if (!session.sendText(text, error))
        KLOG_ERROR("couldn't write message, error: {}", error);
}

// The sessions are picked under the lock and written to outside it: a client slow to read holds
// up only its own send, never a connect, a count or the idle check.
void TcpClientSessions::sendToAll(const std::string& text) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Session>>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        targets.assign(sessions.begin(), sessions.end());
    }
    for (auto& entry : targets)
        send(*entry.second, entry.first, text);
}

void TcpClientSessions::sendTo(std::int64_t id, const std::string& text) {
    std::shared_ptr<Session> target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!enabled)
            return;
        const auto it = sessions.find(id);
        if (it == sessions.end())
            return;
        target = it->second;
    }
    send(*target, id, text);
}

void TcpClientSessions::disable() {
    std::map<std::int64_t, std::shared_ptr<Session>> closing;
    std::lock_guard<std::mutex> lock(mutex);
    enabled = false;
    closing.swap(sessions);
}

std::size_t TcpClientSessions::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sessions.size();
}

}  // namespace tcp
