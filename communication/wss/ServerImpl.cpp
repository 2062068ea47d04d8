// The only translation unit that instantiates the WebSocket library's TLS server.

#include "communication/wss/ServerImpl.h"

#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include "communication/io/RunWatching.h"
#include "communication/wss/FrameCodec.h"
#include "communication/wss/ReadFlow.h"
#include "ext/net/LoopbackListeners.h"
#include "ext/proc/Heap.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace wss {
namespace {

// The library's stock TLS server settings, as a type of its own so that the word-wise payload
// steps replace the library's byte loops, and reads can be paused safely, for this server only.
struct ServerConfig : websocketpp::config::asio_tls {
    using type = ServerConfig;
    using connection_base = flow::ReadState;
    // How long a connection this server closes waits for its peer's close frame (or the end of its
    // stream), reading what the peer still sends, before its socket goes: long enough for a peer
    // that still sends to read the close frame and answer, short enough that a peer that never
    // answers holds nothing for long.
    static const long timeout_close_handshake = 5000;
};

}  // namespace
}  // namespace wss

KVL_WSS_FAST_FRAMES(wss::ServerConfig)
KVL_WSS_CLOSE_HANDSHAKE(wss::ServerConfig)
KVL_WSS_GUARDED_READS(wss::ServerConfig)

namespace wss {

namespace {

using WsServer = websocketpp::server<ServerConfig>;
using SslContext = boost::asio::ssl::context;

const char* const kModernCiphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:"
    "DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!3DES:!MD5:!PSK";

const char* const kIntermediateCiphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:kEDH+AESGCM:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:"
    "DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:"
    "AES256-SHA256:AES128-SHA:AES256-SHA:AES:CAMELLIA:DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:"
    "!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";

// How a connection shows in the log.
const void* addressOf(const ConnectionHandle& handle) {
    return handle.lock().get();
}

// Runs the action with the live connection of the id; logs and does nothing when there is none.
template <typename Action>
void withConnection(WsServer& server, const ConnectionRegistry& registry,
                    const std::string& connectionId, const char* name, Action action) {
    websocketpp::lib::error_code ec;
    WsServer::connection_ptr con = server.get_con_from_hdl(registry.handleOf(connectionId), ec);
    if (ec || !con) {
        KLOG_DEBUG("{} connectionId: {}, hdl expired", name, connectionId);
        return;
    }
    action(con);
}

// One look at a connection that closeAll closes: a connecting or open one, and one in a state
// unknown here, is told to close. True when it needs no more waiting (closed, or in an unknown
// state).
bool closeOrSeeClosed(const std::string& id, WsServer::connection_ptr& con) {
    using State = websocketpp::session::state::value;
    const State state = con->get_state();
    bool closeIt = false;
    bool done = true;
    switch (state) {
        case websocketpp::session::state::connecting:
            KLOG_INFO("conn [{}] status: connecting -> close", id);
            closeIt = true;
            done = false;
            break;
        case websocketpp::session::state::open:
            KLOG_INFO("conn [{}] status: open -> close", id);
            closeIt = true;
            done = false;
            break;
        case websocketpp::session::state::closing:
            done = false;
            break;
        case websocketpp::session::state::closed:
            KLOG_INFO("conn [{}] status: closed", id);
            break;
        default:
            KLOG_ERROR("conn [{}] status: {} UNKNOWN -> close", id, static_cast<int>(state));
            closeIt = true;
            break;
    }
    if (closeIt) {
        websocketpp::lib::error_code closeEc;
        con->close(websocketpp::close::status::service_restart, "restart", closeEc);
        if (closeEc) {
            KLOG_ERROR("conn [{}] status: {}, closing error: {}", id,
                       static_cast<int>(con->get_state()), closeEc.message());
        }
    }
    return done;
}

// One round of closeAll over the connections it took; true when none of them needs more waiting
// (a connection already gone needs none).
bool closeRound(WsServer& server, const std::map<std::string, ConnectionHandle>& taken) {
    bool allDone = true;
    for (const auto& [id, handle] : taken) {
        websocketpp::lib::error_code ec;
        WsServer::connection_ptr con = server.get_con_from_hdl(handle, ec);
        if (ec || !con) {
            continue;
        }
        if (!closeOrSeeClosed(id, con)) {
            allDone = false;
        }
    }
    return allDone;
}

}  // namespace

struct ServerImpl::Endpoint {
    kvl::LoggerStringBuf logBuffer{"wssServer"};
    // Run by the I/O thread alone. Told so, it queues what a handler posts (every write the
    // library hands to a connection) for the same thread without waking it through its reactor.
    boost::asio::io_context io{1};
    WsServer server;
    // One per loopback address, each accepting into the library's connections; they go before
    // the context they run on.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;

    // Accepts the next connection on the acceptor, for as long as it is open.
    void acceptNext(boost::asio::ip::tcp::acceptor& acceptor, WsServer::connection_ptr con) {
        acceptor.async_accept(
            con->get_raw_socket(), [this, &acceptor, con](const boost::system::error_code& ec) {
                if (ec) {
                    con->terminate(websocketpp::lib::error_code());
                    if (ec == boost::asio::error::operation_aborted || !acceptor.is_open())
                        return;
                } else {
                    con->start();
                }
                if (WsServer::connection_ptr next = server.get_connection()) {
                    acceptNext(acceptor, next);
                } else {
                    KLOG_ERROR("accept exception, msg: {}", "no connection for the next accept");
                }
            });
    }
};

ServerImpl::ServerImpl(int port, ValidateCallback validate, ConnectionCallback open,
                       ConnectionCallback close, MessageCallback message, const TlsSettings& tls)
    : ServerImpl(port,
                 validate ? VerdictCallback([validate = std::move(validate)](
                                                const std::string& id, const std::string& origin,
                                                const ConnectionEnds& ends) {
                     return validate(id, origin, ends.remotePort) ? Verdict::accepted()
                                                                  : Verdict::refused();
                 })
                          : VerdictCallback(),
                 std::move(open), std::move(close), std::move(message), tls) {}

ServerImpl::ServerImpl(int port, VerdictCallback validate, ConnectionCallback open,
                       ConnectionCallback close, MessageCallback message, const TlsSettings& tls)
    : port_(port),
      credentials_(tls),
      dhParameters_(dhParametersPem().begin(), dhParametersPem().end()),
      endpoint_(std::make_unique<Endpoint>()),
      validate_(std::move(validate)),
      open_(std::move(open)),
      close_(std::move(close)),
      message_(std::move(message)) {
    kvl::LogScopeGuard scope("wss");
    KLOG_DEBUG("{}", "wss::ServerImpl::ServerImpl");
    // Each message of a megabyte or more is read into a fresh buffer: its memory is to come from
    // the heap the previous message gave back, not from pages mapped and faulted in anew.
    ext::heap_keep_large_blocks();

    WsServer& server = endpoint_->server;
    server.get_alog().set_ostream(&endpoint_->logBuffer.stream);
    server.get_elog().set_ostream(&endpoint_->logBuffer.stream);
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio(&endpoint_->io);

    using websocketpp::connection_hdl;
    server.set_message_handler([this](connection_hdl hdl, WsServer::message_ptr msg) {
        onMessage(hdl, msg->get_opcode(), msg->get_fin(), std::move(msg->get_raw_payload()));
    });
    server.set_open_handler([this](connection_hdl hdl) { onOpen(hdl); });
    server.set_close_handler([this](connection_hdl hdl) { onClose(hdl); });
    server.set_validate_handler([this](connection_hdl hdl) { return onValidate(hdl); });
    server.set_tls_init_handler(
        [this](connection_hdl hdl) { return onTlsInit(MOZILLA_MODERN, hdl); });
    // A connection that fails before it opened must not stay in the registry.
    server.set_fail_handler([this](connection_hdl hdl) { onFail(hdl); });
    // Without TCP_NODELAY the TLS handshake on loopback waits for delayed acknowledgements.
    server.set_tcp_pre_init_handler([this](connection_hdl hdl) { onTcpPreInit(hdl); });

    ioThread_ = std::thread([this] { ioThread(); });
}

ServerImpl::~ServerImpl() {
    kvl::LogScopeGuard scope("~wss");
    WsServer& server = endpoint_->server;
    if (listening_) {
        // The acceptors belong to the I/O thread, which may be completing an accept right now.
        std::promise<void> stopped;
        boost::asio::post(server.get_io_service(), [this, &stopped] {
            for (auto& acceptor : endpoint_->acceptors) {
                boost::system::error_code ec;
                acceptor->close(ec);
            }
            listening_ = false;
            stopped.set_value();
        });
        stopped.get_future().wait();
    }
    closeAll();
    {
        std::lock_guard<std::mutex> lock(pausedMutex_);
        paused_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    server.stop();
    server.get_alog().set_ostream(&std::cout);
    server.get_elog().set_ostream(&std::cout);
    if (ioThread_.joinable()) {
        ioThread_.join();
    }
    // Frames the endpoint still holds are let go of when it goes, after the owner may be gone.
    drain_->drained = nullptr;
}

void ServerImpl::setPort(int port) {
    port_ = port;
}

bool ServerImpl::open() {
    kvl::LogScopeGuard scope("wss");
    KLOG_DEBUG("OPEN wss port: {}", port_);
    std::string error;
    std::vector<int> sockets = ext::listen_on_loopback(port_ & 0xffff, error);
    if (sockets.empty()) {
        KLOG_ERROR("{} error: {}", "wss::ServerImpl::open", error);
        return false;
    }
    return listenOn(sockets);
}

bool ServerImpl::adopt(const std::vector<int>& sockets) {
    kvl::LogScopeGuard scope("wss");
    if (!sockets.empty())
        port_ = ext::socket_local_port(sockets.front());
    KLOG_DEBUG("OPEN wss port: {} (sockets handed on)", port_);
    return listenOn(sockets);
}

bool ServerImpl::listenOn(const std::vector<int>& sockets) {
    Endpoint& endpoint = *endpoint_;
    auto closeAcceptors = [&endpoint] {
        for (auto& acceptor : endpoint.acceptors) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
        endpoint.acceptors.clear();
    };
    if (listening_ || sockets.empty()) {
        for (int fd : sockets)
            ::close(fd);
        KLOG_ERROR("{} error: {}", "wss::ServerImpl::open",
                   listening_ ? "already listening" : "no socket to listen on");
        return false;
    }
    std::size_t taken = 0;
    try {
        for (; taken < sockets.size(); ++taken) {
            const int fd = sockets[taken];
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(endpoint.io);
            acceptor->assign(address.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6()
                                                           : boost::asio::ip::tcp::v4(),
                             fd);
            endpoint.acceptors.push_back(std::move(acceptor));
        }
    } catch (const std::exception& e) {
        for (std::size_t n = taken; n < sockets.size(); ++n)
            ::close(sockets[n]);
        closeAcceptors();
        KLOG_ERROR("listen exception, msg: {}", e.what());
        return false;
    }
    KLOG_DEBUG("ACCEPT wss port: {}", port_);
    // Every first connection is made before any accept starts, here: the TLS context they share is
    // the I/O thread's from then on.
    std::vector<WsServer::connection_ptr> first;
    try {
        for (std::size_t n = 0; n < endpoint.acceptors.size(); ++n) {
            WsServer::connection_ptr con = endpoint.server.get_connection();
            if (!con)
                throw websocketpp::exception("couldn't create a connection");
            first.push_back(con);
        }
    } catch (const websocketpp::exception& e) {
        KLOG_ERROR("accept exception, msg: {}", e.what());
        closeAcceptors();
        return false;
    }
    for (std::size_t n = 0; n < first.size(); ++n)
        endpoint.acceptNext(*endpoint.acceptors[n], first[n]);
    listening_ = true;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
    return true;
}

bool ServerImpl::isListening() const {
    return listening_;
}

int ServerImpl::port() const {
    return port_;
}

bool ServerImpl::write(const std::string& connectionId, const std::string& text) {
    kvl::LogScopeGuard scope("wss");
    KLOG_DEBUG("{} connectionId: {}, msg size: {}", "wss::ServerImpl::write", connectionId,
               text.size());
    OutputCounter queued;
    ConnectionHandle handle = registry_.handleOf(connectionId, queued);
    if (handle.expired() || !queued) {
        KLOG_ERROR("wrire error: hdl expired");
        return false;
    }
    try {
        websocketpp::lib::error_code ec;
        WsServer::connection_ptr con = endpoint_->server.get_con_from_hdl(handle, ec);
        if (ec || !con) {
            KLOG_ERROR("wrire error: hdl expired");
            return false;
        }
        std::size_t limit = maxQueuedBytes_.load();
        std::size_t before = queued->load();
        if (before + text.size() > limit) {
            KLOG_WARN(
                "{} connectionId: {}, peer does not read: {} bytes queued, {} more would "
                "pass the bound of {}, close 1008",
                "wss::ServerImpl::write", connectionId, before, text.size(), limit);
            websocketpp::lib::error_code closeEc;
            con->close(websocketpp::close::status::policy_violation, "output queue full", closeEc);
            if (closeEc) {
                KLOG_DEBUG("close error, msg: {}", closeEc.message());
            }
            return false;
        }
        if (!frames::isValidUtf8(text)) {
            KLOG_DEBUG("wrire error, msg: {}", websocketpp::processor::error::make_error_code(
                                                   websocketpp::processor::error::invalid_payload)
                                                   .message());
            return false;
        }
        // The counter falls when the library lets go of the frame, once it is on the socket or the
        // connection ended.
        queued->fetch_add(text.size());
        auto frame = frames::preparedTextFrame<ServerConfig::message_type>(
            text, false, 0, [queued, drain = drain_](std::size_t size) {
                const std::size_t before = queued->fetch_sub(size);
                if (!drain->drained)
                    return;
                for (const std::size_t mark : drain->marks) {
                    if (before >= mark && before - size < mark)
                        drain->drained();
                }
            });
        ec = con->send(frame);
        if (ec) {
            KLOG_DEBUG("wrire error, msg: {}", ec.message());
            return false;
        }
    } catch (const websocketpp::exception& e) {
        KLOG_ERROR("wrire exception, msg: {}", e.what());
        return false;
    }
    return true;
}

void ServerImpl::setMaxQueuedBytes(std::size_t bytes) {
    maxQueuedBytes_ = bytes;
}

std::size_t ServerImpl::queuedBytes(const std::string& connectionId) const {
    OutputCounter queued;
    registry_.handleOf(connectionId, queued);
    return queued ? queued->load() : 0;
}

void ServerImpl::setDrainCallback(std::vector<std::size_t> marks, std::function<void()> drained) {
    drain_->marks = std::move(marks);
    drain_->drained = std::move(drained);
}

void ServerImpl::pauseReading(const std::string& connectionId) {
    kvl::LogScopeGuard scope("wss");
    withConnection(endpoint_->server, registry_, connectionId, "wss::ServerImpl::pauseReading",
                   [this, &connectionId](WsServer::connection_ptr& con) {
                       // The library holds a connection only through its pending operations: one
                       // that reads nothing and has nothing to write would be destroyed.
                       {
                           std::lock_guard<std::mutex> lock(pausedMutex_);
                           paused_[connectionId] = con;
                       }
                       followPause(connectionId, con);
                   });
}

void ServerImpl::resumeReading(const std::string& connectionId) {
    kvl::LogScopeGuard scope("wss");
    // Held until the step is queued: the queued step holds the connection from then on.
    const std::shared_ptr<void> held = takePaused(connectionId);
    withConnection(
        endpoint_->server, registry_, connectionId, "wss::ServerImpl::resumeReading",
        [this, &connectionId](WsServer::connection_ptr& con) { followPause(connectionId, con); });
}

void ServerImpl::followPause(const std::string& connectionId,
                             const std::shared_ptr<void>& connection) {
    WsServer::connection_ptr con = std::static_pointer_cast<WsServer::connection_type>(connection);
    // The step reads whether the connection is to be paused when it runs, not when it was
    // queued: what a handler of the I/O thread queues runs only after that handler, so a pause
    // queued there can run after a resume another thread queued later.
    boost::asio::post(endpoint_->server.get_io_service(), [this, connectionId, con] {
        bool paused = false;
        {
            std::lock_guard<std::mutex> lock(pausedMutex_);
            paused = paused_.count(connectionId) != 0;
        }
        if (paused) {
            con->handle_pause_reading();
        } else {
            con->handle_resume_reading();
        }
    });
}

std::shared_ptr<void> ServerImpl::takePaused(const std::string& connectionId) {
    std::shared_ptr<void> held;
    std::lock_guard<std::mutex> lock(pausedMutex_);
    auto found = paused_.find(connectionId);
    if (found != paused_.end()) {
        held = std::move(found->second);
        paused_.erase(found);
    }
    return held;
}

void ServerImpl::setMaxMessageSize(const std::string& connectionId, std::size_t bytes) {
    kvl::LogScopeGuard scope("wss");
    WsServer& server = endpoint_->server;
    const bool onIoThread = std::this_thread::get_id() == ioThread_.get_id();
    withConnection(server, registry_, connectionId, "wss::ServerImpl::setMaxMessageSize",
                   [&server, bytes, onIoThread](WsServer::connection_ptr& con) {
                       // The connection's reader checks the bound on the I/O thread: from a
                       // callback it takes effect before the next frame is read.
                       if (onIoThread) {
                           con->set_max_message_size(bytes);
                       } else {
                           boost::asio::post(server.get_io_service(),
                                             [con, bytes] { con->set_max_message_size(bytes); });
                       }
                   });
}

void ServerImpl::close(const std::string& connectionId) {
    close(connectionId, websocketpp::close::status::service_restart, "restart");
}

void ServerImpl::close(const std::string& connectionId, int code, const std::string& reason) {
    kvl::LogScopeGuard scope("wss");
    KLOG_DEBUG("{} connectionId: {}, close", "wss::ServerImpl::close", connectionId);
    ConnectionHandle handle = registry_.handleOf(connectionId);
    if (handle.expired()) {
        KLOG_ERROR("close error: hdl expired");
        return;
    }
    // A connection whose reads were paused reads again: its peer's answer to the closing frame
    // must be read for the close to complete.
    if (const std::shared_ptr<void> held = takePaused(connectionId)) {
        withConnection(endpoint_->server, registry_, connectionId, "wss::ServerImpl::close",
                       [this, &connectionId](WsServer::connection_ptr& con) {
                           followPause(connectionId, con);
                       });
    }
    try {
        websocketpp::lib::error_code ec;
        endpoint_->server.close(handle, static_cast<websocketpp::close::status::value>(code),
                                reason, ec);
        if (ec) {
            KLOG_DEBUG("close error, msg: {}", ec.message());
        }
    } catch (const websocketpp::exception& e) {
        KLOG_ERROR("close exception, msg: {}", e.what());
    }
}

void ServerImpl::closeAll() {
    const auto started = std::chrono::steady_clock::now();
    const std::map<std::string, ConnectionHandle> taken = registry_.takeAll();
    if (taken.empty()) {
        return;
    }
    while (!closeRound(endpoint_->server, taken)) {
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(1000)) {
            KLOG_ERROR("Wss connections closing timeout");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t ServerImpl::connectionCount() const {
    return registry_.size();
}

bool ServerImpl::onValidate(const ConnectionHandle& handle) {
    const char* name = "wss::ServerImpl::onValidate";
    if (handle.expired()) {
        KLOG_ERROR("{}, hdl expired", name);
        return false;
    }
    websocketpp::lib::error_code ec;
    WsServer::connection_ptr con = endpoint_->server.get_con_from_hdl(handle, ec);
    if (ec || !con) {
        KLOG_ERROR("{}, hdl: {}, get conn error: {}", name, addressOf(handle), ec.message());
        return false;
    }
    std::string id = registry_.nextId();
    try {
        const auto& socket = con->get_raw_socket();
        const auto local = socket.local_endpoint();
        const auto remote = socket.remote_endpoint();
        const ConnectionEnds ends{local.address().to_string(), local.port(),
                                  remote.address().to_string(), remote.port()};
        std::string origin = con->get_request_header("Origin");
        KLOG_DEBUG("{} hdl: {}, connId: {}, origin: {}:{}, ", name, addressOf(handle), id, origin,
                   ends.remotePort);
        Verdict verdict = validate_ ? validate_(id, origin, ends) : Verdict::refused();
        if (!verdict.accept) {
            if (verdict.refusalStatus != 400) {
                con->set_status(
                    static_cast<websocketpp::http::status_code::value>(verdict.refusalStatus));
            }
            return false;
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("{}, get remotePort exception: {}", name, e.what());
        return false;
    }
    return registry_.add(id, handle);
}

void ServerImpl::onOpen(const ConnectionHandle& handle) {
    std::string id = registry_.idOf(handle);
    if (id.empty()) {
        if (!stop_) {
            KLOG_ERROR("{} error: unknowh hdl", "wss::ServerImpl::onOpen");
        }
        return;
    }
    KLOG_DEBUG("{}, connectionId: {}, hdl: {}", "wss::ServerImpl::onOpen", id, addressOf(handle));
    if (open_) {
        open_(id);
    }
}

void ServerImpl::onClose(const ConnectionHandle& handle) {
    std::string id = registry_.idOf(handle);
    if (id.empty()) {
        return;
    }
    KLOG_DEBUG("{}, connectionId: {}, hdl: {}", "wss::ServerImpl::onClose", id, addressOf(handle));
    websocketpp::lib::error_code ec;
    WsServer::connection_ptr con = endpoint_->server.get_con_from_hdl(handle, ec);
    if (!ec && con && con->sentCloseCode == websocketpp::close::status::message_too_big) {
        // The library closes a connection whose text passes the connection's bound as soon as the
        // frame's header announces it, before its payload is read.
        KLOG_WARN("{} connectionId: {}, a text over the bound of {} bytes, closed 1009",
                  "wss::ServerImpl::onClose", id, con->get_max_message_size());
    }
    if (close_) {
        close_(id);
    }
    registry_.remove(handle);
    takePaused(id);
}

void ServerImpl::onFail(const ConnectionHandle& handle) {
    std::string id = registry_.remove(handle);
    if (!id.empty()) {
        takePaused(id);
        KLOG_DEBUG("{}, connectionId: {}, failed before it opened", "wss::ServerImpl::onFail", id);
    }
}

void ServerImpl::onMessage(const ConnectionHandle& handle, int opcode, bool fin,
                           std::string&& payload) {
    const char* name = "wss::ServerImpl::onMessage";
    if (opcode != websocketpp::frame::opcode::text) {
        KLOG_ERROR("{} opcode: {}, not TXT", name, opcode);
        return;
    }
    std::string id = registry_.idOf(handle);
    if (id.empty()) {
        // Only the size: payloads never reach the log at this severity.
        if (stop_) {
            return;
        }
        if (!handle.expired()) {
            KLOG_ERROR("{} Unknown HDL: {}, message size: {}", name, addressOf(handle),
                       payload.size());
        } else {
            KLOG_ERROR("{} Expired HDL, message size: {}", name, payload.size());
        }
        return;
    }
    KLOG_DEBUG("{}, connectionId: {}, hdl: {}, fin: {}, message size: {}", name, id,
               addressOf(handle), fin, payload.size());
    if (!fin) {
        KLOG_INFO("{}, {}, GOT NOT FIN message", name, id);
        registry_.appendFragment(id, std::move(payload));
        return;
    }
    if (message_) {
        message_(id, registry_.takeJoined(id, std::move(payload)));
    }
}

std::shared_ptr<SslContext> ServerImpl::onTlsInit(tls_mode mode, const ConnectionHandle& handle) {
    const char* name = "wss::ServerImpl::onTlsInit";
    bool modern = mode == MOZILLA_MODERN;
    KLOG_DEBUG("{} hdl: {}, tls mode: {}", name, addressOf(handle),
               modern ? "Mozilla Modern" : "Mozilla Intermediate");
    std::shared_ptr<const ServerCredentials::Pair> pair = credentials_.current();
    if (context_ && contextPair_ == pair && contextMode_ == mode) {
        return context_;
    }
    auto ctx = std::make_shared<SslContext>(SslContext::sslv23);
    try {
        long options = SSL_OP_ALL | SSL_OP_NO_SSLv3;
        if (modern) {
            options |= SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
        }
        SSL_CTX_set_options(ctx->native_handle(), static_cast<uint64_t>(options));
        setOneWayShutdown(ctx->native_handle());
        SSL_CTX_set_min_proto_version(ctx->native_handle(), modern ? TLS1_2_VERSION : TLS1_VERSION);
        useServerCredentials(ctx->native_handle(), credentials_);
        ctx->use_tmp_dh(boost::asio::buffer(dhParameters_));
        if (SSL_CTX_set_cipher_list(ctx->native_handle(),
                                    modern ? kModernCiphers : kIntermediateCiphers) != 1) {
            KLOG_ERROR("{} Error setting cipher list", name);
        }
        context_ = ctx;
        contextPair_ = std::move(pair);
        contextMode_ = mode;
    } catch (const std::exception& e) {
        KLOG_ERROR("{} Exception: {}", name, e.what());
    }
    return ctx;
}

void ServerImpl::onTcpPreInit(const ConnectionHandle& handle) {
    websocketpp::lib::error_code ec;
    WsServer::connection_ptr con = endpoint_->server.get_con_from_hdl(handle, ec);
    if (ec || !con) {
        return;
    }
    boost::system::error_code bec;
    con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), bec);
}

void ServerImpl::pause(int milliseconds) {
    std::unique_lock<std::mutex> lock(runMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                   [this] { return stop_.load() || wakeRequested_; });
    wakeRequested_ = false;
}

void ServerImpl::ioThread() {
    kvl::LogScopeGuard scope("wss");
    auto& io = endpoint_->server.get_io_service();
    while (!stop_) {
        {
            std::lock_guard<std::mutex> lock(runMutex_);
            if (stop_) {
                break;
            }
            io.restart();
        }
        try {
            kvl::runWatching(io);
        } catch (const std::exception& e) {
            KLOG_ERROR("context thread throwed exception: {}", e.what());
            pause(50);
            continue;
        }
        pause(500);
    }
}

}  // namespace wss
