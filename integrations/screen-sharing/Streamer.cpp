#include "integrations/screen-sharing/Streamer.h"

#include <X11/Xlib.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "config/LiveConfig.h"
#include "ext/Clock.h"
#include "ext/linux/x11/X11Connection.h"
#include "integrations/screen-sharing/TavrinServer.h"
#include "integrations/screen-sharing/ext-vnc/Des.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"
#include "integrations/screen-sharing/ext-vnc/TightExtension.h"
#include "integrations/screen-sharing/ext-vnc/VncServer.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "integrations/screen-sharing/ext/ExtSocket.h"
#include "integrations/screen-sharing/utils/WinDesktopConfiguration.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/LogRedaction.h"

namespace ss {

namespace {

using json = nlohmann::json;

constexpr std::size_t kMarkerLength = 10;
constexpr std::size_t kPtrnWidth = 24;
constexpr std::size_t kChallengeLength = 16;
constexpr std::int32_t kReconnectAttempts = 30;
constexpr std::int64_t kTickMs = 50;
constexpr std::int64_t kDisplayCheckMs = 1000;
constexpr std::int64_t kFeedDelayMs = 1000;
constexpr std::int64_t kSlowIterationMs = 1000;
constexpr std::int64_t kSlowUpdateMs = 300;
constexpr std::int64_t kPendingConnectionWaitMs = 5000;
constexpr std::int64_t kShutdownFlushMs = 1000;

std::atomic<int> detachedThreads{0};

// Runs the body on a detached thread; on the calling thread when no thread can be started.
template <typename Body>
void runDetached(Body body) {
    ++detachedThreads;
    try {
        std::thread([body = std::move(body)]() mutable {
            {
                // Whatever the body holds is let go before the thread counts as ended.
                Body local = std::move(body);
                local();
            }
            --detachedThreads;
        }).detach();
    } catch (const std::system_error& e) {
        KLOG_ERROR("couldn't start a streamer thread: {}", e.what());
        body();
        --detachedThreads;
    }
}

// A counted reference to an RFB server.
class ServerRef {
  public:
    ServerRef() = default;
    explicit ServerRef(VncServer* adopted) : server_(adopted) {}
    ServerRef(const ServerRef& other) : server_(other.server_) {
        if (server_)
            server_->addRef();
    }
    ServerRef(ServerRef&& other) noexcept : server_(other.server_) { other.server_ = nullptr; }
    ServerRef& operator=(ServerRef other) noexcept {
        std::swap(server_, other.server_);
        return *this;
    }
    ~ServerRef() { reset(); }
    void reset() {
        if (server_)
            server_->release();
        server_ = nullptr;
    }
    VncServer* get() const { return server_; }
    VncServer* operator->() const { return server_; }
    explicit operator bool() const { return server_ != nullptr; }

  private:
    VncServer* server_ = nullptr;
};

bool sendAll(ExtSocket& socket, const void* data, std::size_t size) {
    return socket.write(data, size, kRelayHandshakeTimeoutMs) == 1;
}

bool receiveAll(ExtSocket& socket, void* data, std::size_t size) {
    return socket.read(data, size, kRelayHandshakeTimeoutMs) == 1;
}

// Decimal digits from the system's random source (rejection keeps them uniform).
bool randomDigits(char* out, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        std::uint8_t bytes[32];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (ssize_t i = 0; i < got && filled < count; ++i)
            if (bytes[i] < 250)
                out[filled++] = char('0' + bytes[i] % 10);
    }
    return true;
}

bool sameDisplays(const std::vector<kvl::SourceInfo>& a, const std::vector<kvl::SourceInfo>& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].x != b[i].x || a[i].y != b[i].y ||
            a[i].width != b[i].width || a[i].height != b[i].height)
            return false;
    return true;
}

// The X screen's size, for a desktop without a display list; 0 × 0 without an X server.
void screenSize(std::int32_t& width, std::int32_t& height) {
    width = height = 0;
    ext::x11::X11Connection connection;
    if (!connection.isOpen())
        return;
    Display* display = connection.display();
    width = DisplayWidth(display, DefaultScreen(display));
    height = DisplayHeight(display, DefaultScreen(display));
}

std::string dumpJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

int streamerDetachedThreads() {
    return detachedThreads.load();
}

RelayMarkers defaultRelayMarkers() {
    return RelayMarkers{"KVLRELAYRQ", "KVLRELAYOK"};
}

RelayMarkers relayMarkers() {
    RelayMarkers markers = defaultRelayMarkers();
    try {
        cfg::LiveConfig& config = cfg::liveConfig();
        const json request = config.get("relayRequestMarker", markers.request);
        const json reply = config.get("relayReplyMarker", markers.reply);
        if (request.is_string() && request.get<std::string>().size() == kMarkerLength)
            markers.request = request.get<std::string>();
        if (reply.is_string() && reply.get<std::string>().size() == kMarkerLength)
            markers.reply = reply.get<std::string>();
    } catch (const std::exception& e) {
        KLOG_WARN("relay markers taken from the defaults: {}", e.what());
    }
    return markers;
}

bool relayAuthenticate(ExtSocket& socket, const std::string& room, const std::string& ptrn,
                       const RelayMarkers& markers) {
    if (ptrn.size() > kMaxPtrnBytes)
        return false;
    std::string padded = ptrn;
    if (padded.size() < kPtrnWidth)
        padded.append(kPtrnWidth - padded.size(), 'X');
    const std::string request = markers.request + "_" + padded;
    if (!sendAll(socket, request.data(), request.size()))
        return false;
    KLOG_INFO("tavrin auth marker '{}' sent", markers.request + "_" + kvl::kRedacted);

    std::string reply(markers.reply.size(), '\0');
    if (!receiveAll(socket, reply.data(), reply.size()))
        return false;
    KLOG_INFO("tavrin auth reply '{}' received", reply);
    if (reply != markers.reply) {
        KLOG_ERROR("invalid tavrin auth reply");
        return false;
    }

    char challenge[kChallengeLength];
    if (!randomDigits(challenge, sizeof challenge)) {
        KLOG_ERROR("couldn't draw the challenge: {}", std::strerror(errno));
        return false;
    }
    if (!sendAll(socket, challenge, sizeof challenge))
        return false;
    std::uint8_t answer[16];
    if (!receiveAll(socket, answer, sizeof answer))
        return false;

    DesContext context;
    std::uint8_t firstKey[8];
    std::memcpy(firstKey, challenge, 8);
    desSetKey(context, firstKey, kDesDecrypt);
    std::uint8_t decrypted[16];
    desCryptBlock(context, answer, decrypted);
    desCryptBlock(context, answer + 8, decrypted + 8);

    std::uint8_t secondKey[8] = {};
    for (std::size_t i = 0; i < 8 && decrypted[i] != 0; ++i)
        secondKey[i] = decrypted[i];
    std::uint8_t block[16] = {};
    std::memcpy(block, room.data(), std::min<std::size_t>(room.size(), sizeof block));
    desSetKey(context, secondKey, kDesEncrypt);
    std::uint8_t encrypted[16];
    desCryptBlock(context, block, encrypted);
    desCryptBlock(context, block + 8, encrypted + 8);
    return sendAll(socket, encrypted, sizeof encrypted);
}

// ---- the shared state ----

struct Streamer::Core {
    Callback callback;
    std::atomic<bool> stop{false};
    std::atomic<bool> connecting{false};
    std::atomic<bool> destroyed{false};

    bool allowControlRequest = false;
    std::int32_t allowType = kNotAllowed;
    std::int32_t pendingDisplay = 0;
    bool pendingControl = false;
    std::string pendingApp;
    bool pendingProcessTool = false;
    std::int32_t display = 0;
    bool control = false;
    std::string app;
    std::int32_t status = kNone;
    bool started = false;
    std::int32_t reconnectLeft = 0;
    std::int64_t pongTimeoutBaseMs = 0;
    std::int64_t reconnectDelayMs = 0;
    kvl::TimePoint lastConnectAttempt = 0;
    const std::int64_t pingIntervalMs = 5000;
    kvl::TimePoint lastPing = 0;
    kvl::TimePoint lastPong = 0;
    std::uint16_t pingSequence = 0;
    std::string host;
    std::int32_t port = 0;
    std::string room;
    std::string ptrn;
    TightExtension* tight = nullptr;
    TavrinServer* link = nullptr;
    bool linkEnabled = true;
    std::int32_t width = 0;
    std::int32_t height = 0;
    const std::int64_t resizeGraceMs = 2000;
    kvl::TimePoint lastResize = 0;
    bool primed = false;
    ServerRef server;
    WinDesktopRef desktop;
    std::string desktopTarget;  // the text the desktop target was made for
    bool recreatingDesktop = false;
    kvl::TimePoint desktopFailed = 0;  // the last re-creation that gave no target
    bool reportedConnected = false;    // the callback's last status event was "connected"
    bool shutdownQueued = false;       // stop queued the shutdown frames for the relay
    int pendingSocket = -1;            // the socket of the running connection attempt
    std::thread thread;
    mutable std::recursive_mutex mutex;

    Core() : tight(tightExtensionCreate()), link(tavrinServerCreate()) {}
    ~Core() {
        server.reset();
        link->destroy(link);
        tight->destroy(tight);
    }

    void notify(const json& value) {
        Callback target;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            target = callback;
        }
        if (target)
            target(rpc::Message(value));
    }
    void notifyDisconnected(const std::string& reason) {
        notify({{"status", "disconnected"}, {"reason", reason}});
    }

    void connect(const std::shared_ptr<Core>& self, const std::optional<std::string>& peer,
                 const std::optional<std::string>& newRoom,
                 const std::optional<std::string>& newPtrn);
    void connectThread(const std::shared_ptr<Core>& self);
    void run(const std::shared_ptr<Core>& self);
    void recreateDesktop(WinDesktopRef old);
    void dropServer(const std::shared_ptr<Core>& self, ServerRef server);
    void start(const std::shared_ptr<Core>& self, const std::string& peer,
               const std::string& newRoom, const std::string& newPtrn);
    void stopSession(const std::string& reason);
    void setParameters(std::optional<std::int32_t> newDisplay,
                       std::optional<std::int32_t> newControl, std::optional<std::string> newApp,
                       bool forced);
    void handleServerCommand(const std::shared_ptr<Core>& self, const std::string& text);
    void showProcessTool();
    void onPong(std::uint16_t sequence);
    json buildConfig();
    void sendConfig();
    void sendConfigReply(const std::string& seqid);
    void sendPong(const std::string& seqid);
    void queueJson(const json& message) { link->sendJson(dumpJson(message)); }
};

void Streamer::Core::dropServer(const std::shared_ptr<Core>& self, ServerRef dropped) {
    if (!dropped)
        return;
    runDetached([self, dropped = std::move(dropped)]() mutable { dropped.reset(); });
}

void Streamer::Core::connect(const std::shared_ptr<Core>& self,
                             const std::optional<std::string>& peer,
                             const std::optional<std::string>& newRoom,
                             const std::optional<std::string>& newPtrn) {
    kvl::LogScopeGuard scope("streamer");
    if (connecting)
        return;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (connecting)
        return;
    std::string nextHost = host;
    std::int32_t nextPort = port;
    if (peer) {
        const std::size_t colon = peer->find(':');
        std::int32_t number = 0;
        bool numeric = colon != std::string::npos && colon + 1 < peer->size();
        if (numeric) {
            try {
                std::size_t used = 0;
                const std::string digits = peer->substr(colon + 1);
                number = std::stoi(digits, &used, 10);
                numeric = used == digits.size();
            } catch (const std::exception&) {
                numeric = false;
            }
        }
        if (!numeric) {
            KLOG_ERROR("invalid peer '{}'", *peer);
        } else if (colon > kMaxHostBytes) {
            KLOG_ERROR("relay host of {} bytes refused, at most {} are allowed", colon,
                       kMaxHostBytes);
            notifyDisconnected("error");
            return;
        } else {
            nextHost = peer->substr(0, colon);
            nextPort = number;
        }
    }
    if (newPtrn && newPtrn->size() > kMaxPtrnBytes) {
        KLOG_ERROR("ptrn of {} bytes refused, at most {} are allowed", newPtrn->size(),
                   kMaxPtrnBytes);
        notifyDisconnected("error");
        return;
    }
    host = nextHost;
    port = nextPort;
    if (newRoom)
        room = *newRoom;
    if (newPtrn)
        ptrn = *newPtrn;
    connecting = true;
    runDetached([self] { self->connectThread(self); });
}

void Streamer::Core::connectThread(const std::shared_ptr<Core>& self) {
    kvl::LogScopeGuard scope("streamer");
    std::string toHost, toRoom, toPtrn;
    std::int32_t toPort = 0, toWidth = 0, toHeight = 0;
    std::vector<VncExtension*> extensions;
    ServerRef old;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        toHost = host;
        toPort = port;
        toRoom = room;
        toPtrn = ptrn;
        toWidth = width;
        toHeight = height;
        extensions.push_back(tight);
        if (linkEnabled)
            extensions.push_back(link);
        old = std::move(server);
        server = ServerRef();
    }
    old.reset();

    KLOG_INFO("connecting to {}:{}", toHost, toPort);
    std::unique_ptr<ExtSocket> socket;
    if (toPort > 0 && toPort <= 0xFFFF && !destroyed)
        socket = extSocketConnect(toHost, std::uint16_t(toPort), kRelayHandshakeTimeoutMs);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        kvl::stampNow(lastConnectAttempt);
        if (socket && destroyed)
            socket.reset();
        if (socket)
            pendingSocket = socket->handle();
    }
    if (!socket) {
        KLOG_ERROR("couldn't create socket");
        connecting = false;
        return;
    }
    const bool authenticated = relayAuthenticate(*socket, toRoom, toPtrn, relayMarkers());
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        pendingSocket = -1;
    }
    if (!authenticated || destroyed) {
        if (!authenticated)
            KLOG_ERROR("auth failed");
        socket.reset();
        connecting = false;
        return;
    }
    ServerRef created(VncServer::create(std::move(socket), toWidth, toHeight, extensions.data(),
                                        extensions.size()));
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (created && !destroyed) {
            KLOG_DEBUG("server connected");
            kvl::stampNow(lastPong);
            kvl::stampNow(lastResize);
            server = created;
            if (desktop)
                server->setDesktop(desktop.get());
            reconnectLeft = kReconnectAttempts;
        }
    }
    // A server made after the streamer was destroyed ends here, on this thread.
    created.reset();
    connecting = false;
    (void)self;
}

void Streamer::Core::recreateDesktop(WinDesktopRef old) {
    kvl::LogScopeGuard scope("streamer");
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        recreatingDesktop = false;
        if (destroyed)
            return;
        KLOG_INFO("recreating desktop object");
        const std::string target =
            app.empty() ? "display:" + std::to_string(display) : "track:" + app;
        WinDesktop* created = nullptr;
        try {
            created = WinDesktop::create(target.c_str(), false);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't create desktop target '{}': {}", target, e.what());
        }
        if (!created) {
            KLOG_ERROR("couldn't create desktop target '{}'", target);
            kvl::stampNow(desktopFailed);
        }
        desktop = WinDesktopRef(created);
        desktopTarget = created ? target : "";
        if (desktop) {
            desktop->inputAllowed = control;
            if (server)
                server->setDesktop(desktop.get());
        }
    }
    old = WinDesktopRef();
}

void Streamer::Core::run(const std::shared_ptr<Core>& self) {
    kvl::LogScopeGuard scope("streamer");
    std::vector<kvl::SourceInfo> knownDisplays = kvl::desktopDisplays();
    kvl::TimePoint displayCheck = kvl::steadyNowNs();
    // A resize ends the session; the relay learns the new size once the next one has started on
    // the link. Sent at once, or as soon as the new server runs, the configuration could still go
    // out through the last output of the session being closed.
    bool configAfterResize = false;
    std::uint64_t resizedSession = 0;
    std::int64_t lastIterationMs = 0;
    enum Phase { kFirstLock, kTarget, kUpdate, kSecondLock, kResize, kFeed, kThirdLock, kSleep };
    std::int64_t phases[8] = {};
    kvl::TimePoint phaseStart = 0;
    const auto phaseEnd = [&](Phase phase) {
        phases[phase] = kvl::elapsedMs(phaseStart);
        kvl::stampNow(phaseStart);
    };

    while (!stop) {
        const kvl::TimePoint iterationStart = kvl::steadyNowNs();
        phaseStart = iterationStart;
        kvl::sleepUnlessStopped(kTickMs, stop);
        if (stop)
            break;
        if (lastIterationMs >= kSlowIterationMs) {
            KLOG_WARN("last iteration took {}ms", lastIterationMs);
            KLOG_INFO("first lock took {}ms", phases[kFirstLock]);
            KLOG_INFO("desktop target check took {}ms", phases[kTarget]);
            KLOG_INFO("desktop update took {}ms", phases[kUpdate]);
            KLOG_INFO("second lock took {}ms", phases[kSecondLock]);
            KLOG_INFO("desktop resize took {}ms", phases[kResize]);
            KLOG_INFO("framebuffer update took {}ms", phases[kFeed]);
            KLOG_INFO("third lock took {}ms", phases[kThirdLock]);
            KLOG_INFO("sleep took {}ms", phases[kSleep]);
        }
        std::fill(std::begin(phases), std::end(phases), 0);
        phaseEnd(kSleep);

        std::int32_t previous = kNone;
        ServerRef current;
        WinDesktopRef target;
        std::string iterationApp, iterationRoom, iterationPtrn, targetText;
        std::int32_t iterationDisplay = 0, fbWidth = 0, fbHeight = 0;
        kvl::TimePoint resizeStamp = 0, attemptStamp = 0;
        bool iterationPrimed = false, recreating = false;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            previous = status;
            current = server;
            target = desktop;
            targetText = desktopTarget;
            // A target that could not be made is tried again a second later, not every tick.
            recreating = recreatingDesktop ||
                         (desktopFailed != 0 && !kvl::hasElapsedMs(desktopFailed, 1000));
            iterationApp = app;
            iterationDisplay = display;
            fbWidth = width;
            fbHeight = height;
            resizeStamp = lastResize;
            attemptStamp = lastConnectAttempt;
            iterationPrimed = primed;
            iterationRoom = room;
            iterationPtrn = ptrn;
        }
        phaseEnd(kFirstLock);

        if (kvl::hasElapsedMs(displayCheck, kDisplayCheckMs)) {
            std::vector<kvl::SourceInfo> displays = kvl::desktopDisplays();
            if (!sameDisplays(displays, knownDisplays))
                sendConfig();
            knownDisplays = std::move(displays);
            kvl::stampNow(displayCheck);
        }

        std::int32_t next = current ? current->endState() : (previous == kError ? kError : kNone);
        if (next == kStreaming) {
            bool needed = !target;
            if (target) {
                if (target->targetLost()) {
                    iterationDisplay = 0;
                    iterationApp.clear();
                }
                const std::size_t colon = targetText.find(':');
                const std::string kind = targetText.substr(0, colon);
                const std::string number =
                    colon == std::string::npos ? "" : targetText.substr(colon + 1);
                needed = (kind == "display" && !iterationApp.empty()) ||
                         (kind == "track" && iterationApp.empty()) ||
                         (kind == "display" && number != std::to_string(iterationDisplay)) ||
                         (kind == "track" && number != iterationApp);
            }
            if (needed && !recreating) {
                if (current)
                    current->setDesktop(nullptr);
                {
                    std::lock_guard<std::recursive_mutex> lock(mutex);
                    app = iterationApp;
                    display = iterationDisplay;
                    recreatingDesktop = true;
                    runDetached([self, old = target] { self->recreateDesktop(old); });
                }
                target = WinDesktopRef();
                sendConfig();
            } else if (needed) {
                target = WinDesktopRef();
            }
            phaseEnd(kTarget);
            phaseEnd(kUpdate);

            if (target) {
                std::int32_t desktopWidth = 0, desktopHeight = 0;
                {
                    std::lock_guard<std::mutex> lock(target->mutex());
                    desktopWidth = target->appliedWidth();
                    desktopHeight = target->appliedHeight();
                }
                phaseEnd(kSecondLock);
                if (desktopWidth > 0 && desktopHeight > 0 &&
                    (desktopWidth != fbWidth || desktopHeight != fbHeight) &&
                    kvl::hasElapsedMs(resizeStamp, resizeGraceMs)) {
                    KLOG_INFO("size: {}x{}, desktop size: {}x{}", fbWidth, fbHeight, desktopWidth,
                              desktopHeight);
                    std::lock_guard<std::recursive_mutex> lock(mutex);
                    kvl::stampNow(lastResize);
                    width = fbWidth = desktopWidth;
                    height = fbHeight = desktopHeight;
                    configAfterResize = true;
                    resizedSession = link->sessionCount();
                    KLOG_INFO("closing server due to screen resize");
                    if (server.get() == current.get())
                        server = ServerRef();
                    dropServer(self, std::move(current));
                    current = ServerRef();
                    connect(self, std::nullopt, std::nullopt, std::nullopt);
                    next = kNone;
                }
                phaseEnd(kResize);
            }

            if (target && current) {
                if (Region* capture = current->takeCaptureRegion()) {
                    std::lock_guard<std::mutex> lock(target->mutex());
                    pixman_region_union(target->changedRegion(), target->changedRegion(), capture);
                    regionFree(capture);
                }
                if (kvl::hasElapsedMs(attemptStamp, kFeedDelayMs)) {
                    const VncRect whole{0, 0, fbWidth, fbHeight};
                    Region* damage = nullptr;
                    if (iterationPrimed) {
                        damage = target->grabupdates();
                        regionIntersectRect(damage, whole);
                    } else {
                        damage = regionFromRect(whole);
                        iterationPrimed = true;
                    }
                    if (damage && !regionIsEmpty(damage)) {
                        const kvl::TimePoint updateStart = kvl::steadyNowNs();
                        current->updateFramebuffer(fbWidth, fbHeight, damage);
                        const std::int64_t took = kvl::elapsedMs(updateStart);
                        if (took >= kSlowUpdateMs)
                            KLOG_WARN("server screenupdate took {} ms", took);
                    }
                    if (damage)
                        regionFree(damage);
                }
                phaseEnd(kFeed);
            }
        }

        if (configAfterResize && next == kStreaming && link->sessionCount() != resizedSession) {
            configAfterResize = false;
            sendConfig();
        }
        if (previous != kStreaming && next == kStreaming) {
            notify({{"status", "connected"}, {"ptrn", iterationPtrn}, {"room", iterationRoom}});
            std::lock_guard<std::recursive_mutex> lock(mutex);
            kvl::stampNow(lastPing);
            reportedConnected = true;
        } else if (previous == kStreaming && next != kStreaming) {
            const char* reason = next == kConnectionGone ? "connection gone"
                                 : next == kError        ? "error"
                                                         : "none";
            notifyDisconnected(reason);
            std::lock_guard<std::recursive_mutex> lock(mutex);
            reportedConnected = false;
            if (next != kError)
                reconnectLeft = 0;
        }

        std::uint16_t sequence = 0;
        while (link->takePong(sequence))
            onPong(sequence);
        std::string text;
        while (link->takeJson(text))
            handleServerCommand(self, text);

        std::unique_lock<std::recursive_mutex> lock(mutex);
        phaseEnd(kThirdLock);
        if (linkEnabled && next == kStreaming) {
            const std::int64_t sincePong = kvl::elapsedMs(lastPong);
            if (sincePong >= pongTimeoutBaseMs * 3 / 2) {
                KLOG_ERROR("{}ms without PONG replies from client", sincePong);
                if (server.get() == current.get())
                    server = ServerRef();
                dropServer(self, std::move(current));
                current = ServerRef();
                next = kError;
            } else if (kvl::hasElapsedMs(lastPing, pingIntervalMs)) {
                ++pingSequence;
                link->sendPing(pingSequence);
                kvl::stampNow(lastPing);
            }
        }
        if (next == kError && !connecting && reconnectLeft > 0 &&
            kvl::hasElapsedMs(lastConnectAttempt, reconnectDelayMs)) {
            KLOG_INFO("reconnecting due to error, {} attempts left", reconnectLeft);
            connect(self, std::nullopt, std::nullopt, std::nullopt);
            --reconnectLeft;
        }
        if (next != kStreaming && !connecting && started && reconnectLeft == 0) {
            if (reportedConnected) {
                // The web application still believes the session runs.
                reportedConnected = false;
                lock.unlock();
                notifyDisconnected("error");
                lock.lock();
            }
            stop = true;
        }
        status = next;
        primed = primed || iterationPrimed;
        lock.unlock();
        current.reset();
        target = WinDesktopRef();
        lastIterationMs = kvl::elapsedMs(iterationStart);
    }
    KLOG_DEBUG("exit loop");
}

void Streamer::Core::start(const std::shared_ptr<Core>& self, const std::string& peer,
                           const std::string& newRoom, const std::string& newPtrn) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    started = true;
    connect(self, peer, newRoom, newPtrn);
}

void Streamer::Core::stopSession(const std::string& reason) {
    kvl::LogScopeGuard scope("streamer");
    if (stop)
        return;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (stop)
        return;
    if (callback)
        callback(rpc::Message(json{{"status", "disconnected"}, {"reason", reason}}));
    reportedConnected = false;
    link->sendShutdownReason(0);
    shutdownQueued = true;
    queueJson({{"message", "E_SCREEN_SHARING"},
               {"id", "SHUTDOWN"},
               {"msgdata", {{"status", "disconnected"}, {"reason", reason}}}});
    stop = true;
}

void Streamer::Core::setParameters(std::optional<std::int32_t> newDisplay,
                                   std::optional<std::int32_t> newControl,
                                   std::optional<std::string> newApp, bool forced) {
    kvl::LogScopeGuard scope("streamer");
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const bool switchingOff = newControl && *newControl == 0 &&
                              (!newDisplay || *newDisplay == display) &&
                              (!newApp || *newApp == app);
    pendingDisplay = newDisplay.value_or(display);
    pendingControl = newControl ? *newControl > 0 : control;
    pendingApp = newApp.value_or(app);
    if (!forced && !switchingOff && allowType == kNotAllowed) {
        KLOG_INFO("put message on hold because user does not allow remote control");
        allowControlRequest = true;
        return;
    }
    bool changed = false;
    if (newDisplay && *newDisplay != display) {
        KLOG_INFO("setting 'display' parameter to '{}'", *newDisplay);
        display = *newDisplay;
        changed = true;
    }
    if (newControl && (*newControl > 0) != control) {
        control = *newControl > 0;
        KLOG_INFO("setting 'control' parameter to '{}'", control ? "true" : "false");
        if (desktop)
            desktop->inputAllowed = control;
        changed = true;
    }
    bool appChanged = false;
    if (newApp && *newApp != app) {
        KLOG_INFO("setting 'app' parameter to '{}'", *newApp);
        app = *newApp;
        appChanged = true;
    }
    if (changed || appChanged)
        sendConfig();
    // The web applications keep the display and the control in their settings; a change the
    // user made from the tray (forced) is marked as the user's.
    if (changed) {
        json report{{"type", "parameters"}, {"control", control}, {"display", display}};
        if (forced)
            report["user"] = true;
        notify(report);
    }
}

void Streamer::Core::handleServerCommand(const std::shared_ptr<Core>& self,
                                         const std::string& text) {
    kvl::LogScopeGuard scope("streamer");
    rpc::Result result;
    rpc::Message message(text, result);
    if (!result.ok())
        KLOG_ERROR("couldn't parse message JSON");
    const bool typed = message.getString("message") == "M_SCREEN_SHARING";
    json arguments;
    if (typed) {
        const json& value = message.value();
        const auto found = value.find("msgdata");
        if (found == value.end() || !found->is_object() || found->empty()) {
            KLOG_ERROR("invalid msgdata");
            return;
        }
        arguments = *found;
        arguments["seqid"] = message.getId();
    } else {
        arguments = message.value();
    }
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string command = rpc::Message::getCommand(arguments);
    if (command.empty()) {
        KLOG_ERROR("invalid command");
    } else if (command == "start") {
        const std::string toHost = rpc::Message::getString(arguments, "host");
        if (toHost != host && allowType != kNotAllowed) {
            // Consent was given for this relay's viewer, not for another one.
            KLOG_INFO("session moves to another relay: remote control needs consent again");
            allowType = kNotAllowed;
        }
        start(self, toHost + ":" + std::to_string(rpc::Message::getInt(arguments, "port")),
              rpc::Message::getString(arguments, "room"),
              rpc::Message::getString(arguments, "ptrn"));
    } else if (command == "restart") {
        connect(self, std::nullopt, std::nullopt, std::nullopt);
    } else if (command == "exit") {
        stopSession("none");
    } else if (command == "ping") {
        sendPong(rpc::Message::getString(arguments, "seqid"));
    } else if (command == "setparameters") {
        std::optional<std::int32_t> newDisplay, newControl;
        std::optional<std::string> newApp;
        if (arguments.contains("display"))
            newDisplay = rpc::Message::getInt(arguments, "display");
        if (arguments.contains("control"))
            newControl = rpc::Message::getBool(arguments, "control") ? 1 : 0;
        if (arguments.contains("app"))
            newApp = rpc::Message::getString(arguments, "app");
        setParameters(newDisplay, newControl, newApp, false);
    } else if (command == "getconfig") {
        if (typed)
            sendConfigReply(rpc::Message::getString(arguments, "seqid"));
    } else if (command == "showprocesstool") {
        showProcessTool();
    } else {
        KLOG_ERROR("unrecognized command '{}'", command);
    }
}

void Streamer::Core::showProcessTool() {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (allowType != kNotAllowed) {
        KLOG_INFO("launching system process tool");
        return;
    }
    KLOG_INFO("put message on hold because user does not allow remote control");
    allowControlRequest = true;
    pendingProcessTool = true;
}

void Streamer::Core::onPong(std::uint16_t sequence) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (sequence != pingSequence)
        KLOG_WARN("seqid {:#x} does not match last sent PING request ({:#x})", sequence,
                  pingSequence);
    kvl::stampNow(lastPong);
}

json Streamer::Core::buildConfig() {
    json displays = json::array();
    for (const kvl::SourceInfo& info : kvl::desktopDisplays())
        displays.push_back({{"id", info.id},
                            {"x", info.x},
                            {"y", info.y},
                            {"width", info.width},
                            {"height", info.height},
                            {"name", std::string(info.name)},
                            {"primary", info.primary != 0}});
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return {{"type", "config"}, {"control", control}, {"display", display}, {"displays", displays}};
}

void Streamer::Core::sendConfig() {
    queueJson(
        {{"message", "E_SCREEN_SHARING"}, {"id", rpc::newUuidText()}, {"msgdata", buildConfig()}});
}

void Streamer::Core::sendConfigReply(const std::string& seqid) {
    queueJson({{"message", "R_SCREEN_SHARING"}, {"id", seqid}, {"msgdata", buildConfig()}});
}

void Streamer::Core::sendPong(const std::string& seqid) {
    queueJson({{"message", "R_SCREEN_SHARING"}, {"id", seqid}, {"msgdata", {{"command", "pong"}}}});
}

// ---- the streamer ----

Streamer::Streamer(Callback callback) : Streamer(std::move(callback), Timing()) {}

Streamer::Streamer(Callback callback, const Timing& timing) : core_(std::make_shared<Core>()) {
    kvl::LogScopeGuard scope("streamer");
    core_->callback = std::move(callback);
    core_->pongTimeoutBaseMs = timing.pongTimeoutBaseMs;
    core_->reconnectDelayMs = timing.reconnectDelayMs;
    const std::vector<kvl::SourceInfo> displays = kvl::desktopDisplays();
    if (!displays.empty()) {
        core_->width = displays.front().width;
        core_->height = displays.front().height;
    } else {
        screenSize(core_->width, core_->height);
    }
    try {
        std::shared_ptr<Core> core = core_;
        core_->thread = std::thread([core] { core->run(core); });
    } catch (const std::system_error&) {
        KLOG_ERROR("couldn't create streamer iteration thread");
    }
}

Streamer::~Streamer() {
    kvl::LogScopeGuard scope("streamer");
    {
        // A session stopped just before still tells the relay why: the shutdown frames leave
        // before the server goes.
        const kvl::TimePoint waitStart = kvl::steadyNowNs();
        while (!kvl::hasElapsedMs(waitStart, kShutdownFlushMs)) {
            {
                std::lock_guard<std::recursive_mutex> lock(core_->mutex);
                if (!core_->shutdownQueued || !core_->server)
                    break;
                std::lock_guard<std::mutex> linkLock(core_->link->linkMutex);
                if (core_->link->outgoingShutdown.empty() && core_->link->outgoingJson.empty())
                    break;
            }
            kvl::sleepMs(10);
        }
    }
    core_->destroyed = true;
    core_->stop = true;
    {
        // A handshake in progress ends at once instead of at its time-out.
        std::lock_guard<std::recursive_mutex> lock(core_->mutex);
        if (core_->pendingSocket >= 0)
            ::shutdown(core_->pendingSocket, SHUT_RDWR);
    }
    KLOG_DEBUG("join streamer iteration thread");
    if (core_->thread.joinable()) {
        try {
            core_->thread.join();
        } catch (const std::system_error&) {
            KLOG_ERROR("couldn't join streamer iteration thread");
        }
    }
    KLOG_DEBUG("waiting for all connections to resolve");
    const kvl::TimePoint waitStart = kvl::steadyNowNs();
    while (core_->connecting && !kvl::hasElapsedMs(waitStart, kPendingConnectionWaitMs))
        kvl::sleepMs(50);
    if (core_->connecting)
        KLOG_WARN("streamer's pending connection couldn't complete in {}ms",
                  kvl::elapsedMs(waitStart));
    ServerRef server;
    WinDesktopRef desktop;
    {
        std::lock_guard<std::recursive_mutex> lock(core_->mutex);
        core_->callback = nullptr;
        server = std::move(core_->server);
        core_->server = ServerRef();
        desktop = core_->desktop;
        core_->desktop = WinDesktopRef();
    }
    server.reset();
    desktop = WinDesktopRef();
}

void Streamer::start(const std::string& peer, const std::string& room, const std::string& ptrn) {
    core_->start(core_, peer, room, ptrn);
}

void Streamer::stop(const std::string& reason) {
    core_->stopSession(reason);
}

void Streamer::setParameters(std::optional<std::int32_t> display,
                             std::optional<std::int32_t> control, std::optional<std::string> app,
                             bool forced) {
    core_->setParameters(display, control, std::move(app), forced);
}

void Streamer::sendConfig() {
    core_->sendConfig();
}

void Streamer::handleServerCommand(const std::string& text) {
    core_->handleServerCommand(core_, text);
}

std::recursive_mutex& Streamer::mutex() {
    return core_->mutex;
}

bool Streamer::takeAllowControlRequest() {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    const bool requested = core_->allowControlRequest;
    core_->allowControlRequest = false;
    return requested;
}

std::int32_t Streamer::allowType() const {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return core_->allowType;
}

void Streamer::setAllowType(std::int32_t type) {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    core_->allowType = type;
}

Streamer::Pending Streamer::pending() const {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return Pending{core_->pendingDisplay, core_->pendingControl, core_->pendingApp,
                   core_->pendingProcessTool};
}

bool Streamer::takePendingProcessTool() {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    const bool held = core_->pendingProcessTool;
    core_->pendingProcessTool = false;
    return held;
}

bool Streamer::control() const {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return core_->control;
}

std::int32_t Streamer::display() const {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return core_->display;
}

std::string Streamer::app() const {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return core_->app;
}

std::int32_t Streamer::status() const {
    std::lock_guard<std::recursive_mutex> lock(core_->mutex);
    return core_->status;
}

bool Streamer::stopped() const {
    return core_->stop.load();
}

}  // namespace ss
