#include "outlook_sync/app/WebsocketSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "common/exceptionHandler/CrashHandler.h"
#include "communication/wss/TlsMaterial.h"
#include "ext/file/FileContent.h"
#include "ext/shell/KnownFolder.h"
#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/app/SyncLog.h"
#include "utils/LogRedaction.h"

namespace kvl {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectTimeout = 10s;
constexpr auto kAuthorizationTimeout = 10s;
constexpr auto kWebSocketHandshakeTimeout = 30s;
constexpr std::chrono::milliseconds kFirstPause = 1s;
constexpr std::chrono::milliseconds kLongestPause = 30s;

std::string portFilePath() {
    const std::string base = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
    if (base.empty())
        throw std::runtime_error("the user's configuration folder is not known");
    return base + "/Tavrin/Korvel/kvlcfg.txt";
}

// The TLS settings of every attempt; the trust store holds nothing but Korvel's own authority,
// read afresh for each attempt so that a renewed authority is trusted from the next one on.
std::unique_ptr<ssl::context> makeTlsContext() {
    auto context = std::make_unique<ssl::context>(ssl::context::tlsv12_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3 |
                                    SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    // Verification is on before anything can fail: a context without its anchor trusts nobody.
    context->set_verify_mode(ssl::verify_peer);
    const std::string folder = wss::defaultCredentialsFolder();
    const std::string pem = wss::readAuthorityCertificate(folder);
    if (pem.empty()) {
        SYNC_ERROR("No local certificate to trust in {}", folder);
        return context;
    }
    boost::system::error_code error;
    context->add_certificate_authority(net::buffer(pem), error);
    if (error)
        SYNC_ERROR("Couldn't load the local certificate of {}: {}", folder, error.message());
    return context;
}

}  // namespace

struct WebsocketSession::Connection {
    Connection(const std::string& host, const MessageCallback& callback)
        : host(host), callback(callback) {}

    const std::string& host;
    const MessageCallback& callback;

    net::io_context io;
    tcp::resolver resolver{io};
    net::steady_timer authorizationTimer{io};
    std::unique_ptr<ssl::context> tls;
    std::unique_ptr<Stream> stream;
    beast::flat_buffer buffer;

    std::int32_t port = 0;
    std::string hostAndPort;
    bool writing = false;
    bool authorized = false;
    bool closing = false;
    bool wasAuthorized = false;  // this attempt
    std::shared_ptr<const std::string> authorizationRequest;

    // The messages not yet written, shared with send's callers; the front one is being written
    // while frontInFlight is set.
    std::mutex queueMutex;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool frontInFlight = false;

    void startAttempt();
    void endAttempt();
    void onResolve(const boost::system::error_code& error,
                   const tcp::resolver::results_type& found);
    void onConnect(const boost::system::error_code& error, const tcp::endpoint& endpoint);
    void onSslHandshake(const boost::system::error_code& error);
    void onHandshake(const boost::system::error_code& error);
    void onAuthorizationWrite(const boost::system::error_code& error, std::size_t bytes);
    void onAuthorizationTimer(const boost::system::error_code& error);
    void onAuthorizationRead(const boost::system::error_code& error, std::size_t bytes);
    void startRead();
    void onMessageRead(const boost::system::error_code& error, std::size_t bytes);
    void enqueue(std::string message);
    void startWrite();
    void onMessageWrite(const boost::system::error_code& error, std::size_t bytes);
    void close();
    void onClose(const boost::system::error_code& error);
    std::string takeBuffer();

    // The completion of every read and every write: one handler type, so that the stream's
    // read and write operations (large templates over the TLS stream) are made once each.
    struct Completion {
        Connection* connection;
        void (Connection::*step)(const boost::system::error_code&, std::size_t);
        void operator()(const boost::system::error_code& error, std::size_t bytes) const {
            (connection->*step)(error, bytes);
        }
    };
};

void WebsocketSession::Connection::startAttempt() {
    port = readPortConfig();
    stream.reset();
    tls = makeTlsContext();
    stream = std::make_unique<Stream>(net::make_strand(io), *tls);
    stream->read_message_max(kMaxMessageBytes);
    buffer.consume(buffer.size());
    writing = authorized = closing = wasAuthorized = false;
    resolver.async_resolve(
        host, std::to_string(port),
        [this](const boost::system::error_code& error, const tcp::resolver::results_type& found) {
            onResolve(error, found);
        });
}

void WebsocketSession::Connection::endAttempt() {
    authorized = false;
    writing = false;
    if (stream) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*stream).socket().close(ignored);
    }
}

void WebsocketSession::Connection::onResolve(const boost::system::error_code& error,
                                             const tcp::resolver::results_type& found) {
    if (error) {
        SYNC_ERROR("Failed to resolve {}: {}", host, error.message());
        return close();
    }
    SYNC_INFO("Connecting to {}:{}", host, port);
    beast::get_lowest_layer(*stream).expires_after(kConnectTimeout);
    beast::get_lowest_layer(*stream).async_connect(
        found, [this](const boost::system::error_code& connectError,
                      const tcp::endpoint& endpoint) { onConnect(connectError, endpoint); });
}

void WebsocketSession::Connection::onConnect(const boost::system::error_code& error,
                                             const tcp::endpoint& endpoint) {
    if (error) {
        SYNC_ERROR("Failed to connect: {}", error.message());
        return close();
    }
    beast::get_lowest_layer(*stream).expires_after(kConnectTimeout);
    if (!SSL_set_tlsext_host_name(stream->next_layer().native_handle(), host.c_str())) {
        const boost::system::error_code sniError(static_cast<int>(::ERR_get_error()),
                                                 net::error::get_ssl_category());
        SYNC_ERROR("Failed to connect: {}", sniError.message());
        return close();
    }
    // The certificate must chain to the anchor and be made for the host.
    stream->next_layer().set_verify_callback(ssl::host_name_verification(host));
    clearCrashingMarker();
    hostAndPort = host + ":" + std::to_string(endpoint.port());
    SYNC_INFO("Ssl handshaking {}", hostAndPort);
    stream->next_layer().async_handshake(ssl::stream_base::client,
                                         [this](const boost::system::error_code& handshakeError) {
                                             onSslHandshake(handshakeError);
                                         });
}

void WebsocketSession::Connection::onSslHandshake(const boost::system::error_code& error) {
    if (error) {
        SYNC_ERROR("Failed to ssl handshake: {}", error.message());
        return close();
    }
    beast::get_lowest_layer(*stream).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kWebSocketHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream->set_option(timeouts);
    stream->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(http::field::origin, "wss://outlook");
        request.set(http::field::user_agent, "kvl::outlook_sync::websocket_client");
    }));
    SYNC_INFO("Handshaking {}", hostAndPort);
    stream->async_handshake(hostAndPort, "/", [this](const boost::system::error_code& wsError) {
        onHandshake(wsError);
    });
}

void WebsocketSession::Connection::onHandshake(const boost::system::error_code& error) {
    if (error) {
        SYNC_ERROR("Failed to handshake: {}", error.message());
        return close();
    }
    const json request = {
        {"id", "123"},
        {"message", "M_KORVEL"},
        {"msgdata", {{"command", "authorize"}, {"msgdata", {{"app", "int_outlook_sync"}}}}}};
    authorizationRequest = std::make_shared<const std::string>(jsonToText(request));
    SYNC_INFO("Sending authorization request");
    stream->text(true);
    writing = true;
    stream->async_write(net::buffer(*authorizationRequest),
                        Completion{this, &Connection::onAuthorizationWrite});
}

void WebsocketSession::Connection::onAuthorizationWrite(const boost::system::error_code& error,
                                                        std::size_t /*bytes*/) {
    writing = false;
    authorizationRequest.reset();
    if (error) {
        SYNC_ERROR("Failed to request authorization: {}", error.message());
        return close();
    }
    authorizationTimer.expires_after(kAuthorizationTimeout);
    authorizationTimer.async_wait(
        [this](const boost::system::error_code& timerError) { onAuthorizationTimer(timerError); });
    SYNC_INFO("Awaiting authorization response");
    stream->async_read(buffer, Completion{this, &Connection::onAuthorizationRead});
}

void WebsocketSession::Connection::onAuthorizationTimer(const boost::system::error_code& error) {
    // Cancelled: the response came in time, or the attempt ended before.
    if (error || authorized)
        return;
    close();
}

void WebsocketSession::Connection::onAuthorizationRead(const boost::system::error_code& error,
                                                       std::size_t bytes) {
    if (error) {
        SYNC_ERROR("Failed to receive authorization response: {}", error.message());
        return close();
    }
    authorizationTimer.cancel();
    const std::string text = takeBuffer();
    SYNC_INFO("Parsing authorization response ({} bytes)", bytes);
    SYNC_TRACE("Parsing authorization response: {}", text);
    json response;
    try {
        response = json::parse(text);
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't parse authorization response: {}", e.what());
        return close();
    }
    std::string status;
    try {
        status = response.at("msgdata").at("status").get<std::string>();
    } catch (const std::exception& e) {
        SYNC_ERROR("Invalid authorization response: {}", e.what());
    }
    if (status != "authorized") {
        SYNC_ERROR("Authorization request has been declined");
        return close();
    }
    authorized = wasAuthorized = true;
    startRead();
    startWrite();
}

void WebsocketSession::Connection::startRead() {
    stream->async_read(buffer, Completion{this, &Connection::onMessageRead});
}

void WebsocketSession::Connection::onMessageRead(const boost::system::error_code& error,
                                                 std::size_t bytes) {
    if (error) {
        SYNC_ERROR("Failed to receive message: {}", error.message());
        return close();
    }
    SYNC_INFO("Received message ({} bytes)", bytes);
    std::string text = takeBuffer();
    SYNC_DEBUG("Message: {}", redactedMessageText(text));
    if (callback)
        callback(std::move(text));
    startRead();
}

void WebsocketSession::Connection::enqueue(std::string message) {
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        queue.push_back(std::make_shared<const std::string>(std::move(message)));
        // The message being written stays at the front until its write completes.
        const std::size_t keep = frontInFlight ? 1 : 0;
        while (queue.size() > kMaxQueued && queue.size() > keep) {
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(keep));
            ++dropped;
        }
    }
    if (dropped)
        SYNC_WARN("Outgoing queue is full, dropped {} oldest message(s)", dropped);
}

void WebsocketSession::Connection::startWrite() {
    if (writing || !authorized || closing)
        return;
    std::shared_ptr<const std::string> next;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (queue.empty())
            return;
        next = queue.front();
        frontInFlight = true;
    }
    writing = true;
    stream->text(true);
    // The message stays at the queue's front, and so alive, until its write completes.
    stream->async_write(net::buffer(*next), Completion{this, &Connection::onMessageWrite});
}

void WebsocketSession::Connection::onMessageWrite(const boost::system::error_code& error,
                                                  std::size_t bytes) {
    writing = false;
    std::shared_ptr<const std::string> written;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (frontInFlight && !queue.empty()) {
            written = queue.front();
            queue.pop_front();
        }
        frontInFlight = false;
    }
    if (error) {
        SYNC_ERROR("Failed to send message: {}", error.message());
        return close();
    }
    SYNC_INFO("Sent message ({} bytes)", bytes);
    if (written)
        SYNC_DEBUG("Message: {}", redactedMessageText(*written));
    startWrite();
}

void WebsocketSession::Connection::close() {
    authorized = false;
    if (closing)
        return;
    closing = true;
    authorizationTimer.cancel();
    stream->async_close(websocket::close_code::normal,
                        [this](const boost::system::error_code& error) { onClose(error); });
}

void WebsocketSession::Connection::onClose(const boost::system::error_code& error) {
    if (error)
        SYNC_ERROR("Failed to close: {}", error.message());
    // Whatever is still pending on the connection ends with the socket.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
}

std::string WebsocketSession::Connection::takeBuffer() {
    std::string text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    return text;
}

WebsocketSession::WebsocketSession(MessageCallback callback)
    : callback(std::move(callback)),
      connection(std::make_unique<Connection>(host, this->callback)) {
    ioThread = std::thread([this] { run(); });
}

WebsocketSession::~WebsocketSession() {
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        running = false;
        connection->io.stop();
    }
    stopSignal.notify_all();
    if (ioThread.joinable())
        ioThread.join();
    connection.reset();
}

void WebsocketSession::send(std::string message) {
    connection->enqueue(std::move(message));
    net::post(connection->io, [this] { connection->startWrite(); });
}

void WebsocketSession::run() {
    try {
        std::chrono::milliseconds delay = kFirstPause;
        while (true) {
            {
                std::lock_guard<std::mutex> lock(stopMutex);
                if (!running)
                    return;
                connection->io.restart();
            }
            connection->startAttempt();
            connection->io.run();
            connection->endAttempt();
            if (connection->wasAuthorized)
                delay = kFirstPause;
            if (!pause(delay))
                return;
            if (!connection->wasAuthorized)
                delay = std::min(delay * 2, kLongestPause);
        }
    } catch (const std::exception& e) {
        SYNC_ERROR("Io thread exited due to exception: {}", e.what());
    }
}

bool WebsocketSession::pause(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(stopMutex);
    return !stopSignal.wait_for(lock, delay, [this] { return !running.load(); });
}

std::int32_t WebsocketSession::portFromConfigText(const std::string& text) {
    constexpr std::int32_t kDefaultPort = 8888;
    const std::string marker = "oiwss:";
    const auto at = text.find(marker);
    if (at == std::string::npos)
        return kDefaultPort;
    const auto from = at + marker.size();
    const auto to = text.find(';', from);
    const std::string value = text.substr(from, to == std::string::npos ? to : to - from);
    errno = 0;
    const long long number = std::strtoll(value.c_str(), nullptr, 10);
    return static_cast<std::int32_t>(
        std::clamp<long long>(number, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max()));
}

std::int32_t WebsocketSession::readPortConfig() {
    try {
        const std::optional<std::string> text = ext::read_file(portFilePath());
        if (!text)
            return 8888;
        return portFromConfigText(*text);
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't read port config: {}", e.what());
        return 8888;
    }
}

}  // namespace kvl
