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
#include "ext/display/DesktopSession.h"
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
// How long a stopped session's server has to write the shutdown frames before it is dropped: its
// writes wait at most 3 s each for the relay to take bytes.
constexpr std::int64_t kShutdownFlushMs = 5000;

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

// How long each phase of one streamer iteration took; logged after an iteration that was slow.
class IterationPhases {
  public:
    enum Phase { kFirstLock, kTarget, kUpdate, kSecondLock, kResize, kFeed, kThirdLock, kSleep };

    void begin(kvl::TimePoint start) { start_ = start; }
    // The phase took the time since the previous one ended (since begin for the first).
    void end(Phase phase) {
        took_[phase] = kvl::elapsedMs(start_);
        kvl::stampNow(start_);
    }
    // Logs the phases of the last iteration when it took a second or more; clears them.
    void reportAndClear(std::int64_t lastIterationMs) {
        if (lastIterationMs >= kSlowIterationMs) {
            KLOG_WARN("last iteration took {}ms", lastIterationMs);
            KLOG_INFO("first lock took {}ms", took_[kFirstLock]);
            KLOG_INFO("desktop target check took {}ms", took_[kTarget]);
            KLOG_INFO("desktop update took {}ms", took_[kUpdate]);
            KLOG_INFO("second lock took {}ms", took_[kSecondLock]);
            KLOG_INFO("desktop resize took {}ms", took_[kResize]);
            KLOG_INFO("framebuffer update took {}ms", took_[kFeed]);
            KLOG_INFO("third lock took {}ms", took_[kThirdLock]);
            KLOG_INFO("sleep took {}ms", took_[kSleep]);
        }
        std::fill(std::begin(took_), std::end(took_), 0);
    }

  private:
    std::int64_t took_[8] = {};
    kvl::TimePoint start_ = 0;
};

// What the streamer thread carries from one iteration to the next.
struct LoopState {
    std::vector<kvl::SourceInfo> knownDisplays;
    kvl::TimePoint displayCheck = 0;
    // A resize ends the session; the relay learns the new size once the next one has started on
    // the link. Sent at once, or as soon as the new server runs, the configuration could still go
    // out through the last output of the session being closed.
    bool configAfterResize = false;
    std::uint64_t resizedSession = 0;
    std::int64_t lastIterationMs = 0;
    IterationPhases phases;
};

// What one iteration works with: the shared state as it was when the iteration began.
struct IterationState {
    std::int32_t previousStatus = Streamer::kNone;
    ServerRef current;
    std::string room;
    std::string ptrn;
    VncRect framebuffer;  // the whole framebuffer, at the origin
    kvl::TimePoint resizeStamp = 0, attemptStamp = 0;
    bool primed = false;  // the server had the whole framebuffer once
    WinDesktopRef target;
    std::string targetText;   // the text the target was made for
    bool recreating = false;  // a new target is on its way, or the last try failed under 1 s ago
    std::string app;
    std::int32_t display = 0;
};

// The server's state, or without a server the error the last iteration ended in (or none).
std::int32_t sessionState(const IterationState& iteration) {
    if (iteration.current)
        return iteration.current->endState();
    return iteration.previousStatus == Streamer::kError ? Streamer::kError : Streamer::kNone;
}

// What one connection attempt connects with, taken when it starts.
struct ConnectionPlan {
    std::string host;
    std::int32_t port = 0;
    std::string room;
    std::string ptrn;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<VncExtension*> extensions;
};

// Whether a target made for targetText ("display:" and a number, "track:" and an application)
// shows something else than the session asks for: a display while an application is tracked or
// the other way round, another display, another application.
bool targetOutdated(const std::string& targetText, std::int32_t display, const std::string& app) {
    const std::size_t colon = targetText.find(':');
    const std::string kind = targetText.substr(0, colon);
    const std::string number = colon == std::string::npos ? "" : targetText.substr(colon + 1);
    if (kind == "display")
        return !app.empty() || number != std::to_string(display);
    if (kind == "track")
        return app.empty() || number != app;
    return false;
}

// The viewer's capture requests join the desktop's changes; from a second after the connection
// attempt on, the changes within the framebuffer (the whole of it the first time) go to the
// server.
void feedFramebuffer(IterationState& iteration) {
    VncServer& server = *iteration.current.get();
    WinDesktop& target = *iteration.target.get();
    if (Region* capture = server.takeCaptureRegion()) {
        std::lock_guard<std::mutex> lock(target.mutex());
        pixman_region_union(target.changedRegion(), target.changedRegion(), capture);
        regionFree(capture);
    }
    if (!kvl::hasElapsedMs(iteration.attemptStamp, kFeedDelayMs))
        return;
    Region* damage = nullptr;
    if (iteration.primed) {
        damage = target.grabupdates();
        regionIntersectRect(damage, iteration.framebuffer);
    } else {
        damage = regionFromRect(iteration.framebuffer);
        iteration.primed = true;
    }
    if (damage && !regionIsEmpty(damage)) {
        const kvl::TimePoint updateStart = kvl::steadyNowNs();
        server.updateFramebuffer(iteration.framebuffer.width, iteration.framebuffer.height, damage);
        const std::int64_t took = kvl::elapsedMs(updateStart);
        if (took >= kSlowUpdateMs)
            KLOG_WARN("server screenupdate took {} ms", took);
    }
    if (damage)
        regionFree(damage);
}

// A relay command's arguments: the msgdata of an "M_SCREEN_SHARING" message (typed), with the
// message's id as "seqid", or the whole of any other message. False, logged, for a typed message
// without msgdata.
bool commandArguments(const std::string& text, bool& typed, json& arguments) {
    rpc::Result result;
    rpc::Message message(text, result);
    if (!result.ok())
        KLOG_ERROR("couldn't parse message JSON");
    typed = message.getString("message") == "M_SCREEN_SHARING";
    if (!typed) {
        arguments = message.value();
        return true;
    }
    const json& value = message.value();
    const auto found = value.find("msgdata");
    if (found == value.end() || !found->is_object() || found->empty()) {
        KLOG_ERROR("invalid msgdata");
        return false;
    }
    arguments = *found;
    arguments["seqid"] = message.getId();
    return true;
}

}  // namespace

void parameterFields(const json& fields, std::optional<std::int32_t>& display,
                     std::optional<std::int32_t>& control) {
    if (fields.contains("display"))
        display = rpc::Message::getInt(fields, "display");
    if (fields.contains("control"))
        control = rpc::Message::getBool(fields, "control") ? 1 : 0;
}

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

    // The connection thread: connect to the relay, the relay's handshake, the server on the socket.
    void connectThread(const std::shared_ptr<Core>& self);
    // The relay's address, room, ptrn and the framebuffer size; the last server is let go first.
    ConnectionPlan takeConnectionPlan();
    // Null for a port out of range or a streamer being destroyed. An open socket stays registered
    // as pending (the destructor cuts its handshake short) until the handshake is over.
    std::unique_ptr<ExtSocket> openRelaySocket(const ConnectionPlan& plan);
    // False when the handshake failed or the streamer is being destroyed meanwhile.
    bool authenticateAtRelay(ExtSocket& socket, const ConnectionPlan& plan);
    // A server that runs becomes the streamer's, on the current desktop target, with all the
    // reconnection attempts again; not while the streamer is being destroyed (false).
    bool adoptServer(const ServerRef& created);
    // Whether stop queued the shutdown frames for the relay.
    bool stoppedWithShutdown() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return shutdownQueued;
    }

    // The streamer thread: every tick it serves the desktop, keeps the link alive and reconnects
    // after an error, until stopped or out of attempts.
    void run(const std::shared_ptr<Core>& self);
    IterationState takeIterationState();
    // Once a second: a changed display list goes to the relay as a new configuration.
    void watchDisplays(LoopState& loop);
    // A streaming session: the desktop target follows what the session shows, a settled change of
    // the desktop's size restarts the session, the changes go to the server. The state the
    // iteration goes on with.
    std::int32_t serve(const std::shared_ptr<Core>& self, IterationState& iteration,
                       LoopState& loop);
    // A target that is gone or shows something else is replaced on another thread (a lost one by
    // the first display); the iteration goes on without a target.
    void refreshTarget(const std::shared_ptr<Core>& self, IterationState& iteration);
    // The session ends and a new connection starts with the desktop's new size.
    void restartForResize(const std::shared_ptr<Core>& self, IterationState& iteration,
                          LoopState& loop, std::int32_t desktopWidth, std::int32_t desktopHeight);
    // The iteration's server is let go on another thread, and the streamer's if it is the same one.
    // Under the lock.
    void closeServer(const std::shared_ptr<Core>& self, ServerRef& current);
    // The configuration after a resize, once the next session has started on the link.
    void sendConfigAfterResize(LoopState& loop, std::int32_t next);
    // The callback hears when streaming starts or ends; a session that ended without an error is
    // not reconnected.
    void reportStatusChange(const IterationState& iteration, std::int32_t next);
    // The pongs and the commands that came through the relay link.
    void takeLinkMessages(const std::shared_ptr<Core>& self);
    // Keep-alive, reconnect and the end of the loop under the lock; the status the iteration ends
    // in.
    void finishIteration(const std::shared_ptr<Core>& self, IterationState& iteration,
                         std::int32_t next, IterationPhases& phases);
    // A PING every interval; without a PONG for one and a half time-outs the session has failed.
    // Under the lock; the state the iteration goes on with.
    std::int32_t keepAlive(const std::shared_ptr<Core>& self, ServerRef& current,
                           std::int32_t next);
    // After an error, a new attempt once the delay since the last one has passed, while any are
    // left. Under the lock.
    void reconnectAfterError(const std::shared_ptr<Core>& self, std::int32_t next);
    // A started session that does not stream, with no attempt running and none left, stops the
    // loop; the callback hears "disconnected" if it last heard "connected". Under the lock, which
    // is let go around the callback.
    void stopWhenOver(std::int32_t next, std::unique_lock<std::recursive_mutex>& lock);

    void recreateDesktop(WinDesktopRef old);
    void dropServer(const std::shared_ptr<Core>& self, ServerRef server);
    void start(const std::shared_ptr<Core>& self, const std::string& peer,
               const std::string& newRoom, const std::string& newPtrn);
    void stopSession(const std::string& reason);
    void setParameters(std::optional<std::int32_t> newDisplay,
                       std::optional<std::int32_t> newControl, std::optional<std::string> newApp,
                       bool forced);
    void handleServerCommand(const std::shared_ptr<Core>& self, const std::string& text);
    void startFromCommand(const std::shared_ptr<Core>& self, const json& arguments);
    void setParametersFromCommand(const json& arguments);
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
    const ConnectionPlan plan = takeConnectionPlan();
    std::unique_ptr<ExtSocket> socket = openRelaySocket(plan);
    if (!socket) {
        KLOG_ERROR("couldn't create socket");
        connecting = false;
        return;
    }
    if (!authenticateAtRelay(*socket, plan)) {
        socket.reset();
        connecting = false;
        return;
    }
    ServerRef created(VncServer::create(std::move(socket), plan.width, plan.height,
                                        plan.extensions.data(), plan.extensions.size()));
    // A server made after the streamer was destroyed ends here, on this thread; after a stop it
    // first gives the relay the shutdown frames.
    if (!adoptServer(created) && created && stoppedWithShutdown())
        created->closeAfterOutput(kShutdownFlushMs);
    created.reset();
    connecting = false;
    (void)self;
}

ConnectionPlan Streamer::Core::takeConnectionPlan() {
    ConnectionPlan plan;
    ServerRef old;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        plan = ConnectionPlan{host, port, room, ptrn, width, height, {tight}};
        if (linkEnabled)
            plan.extensions.push_back(link);
        old = std::move(server);
        server = ServerRef();
    }
    old.reset();
    return plan;
}

std::unique_ptr<ExtSocket> Streamer::Core::openRelaySocket(const ConnectionPlan& plan) {
    KLOG_INFO("connecting to {}:{}", plan.host, plan.port);
    std::unique_ptr<ExtSocket> socket;
    if (plan.port > 0 && plan.port <= 0xFFFF && !destroyed)
        socket = extSocketConnect(plan.host, std::uint16_t(plan.port), kRelayHandshakeTimeoutMs);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    kvl::stampNow(lastConnectAttempt);
    if (socket && destroyed)
        socket.reset();
    if (socket)
        pendingSocket = socket->handle();
    return socket;
}

bool Streamer::Core::authenticateAtRelay(ExtSocket& socket, const ConnectionPlan& plan) {
    const bool authenticated = relayAuthenticate(socket, plan.room, plan.ptrn, relayMarkers());
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        pendingSocket = -1;
    }
    if (!authenticated)
        KLOG_ERROR("auth failed");
    return authenticated && (!destroyed || stoppedWithShutdown());
}

bool Streamer::Core::adoptServer(const ServerRef& created) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!created || destroyed)
        return false;
    KLOG_DEBUG("server connected");
    kvl::stampNow(lastPong);
    kvl::stampNow(lastResize);
    server = created;
    if (desktop)
        server->setDesktop(desktop.get());
    reconnectLeft = kReconnectAttempts;
    return true;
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
    LoopState loop;
    loop.knownDisplays = kvl::desktopDisplays();
    loop.displayCheck = kvl::steadyNowNs();
    while (!stop) {
        const kvl::TimePoint iterationStart = kvl::steadyNowNs();
        loop.phases.begin(iterationStart);
        kvl::sleepUnlessStopped(kTickMs, stop);
        if (stop)
            break;
        loop.phases.reportAndClear(loop.lastIterationMs);
        loop.phases.end(IterationPhases::kSleep);

        IterationState iteration = takeIterationState();
        loop.phases.end(IterationPhases::kFirstLock);
        watchDisplays(loop);
        std::int32_t next = sessionState(iteration);
        if (next == kStreaming)
            next = serve(self, iteration, loop);
        sendConfigAfterResize(loop, next);
        reportStatusChange(iteration, next);
        takeLinkMessages(self);
        finishIteration(self, iteration, next, loop.phases);
        loop.lastIterationMs = kvl::elapsedMs(iterationStart);
    }
    KLOG_DEBUG("exit loop");
}

IterationState Streamer::Core::takeIterationState() {
    IterationState iteration;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    iteration.previousStatus = status;
    iteration.current = server;
    iteration.room = room;
    iteration.ptrn = ptrn;
    iteration.framebuffer = VncRect{0, 0, width, height};
    iteration.resizeStamp = lastResize;
    iteration.attemptStamp = lastConnectAttempt;
    iteration.primed = primed;
    iteration.target = desktop;
    iteration.targetText = desktopTarget;
    // A target that could not be made is tried again a second later, not every tick.
    iteration.recreating =
        recreatingDesktop || (desktopFailed != 0 && !kvl::hasElapsedMs(desktopFailed, 1000));
    iteration.app = app;
    iteration.display = display;
    return iteration;
}

void Streamer::Core::watchDisplays(LoopState& loop) {
    if (!kvl::hasElapsedMs(loop.displayCheck, kDisplayCheckMs))
        return;
    std::vector<kvl::SourceInfo> displays = kvl::desktopDisplays();
    if (!sameDisplays(displays, loop.knownDisplays))
        sendConfig();
    loop.knownDisplays = std::move(displays);
    kvl::stampNow(loop.displayCheck);
}

std::int32_t Streamer::Core::serve(const std::shared_ptr<Core>& self, IterationState& iteration,
                                   LoopState& loop) {
    refreshTarget(self, iteration);
    loop.phases.end(IterationPhases::kTarget);
    loop.phases.end(IterationPhases::kUpdate);
    std::int32_t next = kStreaming;
    if (iteration.target) {
        std::int32_t desktopWidth = 0, desktopHeight = 0;
        {
            std::lock_guard<std::mutex> lock(iteration.target->mutex());
            desktopWidth = iteration.target->appliedWidth();
            desktopHeight = iteration.target->appliedHeight();
        }
        loop.phases.end(IterationPhases::kSecondLock);
        if (desktopWidth > 0 && desktopHeight > 0 &&
            (desktopWidth != iteration.framebuffer.width ||
             desktopHeight != iteration.framebuffer.height) &&
            kvl::hasElapsedMs(iteration.resizeStamp, resizeGraceMs)) {
            restartForResize(self, iteration, loop, desktopWidth, desktopHeight);
            next = kNone;
        }
        loop.phases.end(IterationPhases::kResize);
    }
    if (iteration.target && iteration.current) {
        feedFramebuffer(iteration);
        loop.phases.end(IterationPhases::kFeed);
    }
    return next;
}

void Streamer::Core::refreshTarget(const std::shared_ptr<Core>& self, IterationState& iteration) {
    if (iteration.target && iteration.target->targetLost()) {
        iteration.display = 0;
        iteration.app.clear();
    }
    if (iteration.target && !targetOutdated(iteration.targetText, iteration.display, iteration.app))
        return;
    if (iteration.recreating) {
        iteration.target = WinDesktopRef();
        return;
    }
    if (iteration.current)
        iteration.current->setDesktop(nullptr);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        app = iteration.app;
        display = iteration.display;
        recreatingDesktop = true;
        runDetached([self, old = iteration.target] { self->recreateDesktop(old); });
    }
    iteration.target = WinDesktopRef();
    sendConfig();
}

void Streamer::Core::restartForResize(const std::shared_ptr<Core>& self, IterationState& iteration,
                                      LoopState& loop, std::int32_t desktopWidth,
                                      std::int32_t desktopHeight) {
    KLOG_INFO("size: {}x{}, desktop size: {}x{}", iteration.framebuffer.width,
              iteration.framebuffer.height, desktopWidth, desktopHeight);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    kvl::stampNow(lastResize);
    width = iteration.framebuffer.width = desktopWidth;
    height = iteration.framebuffer.height = desktopHeight;
    loop.configAfterResize = true;
    loop.resizedSession = link->sessionCount();
    KLOG_INFO("closing server due to screen resize");
    closeServer(self, iteration.current);
    connect(self, std::nullopt, std::nullopt, std::nullopt);
}

void Streamer::Core::closeServer(const std::shared_ptr<Core>& self, ServerRef& current) {
    if (server.get() == current.get())
        server = ServerRef();
    dropServer(self, std::move(current));
    current = ServerRef();
}

void Streamer::Core::sendConfigAfterResize(LoopState& loop, std::int32_t next) {
    if (!loop.configAfterResize || next != kStreaming ||
        link->sessionCount() == loop.resizedSession)
        return;
    loop.configAfterResize = false;
    sendConfig();
}

void Streamer::Core::reportStatusChange(const IterationState& iteration, std::int32_t next) {
    if (iteration.previousStatus != kStreaming && next == kStreaming) {
        // Under the lock, as a stop reports its end: a session stopped while this iteration came
        // to stream has told the callback "disconnected", and "connected" must not follow it.
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (stop)
            return;
        if (callback)
            callback(rpc::Message(
                json{{"status", "connected"}, {"ptrn", iteration.ptrn}, {"room", iteration.room}}));
        kvl::stampNow(lastPing);
        reportedConnected = true;
    } else if (iteration.previousStatus == kStreaming && next != kStreaming) {
        const char* reason = next == kConnectionGone ? "connection gone"
                             : next == kError        ? "error"
                                                     : "none";
        notifyDisconnected(reason);
        std::lock_guard<std::recursive_mutex> lock(mutex);
        reportedConnected = false;
        if (next != kError)
            reconnectLeft = 0;
    }
}

void Streamer::Core::takeLinkMessages(const std::shared_ptr<Core>& self) {
    std::uint16_t sequence = 0;
    while (link->takePong(sequence))
        onPong(sequence);
    std::string text;
    while (link->takeJson(text))
        handleServerCommand(self, text);
}

void Streamer::Core::finishIteration(const std::shared_ptr<Core>& self, IterationState& iteration,
                                     std::int32_t next, IterationPhases& phases) {
    std::unique_lock<std::recursive_mutex> lock(mutex);
    phases.end(IterationPhases::kThirdLock);
    next = keepAlive(self, iteration.current, next);
    reconnectAfterError(self, next);
    stopWhenOver(next, lock);
    status = next;
    primed = primed || iteration.primed;
    lock.unlock();
    // The iteration's references go outside the lock: the last one of a server ends its threads.
    iteration.current.reset();
    iteration.target = WinDesktopRef();
}

std::int32_t Streamer::Core::keepAlive(const std::shared_ptr<Core>& self, ServerRef& current,
                                       std::int32_t next) {
    if (!linkEnabled || next != kStreaming)
        return next;
    const std::int64_t sincePong = kvl::elapsedMs(lastPong);
    if (sincePong >= pongTimeoutBaseMs * 3 / 2) {
        KLOG_ERROR("{}ms without PONG replies from client", sincePong);
        closeServer(self, current);
        return kError;
    }
    if (kvl::hasElapsedMs(lastPing, pingIntervalMs)) {
        ++pingSequence;
        link->sendPing(pingSequence);
        kvl::stampNow(lastPing);
    }
    return next;
}

void Streamer::Core::reconnectAfterError(const std::shared_ptr<Core>& self, std::int32_t next) {
    if (next != kError || connecting || reconnectLeft <= 0 ||
        !kvl::hasElapsedMs(lastConnectAttempt, reconnectDelayMs))
        return;
    KLOG_INFO("reconnecting due to error, {} attempts left", reconnectLeft);
    connect(self, std::nullopt, std::nullopt, std::nullopt);
    --reconnectLeft;
}

void Streamer::Core::stopWhenOver(std::int32_t next, std::unique_lock<std::recursive_mutex>& lock) {
    if (next == kStreaming || connecting || !started || reconnectLeft != 0)
        return;
    if (reportedConnected) {
        // The web application still believes the session runs.
        reportedConnected = false;
        lock.unlock();
        notifyDisconnected("error");
        lock.lock();
    }
    stop = true;
}

void Streamer::Core::start(const std::shared_ptr<Core>& self, const std::string& peer,
                           const std::string& newRoom, const std::string& newPtrn) {
    kvl::LogScopeGuard scope("streamer");
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!ext::x11_desktop_session()) {
        // A session that cannot show the desktop is refused, as a failed connection is; the
        // relay is not asked.
        KLOG_ERROR("the desktop cannot be captured: no screen-sharing session is started");
        notifyDisconnected("error");
        return;
    }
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
    bool typed = false;
    json arguments;
    if (!commandArguments(text, typed, arguments))
        return;
    std::lock_guard<std::recursive_mutex> lock(mutex);
    const std::string command = rpc::Message::getCommand(arguments);
    if (command.empty()) {
        KLOG_ERROR("invalid command");
    } else if (command == "start") {
        startFromCommand(self, arguments);
    } else if (command == "restart") {
        connect(self, std::nullopt, std::nullopt, std::nullopt);
    } else if (command == "exit") {
        stopSession("none");
    } else if (command == "ping") {
        sendPong(rpc::Message::getString(arguments, "seqid"));
    } else if (command == "setparameters") {
        setParametersFromCommand(arguments);
    } else if (command == "getconfig") {
        if (typed)
            sendConfigReply(rpc::Message::getString(arguments, "seqid"));
    } else if (command == "showprocesstool") {
        showProcessTool();
    } else {
        KLOG_ERROR("unrecognized command '{}'", command);
    }
}

void Streamer::Core::startFromCommand(const std::shared_ptr<Core>& self, const json& arguments) {
    const std::string toHost = rpc::Message::getString(arguments, "host");
    if (toHost != host && allowType != kNotAllowed) {
        // Consent was given for this relay's viewer, not for another one.
        KLOG_INFO("session moves to another relay: remote control needs consent again");
        allowType = kNotAllowed;
    }
    start(self, toHost + ":" + std::to_string(rpc::Message::getInt(arguments, "port")),
          rpc::Message::getString(arguments, "room"), rpc::Message::getString(arguments, "ptrn"));
}

void Streamer::Core::setParametersFromCommand(const json& arguments) {
    std::optional<std::int32_t> newDisplay, newControl;
    parameterFields(arguments, newDisplay, newControl);
    std::optional<std::string> newApp;
    if (arguments.contains("app"))
        newApp = rpc::Message::getString(arguments, "app");
    setParameters(newDisplay, newControl, newApp, false);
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
    core_->destroyed = true;
    core_->stop = true;
    {
        // A relay handshake in progress ends at once instead of at its time-out, unless the
        // session was stopped: a relay that has taken the room then hears of the stop.
        std::lock_guard<std::recursive_mutex> lock(core_->mutex);
        if (core_->pendingSocket >= 0 && !core_->shutdownQueued)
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
    bool flush = false;
    {
        std::lock_guard<std::recursive_mutex> lock(core_->mutex);
        core_->callback = nullptr;
        server = std::move(core_->server);
        core_->server = ServerRef();
        desktop = core_->desktop;
        core_->desktop = WinDesktopRef();
        flush = core_->shutdownQueued;
    }
    // A stopped session tells the relay why before the connection goes, whatever the phase of its
    // RFB session.
    if (server && flush)
        server->closeAfterOutput(kShutdownFlushMs);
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
