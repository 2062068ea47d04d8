// The only translation unit that instantiates the WebSocket library's TLS client.

#include "communication/wss/ClientImpl.h"

#include <exception>
#include <iostream>
#include <utility>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "communication/io/RunWatching.h"
#include "communication/wss/FrameCodec.h"
#include "communication/wss/ReadFlow.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace wss {
namespace {

// The library's stock TLS client settings, as a type of its own so that the word-wise payload
// steps replace the library's byte loops, and reads can be paused safely, for this client only.
struct ClientConfig : websocketpp::config::asio_tls_client {
    using type = ClientConfig;
    using connection_base = flow::ReadState;
};

}  // namespace
}  // namespace wss

KVL_WSS_FAST_FRAMES(wss::ClientConfig)
KVL_WSS_GUARDED_READS(wss::ClientConfig)

namespace wss {

namespace {

using WsClient = websocketpp::client<ClientConfig>;
using SslContext = boost::asio::ssl::context;

std::shared_ptr<X509> parseCertificate(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    return std::shared_ptr<X509>(cert, [](X509* c) { X509_free(c); });
}

}  // namespace

struct ClientImpl::Endpoint {
    kvl::LoggerStringBuf logBuffer{"wssClient"};
    // Run by the thread of start alone. Told so, it queues what a handler posts (every send from
    // the message callback) for the same thread without waking it through its reactor.
    boost::asio::io_context io{1};
    WsClient client;
    ClientConfig::rng_type rng;  // the masking keys of the frames send prepares; under mutex_
};

namespace {

// What keeps a connection whose reads are paused, and the run of its I/O context, alive.
struct Paused {
    WsClient::connection_ptr connection;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
};

}  // namespace

void ClientImpl::Output::release(std::size_t size) {
    const std::size_t before = queued.fetch_sub(size);
    if (drained && before >= drainMark && before - size < drainMark) {
        drained();
    }
}

ClientImpl::ClientImpl(Client::OpenCallback open, Client::MessageCallback message,
                       std::string credentialsFolder)
    : endpoint_(std::make_unique<Endpoint>()),
      open_(std::move(open)),
      message_(std::move(message)),
      credentialsFolder_(std::move(credentialsFolder)) {
    WsClient& client = endpoint_->client;
    client.get_alog().set_ostream(&endpoint_->logBuffer.stream);
    client.get_elog().set_ostream(&endpoint_->logBuffer.stream);
    kvl::LogScopeGuard scope("wss");

    int level = kvl::Logger::instance().level();
    if (level <= kvl::severityLevel::trace) {
        // Every channel but the payloads: the texts themselves reach the log only redacted.
        client.set_access_channels(websocketpp::log::alevel::all);
        client.clear_access_channels(websocketpp::log::alevel::frame_payload |
                                     websocketpp::log::alevel::message_payload);
        client.set_error_channels(websocketpp::log::elevel::all);
    } else if (level == kvl::severityLevel::debug) {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.set_error_channels(websocketpp::log::elevel::info);
    } else {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
    }
    client.init_asio(&endpoint_->io);

    using websocketpp::connection_hdl;
    client.set_socket_init_handler(
        [this](connection_hdl, boost::asio::ssl::stream<boost::asio::ip::tcp::socket>&) {
            onSocketInit();
        });
    client.set_tls_init_handler([this](connection_hdl) { return onTlsInit(); });
    client.set_message_handler([this](connection_hdl, WsClient::message_ptr msg) {
        onMessage(std::move(msg->get_raw_payload()));
    });
    client.set_open_handler([this](connection_hdl hdl) { onOpen(hdl); });
    client.set_close_handler([this](connection_hdl) { onClose(); });
    client.set_fail_handler([this](connection_hdl hdl) { onFail(hdl); });
    // Without TCP_NODELAY the TLS handshake on loopback waits for delayed acknowledgements.
    client.set_tcp_pre_init_handler([this](connection_hdl hdl) { onTcpPreInit(hdl); });
    KLOG_DEBUG("({}) Done", "wss::ClientImpl::ClientImpl");
}

ClientImpl::~ClientImpl() {
    closing_ = true;
    endpoint_->client.get_alog().set_ostream(&std::cout);
    endpoint_->client.get_elog().set_ostream(&std::cout);
}

void ClientImpl::start(const std::string& uri, const Headers& headers) {
    const char* name = "wss::ClientImpl::start";
    if (closing_) {
        return;
    }
    KLOG_DEBUG("({}) uri: {}", name, uri);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handle_.expired()) {
            handle_.reset();
            KLOG_WARN("({}) Already has connection", name);
        }
    }
    WsClient& client = endpoint_->client;
    client.get_io_service().restart();
    try {
        websocketpp::lib::error_code ec;
        WsClient::connection_ptr con = client.get_connection(uri, ec);
        if (ec) {
            KLOG_ERROR("({}) error: {}", name, ec.message());
            return;
        }
        for (const auto& [header, value] : headers) {
            con->append_header(header, value);
        }
        if (closing_) {
            return;
        }
        KLOG_DEBUG("({}) connect, uri: {}", name, uri);
        client.connect(con);
    } catch (const std::exception& e) {
        KLOG_ERROR("({}) exception: {}", name, e.what());
    }
    if (!closing_) {
        try {
            kvl::runWatching(client.get_io_service());
        } catch (const std::exception& e) {
            KLOG_ERROR("({}) run exception: {}", name, e.what());
        }
    }
    KLOG_DEBUG("({}) disconnected, uri: {}", name, uri);
}

bool ClientImpl::send(const std::string& text) {
    const char* name = "wss::ClientImpl::send";
    std::lock_guard<std::mutex> lock(mutex_);
    websocketpp::lib::error_code ec;
    WsClient::connection_ptr con = endpoint_->client.get_con_from_hdl(handle_, ec);
    if (ec || !con) {
        KLOG_ERROR("({}) has no connection", name);
        return false;
    }
    if (closing_) {
        return false;
    }
    const std::size_t limit = maxQueuedBytes_.load();
    const std::size_t before = output_->queued.load();
    if (before + text.size() > limit) {
        KLOG_WARN(
            "({}) peer does not read: {} bytes queued, {} more would pass the bound of {}, close "
            "1008",
            name, before, text.size(), limit);
        con->close(websocketpp::close::status::policy_violation, "output queue full", ec);
        if (ec) {
            KLOG_DEBUG("({}) close error: {}", name, ec.message());
        }
        return false;
    }
    if (!frames::isValidUtf8(text)) {
        KLOG_ERROR("({}) error: text is not valid UTF-8, {} bytes not sent", name, text.size());
        return false;
    }
    // The count falls when the library lets go of the frame, once it is on the socket or the
    // connection ended.
    output_->queued.fetch_add(text.size());
    auto frame = frames::preparedTextFrame<ClientConfig::message_type>(
        text, true, endpoint_->rng(),
        [output = output_](std::size_t size) { output->release(size); });
    ec = con->send(frame);
    if (ec) {
        KLOG_ERROR("({}) error: {}", name, ec.message());
        return false;
    }
    return true;
}

void ClientImpl::setMaxQueuedBytes(std::size_t bytes) {
    maxQueuedBytes_ = bytes;
}

std::size_t ClientImpl::queuedBytes() const {
    return output_->queued.load();
}

void ClientImpl::setDrainCallback(std::size_t mark, std::function<void()> drained) {
    std::lock_guard<std::mutex> lock(mutex_);
    output_->drainMark = mark;
    output_->drained = std::move(drained);
}

void ClientImpl::setReading(bool reading) {
    std::shared_ptr<void> released;
    std::lock_guard<std::mutex> lock(mutex_);
    websocketpp::lib::error_code ec;
    WsClient::connection_ptr con = endpoint_->client.get_con_from_hdl(handle_, ec);
    if (ec || !con) {
        return;
    }
    if (reading) {
        ec = con->resume_reading();
        released = std::move(paused_);
    } else {
        // The library holds a connection only through its pending operations, and its run
        // returns once none is left: a connection that reads nothing and has nothing to write
        // is held here, and the run kept going, until it reads again or ends.
        auto work = boost::asio::make_work_guard(endpoint_->client.get_io_service());
        paused_ = std::make_shared<Paused>(Paused{con, std::move(work)});
        ec = con->pause_reading();
    }
    if (ec) {
        KLOG_DEBUG("({}) {}", "wss::ClientImpl::setReading", ec.message());
    }
}

void ClientImpl::close() {
    const char* name = "wss::ClientImpl::close";
    closing_ = true;
    KLOG_DEBUG("({})", name);
    std::shared_ptr<void> released;
    std::lock_guard<std::mutex> lock(mutex_);
    if (paused_) {
        // Read again: the server's answer to the closing frame must be read for the close to
        // complete. The queued resume holds the connection from now on.
        websocketpp::lib::error_code ec;
        if (WsClient::connection_ptr con = endpoint_->client.get_con_from_hdl(handle_, ec))
            con->resume_reading();
        released = std::move(paused_);
    }
    if (!handle_.expired()) {
        // Closed on the connection's own I/O thread: websocketpp reads the connection's state there
        // without its lock, so a close from another thread races with the frame being read.
        WsClient& client = endpoint_->client;
        client.get_io_service().post([&client, handle = handle_, name] {
            websocketpp::lib::error_code ec;
            client.close(handle, websocketpp::close::status::going_away, "", ec);
            if (ec)
                KLOG_DEBUG("({}) {}", name, ec.message());
        });
    }
    handle_.reset();
}

void ClientImpl::onSocketInit() {
    KLOG_DEBUG("({})", "wss::ClientImpl::onSocketInit");
}

std::shared_ptr<SslContext> ClientImpl::onTlsInit() {
    const char* name = "wss::ClientImpl::onTlsInit";
    KLOG_DEBUG("({})", name);
    auto ctx = std::make_shared<SslContext>(SslContext::tlsv12_client);
    try {
        ctx->set_options(SslContext::default_workarounds | SslContext::no_sslv2 |
                         SslContext::no_sslv3 | SslContext::no_tlsv1 | SslContext::no_tlsv1_1 |
                         SslContext::single_dh_use);
        setOneWayShutdown(ctx->native_handle());
        // Verification is switched on before anything can fail, so that a context that is only
        // partly set up refuses every server rather than accepting any.
        ctx->set_verify_mode(boost::asio::ssl::verify_peer);
        std::string pem = readAuthorityCertificate(credentialsFolder_);
        std::shared_ptr<X509> authority = parseCertificate(pem);
        if (!authority) {
            KLOG_ERROR("({}) no certificate to trust in {}", name, credentialsFolder_);
        }
        // The endpoint's own authority is the only trust anchor: the store holds nothing else, so
        // only a certificate that it signed verifies, and its name constraints bind that
        // certificate to loopback names.
        ctx->set_verify_callback([trusted = static_cast<bool>(authority)](
                                     bool preverified, boost::asio::ssl::verify_context&) {
            return trusted && preverified;
        });
        if (authority) {
            ctx->add_certificate_authority(boost::asio::buffer(pem));
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("({}) exception: {}", name, e.what());
    }
    return ctx;
}

void ClientImpl::onTcpPreInit(const ConnectionHandle& handle) {
    websocketpp::lib::error_code ec;
    WsClient::connection_ptr con = endpoint_->client.get_con_from_hdl(handle, ec);
    if (ec || !con) {
        return;
    }
    boost::system::error_code bec;
    con->get_raw_socket().set_option(boost::asio::ip::tcp::no_delay(true), bec);
}

void ClientImpl::onOpen(const ConnectionHandle& handle) {
    KLOG_DEBUG("({})", "wss::ClientImpl::onOpen");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handle_ = handle;
    }
    if (closing_) {
        close();
    } else if (open_) {
        open_();
    }
}

void ClientImpl::onMessage(std::string&& payload) {
    if (closing_) {
        close();
        return;
    }
    if (message_) {
        message_(payload);
    }
}

void ClientImpl::onClose() {
    KLOG_DEBUG("({})", "wss::ClientImpl::onClose");
    std::shared_ptr<void> released;
    std::lock_guard<std::mutex> lock(mutex_);
    handle_.reset();
    released = std::move(paused_);
}

void ClientImpl::onFail(const ConnectionHandle& handle) {
    websocketpp::lib::error_code ec;
    WsClient::connection_ptr con = endpoint_->client.get_con_from_hdl(handle, ec);
    if (!ec && con) {
        KLOG_WARN(
            "FAIL, state: {}, local close code: {}, reason: {}, remote close code: {}, reason: "
            "{}, error message: {}",
            static_cast<int>(con->get_state()), static_cast<unsigned>(con->get_local_close_code()),
            con->get_local_close_reason(), static_cast<unsigned>(con->get_remote_close_code()),
            con->get_remote_close_reason(), con->get_ec().message());
    } else {
        KLOG_WARN("FAIL");
    }
    std::shared_ptr<void> released;
    std::lock_guard<std::mutex> lock(mutex_);
    handle_.reset();
    released = std::move(paused_);
}

}  // namespace wss
