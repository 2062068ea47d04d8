#include "service/dispatcher/DispatcherServiceImpl.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "common/OutlookSetup.h"
#include "communication/wss/EndpointTrust.h"
#include "config/LiveConfig.h"
#include "ext/net/LoopbackListeners.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/Process.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "utils/BuildStamp.h"
#include "utils/LogRedaction.h"
#include "utils/ServiceFilesystem.h"
#include "utils/Utils.h"
#include "utils/rpc/Message.h"

namespace dis {

namespace {

using json = nlohmann::json;

constexpr const char* kLogScope = "dispatcher";
constexpr const char* kLogFile = "displog.txt";
constexpr int kLogRotationKb = 10240;
// How often the relay looks for connections that were validated but never opened, and for full
// web connections that stopped taking their output.
constexpr std::int64_t kExpiryCheckMs = 1000;
// When, after the last close of a web connection, free memory goes back to the system: after
// kReleaseAfterCloseMs, then after twice as long, and so on, kReleaseRounds times.
constexpr std::int64_t kReleaseAfterCloseMs = 1000;

// Stand-in until the program's option table is linked here: the per-session instance runs with
// no mode option (only, after a failed loop, "--delay=N").
int defaultRunModeOf(const std::string& commandLine) {
    std::vector<std::string> words;
    if (!ext::split_arguments(commandLine, words)) {
        return -1;
    }
    for (std::size_t n = 1; n < words.size(); ++n) {
        if (kvl::startsWith(words[n], "--") && !kvl::startsWith(words[n], "--delay=")) {
            return 1;
        }
    }
    return 0;
}

// Origins of programs outside the browser ("wss://outlook", the native applications): a claim a
// web page cannot make, so the process behind the port must be one of the session's user.
bool isNonBrowserClaim(const std::string& origin) {
    return kvl::startsWith(origin, "wss://");
}

// The peer of a local program connects from 127.0.0.1 or ::1 (also in its IPv4-mapped form).
bool isLoopbackAddress(const std::string& text) {
    ext::IpAddress address{};
    ext::IpAddress v4{};
    ext::IpAddress v6{};
    return ext::parse_ip_address(text, address) && ext::parse_ip_address("127.0.0.1", v4) &&
           ext::parse_ip_address("::1", v6) && (address == v4 || address == v6);
}

rpc::Message watchdogReply(const std::string& watchdogId, const std::string& text) {
    rpc::Result result;
    rpc::Message request(text, result);
    request.setSource(watchdogId);
    rpc::Message reply(json{{"target", request.getString("source")},
                            {"id", request.getString("id")},
                            {"message", "R_KORVEL"},
                            {"msgdata", json{{"status", "ok"}}}});
    reply.ensureId();
    return reply;
}

}  // namespace

DispatcherServiceImpl::DispatcherServiceImpl(const DispatcherOptions& options) : options_(options) {
    completeOptions();
    kvl::stampNow(lastOpenAttempt_);
    logStart();
    checkOpenFileLimit();
    createServer();
    reloadSettings();
    if (watchesLiveSettings_)
        watchLiveSettings();
    KLOG_INFO("outlook sync executable: {}", options_.outlookSyncExecutable);
    ServiceFilesystem::sanitizeWritableDir(garbageLifespanDays_.load());
    wss::refreshSystemTrust(options_.tls);
    credentialsRenewal_ = std::make_unique<kvl::IntervalStart>(
        [this] { renewCredentials(); }, options_.credentialsCheckMs, kvl::IntervalStart::FixedDelay,
        "credentials");
}

void DispatcherServiceImpl::completeOptions() {
    if (options_.trustedExecutable.empty()) {
        options_.trustedExecutable = ServiceFilesystem::executablePath();
    }
    if (options_.outlookSyncExecutable.empty()) {
        options_.outlookSyncExecutable =
            kvl::joinPath(kvl::parentFolder(options_.trustedExecutable), kvl::syncProgramName);
    }
    if (!options_.runModeOf) {
        options_.runModeOf = defaultRunModeOf;
    }
    if (!options_.settings) {
        options_.settings = std::make_shared<cfg::LiveSystemModeSettings>(cfg::Dispatcher);
        watchesLiveSettings_ = true;
    }
    if (options_.ports.empty()) {
        options_.ports = DispatcherOptions().ports;
    }
    if (options_.listeners.empty()) {
        options_.listeners = ext::take_inherited_listeners();
    }
}

void DispatcherServiceImpl::logStart() {
    KLOG_INFO("debugger {} attached", kvl::isDebuggerAttached() ? "is" : "is not");
    if (options_.configureLogFile) {
        kvl::Logger::configure(ServiceFilesystem::writableDir(), kLogFile, kLogRotationKb);
    }
    KLOG_INFO("------------");
    KLOG_INFO("Korvel Dispatcher {} ({} {})", KORVEL_VERSION_TEXT, kvl::buildDate(),
              kvl::buildTime());
    kvl::logSystemInfo();
    KLOG_INFO("base dir: {}", ServiceFilesystem::baseDir());
    KLOG_INFO("writable dir: {}", ServiceFilesystem::writableDir());
    KLOG_INFO("resource dir: {}", ServiceFilesystem::resourcesDir());
    KLOG_INFO("scripts dir: {}", ServiceFilesystem::scriptsDir());
}

void DispatcherServiceImpl::checkOpenFileLimit() {
    // Every web connection holds a socket: the bound of web connections needs as many files.
    const std::int64_t openFiles = ext::raise_open_file_limit();
    KLOG_INFO("open files: at most {}", openFiles);
    if (openFiles >= 0 && openFiles < static_cast<std::int64_t>(options_.maxWebConnections) + 64)
        KLOG_WARN(
            "open files: at most {}, fewer than {} web connections and the process's own need",
            openFiles, options_.maxWebConnections);
}

void DispatcherServiceImpl::createServer() {
    server_ = std::make_unique<wss::Server>(
        options_.ports.front(),
        [this](const std::string& id, const std::string& origin, const wss::ConnectionEnds& ends) {
            return admit(id, origin, ends);
        },
        [this](const std::string& id) { onOpen(id); },
        [this](const std::string& id) { onClose(id); },
        [this](const std::string& id, const std::string& text) { onMessage(id, text); },
        options_.tls);
    // A backend's link that drained lets the web connections of its session be read again, and
    // the texts of connections not admitted that wait for it go on; a web connection that drained
    // is told to its backend, and one that held the backend's link lets it be read again.
    const DispatcherConnections::Limits& limits = connections_.limits();
    server_->setDrainCallback({limits.backendLowWater, limits.unadmittedLinkMark,
                               limits.webLowWater, limits.webHighWater},
                              [this] { wakeup_.signal(); });
}

void DispatcherServiceImpl::watchLiveSettings() {
#ifdef KORVEL_TEST_SEAMS
    // Builds with the test seams name a stand-in for the synchronisation program here.
    constexpr const char* kStandInSetting = "outlook_sync_executable";
    const nlohmann::json standIn = cfg::liveConfigOf(cfg::Dispatcher).get(kStandInSetting, "");
    if (standIn.is_string() && !standIn.get<std::string>().empty()) {
        options_.outlookSyncExecutable = standIn.get<std::string>();
        KLOG_INFO("test seam '{}': {}", kStandInSetting, options_.outlookSyncExecutable);
    }
#endif
    cfg::liveConfigOf(cfg::Dispatcher)
        .setChangeCallback(reinterpret_cast<std::uintptr_t>(this), [this] { reloadSettings(); });
}

DispatcherServiceImpl::~DispatcherServiceImpl() {
    stop();
    credentialsRenewal_.reset();
    if (watchesLiveSettings_) {
        cfg::liveConfigOf(cfg::Dispatcher)
            .setChangeCallback(reinterpret_cast<std::uintptr_t>(this), nullptr);
    }
    server_.reset();
}

void DispatcherServiceImpl::renewCredentials() {
    if (wss::ensureLocalCredentials(options_.tls))
        wss::refreshSystemTrust(options_.tls);
}

void DispatcherServiceImpl::stop() {
    stop_ = true;
    wakeup_.signal();
}

void DispatcherServiceImpl::reloadSettings() {
    kvl::LogScopeGuard scope(kLogScope);
    garbageLifespanDays_ = cfg::applySystemModeSettings(*options_.settings);
}

void DispatcherServiceImpl::run(int /*argc*/, char** /*argv*/) {
    kvl::LogScopeGuard scope(kLogScope);
    while (!stop_) {
        try {
            relayStep();
        } catch (const std::exception& e) {
            KLOG_ERROR("loop thread terminated with exception: {}", e.what());
            stop_ = true;
        }
    }
}

void DispatcherServiceImpl::applyFlowChanges(const DispatcherConnections::FlowChanges& flow) {
    for (const DispatcherConnections::Closing& closing : flow.close) {
        KLOG_INFO("CLOSE {}: {}", closing.id, closing.reason);
        server_->close(closing.id, closing.code, closing.reason);
    }
    for (const std::string& id : flow.pause) {
        KLOG_DEBUG("{} not read until what it sent can go on", id);
        server_->pauseReading(id);
    }
    for (const std::string& id : flow.resume) {
        KLOG_DEBUG("{} read again", id);
        server_->resumeReading(id);
    }
    for (const std::string& id : flow.admitted) {
        server_->setMaxMessageSize(id, wss::kDefaultMaxMessageBytes);
    }
}

void DispatcherServiceImpl::writeRelayed() {
    // Taken and written under one lock: the transport's thread and the relay both relay, and the
    // texts of one connection must reach its socket in the order they were taken.
    std::lock_guard<std::mutex> lock(relayMutex_);
    const bool logTexts = kvl::Logger::instance().level() <= kvl::severityLevel::debug;
    DispatcherConnections::TextLists routed = connections_.routeMessages(
        [this](const std::string& id) { return server_->queuedBytes(id); });
    applyFlowChanges(connections_.takeFlowChanges());
    for (auto& [id, texts] : routed) {
        for (const std::string& text : texts) {
            if (logTexts)
                KLOG_DEBUG("SEND >>> [{}] ({}): {}", id, text.size(), kvl::redactedLogText(text));
            if (!server_->write(id, text)) {
                KLOG_ERROR("SEND ERROR, close connection {}", id);
                server_->close(id);
            }
        }
    }
}

void DispatcherServiceImpl::relayStep() {
    if (server_->isListening()) {
        connections_.readDeferredIncoming();
        writeRelayed();
        for (const std::string& id : connections_.takeDisplacedBackends()) {
            KLOG_WARN("{} superseded by a newer backend of its session, closed", id);
            server_->close(id);
        }
        for (const std::string& id : connections_.takeOrphanedWebConnections()) {
            KLOG_INFO("DISCONNECT {}", id);
            server_->close(id);
        }
        for (const auto& [backendId, webIds] : connections_.takeClosedWebConnections()) {
            for (const std::string& webId : webIds) {
                std::string notice = dispatcherNotice(kDisconnectedNotice, webId);
                KLOG_DEBUG("SEND >>> [{}] DISCONNECTED CLIENT: {}, message: {}", backendId, webId,
                           notice);
                server_->write(backendId, notice);
            }
        }
        for (const auto& [watchdogId, texts] : connections_.takeWatchdogMessages()) {
            for (const std::string& text : texts) {
                std::string reply = watchdogReply(watchdogId, text).dump();
                KLOG_DEBUG("SEND >>> [{}] WATCHDOG, message: {}", watchdogId, reply);
                server_->write(watchdogId, reply);
            }
        }
        for (const std::string& id : connections_.takeExpiredConnections(kvl::steadyNowNs())) {
            server_->close(id);
        }
        releaseFreeMemoryAfterCloses();
    } else if (kvl::hasElapsedMs(lastOpenAttempt_, options_.openRetryMs)) {
        openDispatcherPort();
        kvl::stampNow(lastOpenAttempt_);
    }
    if (stop_) {
        return;
    }
    // Texts, opens, closes and handshakes signal the wakeup, also while this step ran; only the
    // timed duties need the time-out.
    std::int64_t waitMs = kExpiryCheckMs;
    if (!server_->isListening()) {
        waitMs = std::max<std::int64_t>(0, options_.openRetryMs - kvl::elapsedMs(lastOpenAttempt_));
    }
    wakeup_.wait(waitMs);
}

void DispatcherServiceImpl::releaseFreeMemoryAfterCloses() {
    if (closedRecently_.exchange(false))
        releaseRound_ = 0;
    if (releaseRound_ >= kReleaseRounds ||
        sinceLastClose_.elapsedMs() < (kReleaseAfterCloseMs << releaseRound_))
        return;
    // Many connections' buffers leave much of the heap free but mapped once they are gone.
    ext::release_free_memory();
    ++releaseRound_;
}

bool DispatcherServiceImpl::openDispatcherPort() {
    KLOG_TRACE("creating main context");
    if (!options_.listeners.empty()) {
        // Tried once: sockets that cannot be listened on are closed, and the ports are bound.
        const std::vector<int> listeners = std::move(options_.listeners);
        options_.listeners.clear();
        if (server_->adopt(listeners)) {
            KLOG_INFO("context created on port {}", server_->port());
            KLOG_INFO("listening on the {} sockets of the service host", listeners.size());
            return true;
        }
    }
    // Rows no process holds (the TIME_WAIT ends of connections of an earlier dispatcher) do not
    // keep a port: a restart stays on its port.
    const kvl::PortWalk walk = kvl::openFirstFreePort(options_.ports, [this](int port) {
        server_->setPort(port);
        return server_->open() && server_->isListening();
    });
    if (walk == kvl::PortWalk::opened) {
        KLOG_INFO("context created on port {}", server_->port());
        return true;
    }
    KLOG_ERROR("couldn't start websocket server");
    return false;
}

bool DispatcherServiceImpl::isOurExecutable(std::int64_t pid) const {
    return pid > 0 && ext::process_image_path(pid) == options_.trustedExecutable;
}

bool DispatcherServiceImpl::isSyncProgram(const std::string& origin, const Peer& peer) const {
    return isNonBrowserClaim(origin) && peer.pid > 0 && isOfSessionUser(peer) &&
           ext::process_image_path(peer.pid) == options_.outlookSyncExecutable;
}

bool DispatcherServiceImpl::isOfSessionUser(const Peer& peer) {
    return peer.sessionId > 0 && peer.uid >= 0 &&
           ext::session_of_uid(static_cast<uint32_t>(peer.uid)) == peer.sessionId;
}

DispatcherServiceImpl::Peer DispatcherServiceImpl::lookUpPeer(const wss::ConnectionEnds& ends) {
    Peer peer;
    ext::IpAddress local{};
    ext::IpAddress remote{};
    if (!isLoopbackAddress(ends.remoteAddress) ||
        !ext::parse_ip_address(ends.localAddress, local) ||
        !ext::parse_ip_address(ends.remoteAddress, remote)) {
        return peer;
    }
    // The peer's socket: its local end is the remote end we see, and the other way round.
    peer.pid = ext::tcp_owner(remote, ends.remotePort, local, ends.localPort).pid;
    if (const auto process = ext::find_process(peer.pid)) {
        peer.sessionId = process->sessionId;
        peer.uid = process->uid;
        peer.name = process->name;
        peer.user = process->user;
    }
    return peer;
}

bool DispatcherServiceImpl::mayClaim(const std::string& connectionId, const std::string& origin,
                                     const Peer& peer) {
    const bool ofSessionUser = isOfSessionUser(peer);
    bool allowed = true;
    OriginKind kind = originKind(origin);
    if (kind == WATCHDOG) {
        allowed = peer.uid == 0 && isOurExecutable(peer.pid);
    } else if (kind == BACKEND) {
        allowed = ofSessionUser && isOurExecutable(peer.pid);
    } else if (isNonBrowserClaim(origin)) {
        allowed = ofSessionUser;
    }
    if (!allowed) {
        KLOG_ERROR(
            "{} validate, origin: {}, pid: {}, uid: {}, image: {}, error: origin claim "
            "refused",
            connectionId, origin, peer.pid, peer.uid, peer.name);
    }
    return allowed;
}

wss::Verdict DispatcherServiceImpl::admit(const std::string& connectionId,
                                          const std::string& origin,
                                          const wss::ConnectionEnds& ends) {
    kvl::LogScopeGuard scope(kLogScope);
    // Measurements look at no process: every peer may be any program.
    const Peer peer = options_.fixedSessionOf ? Peer() : lookUpPeer(ends);
    Binding binding;
    wss::Verdict verdict = wss::Verdict::accepted();
    if (!validate(connectionId, origin, ends, peer, binding)) {
        verdict = wss::Verdict::refused();
    } else if (originKind(origin) == WEB &&
               !withinWebBounds(connectionId, origin, ends.remotePort, binding)) {
        verdict = wss::Verdict::refused(503);
    } else {
        connections_.add(connectionId, origin, binding.sessionId, binding.syncProgram,
                         binding.process);
    }
    wakeup_.signal();
    return verdict;
}

bool DispatcherServiceImpl::withinWebBounds(const std::string& connectionId,
                                            const std::string& origin, int remotePort,
                                            const Binding& binding) {
    const DispatcherConnections::WebCount count =
        connections_.countWebConnections(binding.sessionId, origin, binding.process);
    if (count.all >= options_.maxWebConnections) {
        KLOG_WARN(
            "{} validate, origin: {}, port: {}, refused with 503: {} web connections open on the "
            "machine (at most {})",
            connectionId, origin, remotePort, count.all, options_.maxWebConnections);
        return false;
    }
    if (count.ofSession >= options_.maxWebConnectionsPerSession ||
        count.ofOrigin >= options_.maxWebConnectionsPerOrigin) {
        KLOG_WARN(
            "{} validate, origin: {}, port: {}, sessionId: {}, refused with 503: {} web "
            "connections of this session open, {} of this origin (at most {} and {})",
            connectionId, origin, remotePort, binding.sessionId, count.ofSession, count.ofOrigin,
            options_.maxWebConnectionsPerSession, options_.maxWebConnectionsPerOrigin);
        return false;
    }
    // A program may name any origin: its connections are bounded by the process as well.
    if (count.ofProcess >= options_.maxWebConnectionsPerProcess) {
        KLOG_WARN(
            "{} validate, origin: {}, port: {}, pid: {}, uid: {}, refused with 503: {} web "
            "connections of this process open (at most {})",
            connectionId, origin, remotePort, binding.process.pid, binding.process.uid,
            count.ofProcess, options_.maxWebConnectionsPerProcess);
        return false;
    }
    return true;
}

bool DispatcherServiceImpl::validate(const std::string& connectionId, const std::string& origin,
                                     const wss::ConnectionEnds& ends, const Peer& peer,
                                     Binding& binding) {
    const int remotePort = ends.remotePort;
    if (options_.fixedSessionOf) {
        binding.sessionId = options_.fixedSessionOf(origin);
        binding.syncProgram = true;
        return true;
    }
    // Another address of the loopback network (127.0.0.2 and the like) may bind the same port as
    // a local program's connection: only the addresses of this machine's own endpoint count.
    if (!isLoopbackAddress(ends.remoteAddress)) {
        KLOG_ERROR("{} validate, origin: {}, address: {}, port: {}, error: peer address refused",
                   connectionId, origin, ends.remoteAddress, remotePort);
        return false;
    }
    if (originKind(origin) == WATCHDOG) {
        KLOG_DEBUG("{} WATCHDOG, origin: {}, port: {}", connectionId, origin, remotePort);
        binding.sessionId = 0;
        return mayClaim(connectionId, origin, peer);
    }
    if (peer.sessionId < 0) {
        KLOG_ERROR(
            "{} validate, origin: {}, port: {}, pid: {}, error: couldn't get source "
            "session Id",
            connectionId, origin, remotePort, peer.pid);
        return false;
    }
    if (!mayClaim(connectionId, origin, peer)) {
        return false;
    }
    binding.process = PeerProcess{peer.uid, peer.pid};
    if (peer.sessionId > 0) {
        binding.sessionId = peer.sessionId;
        binding.syncProgram = isSyncProgram(origin, peer);
        KLOG_INFO("{} validate, origin: {}, port: {}, pid: {}, sessionId: {}, user name: {}{}",
                  connectionId, origin, remotePort, peer.pid, peer.sessionId, peer.user,
                  binding.syncProgram ? ", outlook sync program" : "");
        return true;
    }
    binding.sessionId = findSingleSessionInstance();
    if (binding.sessionId <= 0) {
        KLOG_ERROR(
            "{} origin {} couldn't connect through proxy (antivirus): {}, port: {}, pid: "
            "{}, sessionId: {}",
            connectionId, origin, peer.name, remotePort, peer.pid, peer.sessionId);
        return false;
    }
    KLOG_WARN("{} origin {} connected through proxy (antivirus): {}, korvel sid: {}", connectionId,
              origin, peer.name, binding.sessionId);
    return true;
}

std::int64_t DispatcherServiceImpl::findSingleSessionInstance() {
    std::vector<ProcessEntry> processes;
    try {
        processes = ext::process_list();
    } catch (const std::exception&) {
        KLOG_ERROR("enumproc exception");
    }
    int count = 0;
    std::int64_t session = -1;
    for (const ProcessEntry& process : processes) {
        // Only processes of a user's session are per-session instances (not the system side's,
        // nor those of an account of no session).
        if (process.sessionId <= 0 || process.imagePath != options_.trustedExecutable) {
            continue;
        }
        try {
            int mode = options_.runModeOf(processCommandLine(process.pid));
            if (mode == 0) {
                ++count;
                session = process.sessionId;
            } else if (mode < 0) {
                KLOG_WARN("couldn't get korvel run mode: {}", "unreadable command line");
                ++count;
                session = -1;
            }
        } catch (const std::exception& e) {
            KLOG_WARN("couldn't get korvel run mode: {}", e.what());
            ++count;
            session = -1;
        }
    }
    if (count == 1) {
        return session;
    }
    KLOG_WARN("korvel Instances Count: {}", count);
    return -1;
}

void DispatcherServiceImpl::onOpen(const std::string& connectionId) {
    kvl::LogScopeGuard scope(kLogScope);
    OriginKind kind = connections_.setOpened(connectionId);
    // Until its backend admits it, a web connection's texts are short: a longer one closes it
    // before it is read.
    if (kind == WEB)
        server_->setMaxMessageSize(connectionId, connections_.limits().unadmittedTextBytes);
    wakeup_.signal();
    KLOG(kind == WATCHDOG ? kvl::severityLevel::debug : kvl::severityLevel::info, "{} connected",
         connectionId);
}

void DispatcherServiceImpl::onClose(const std::string& connectionId) {
    kvl::LogScopeGuard scope(kLogScope);
    OriginKind kind = connections_.setClosed(connectionId);
    if (kind == WEB) {
        sinceLastClose_.restart();
        closedRecently_ = true;
    }
    wakeup_.signal();
    KLOG(kind == WATCHDOG ? kvl::severityLevel::debug : kvl::severityLevel::info, "{} disconnected",
         connectionId);
}

void DispatcherServiceImpl::onMessage(const std::string& connectionId, const std::string& text) {
    kvl::LogScopeGuard scope(kLogScope);
    if (kvl::Logger::instance().level() <= kvl::severityLevel::debug)
        KLOG_DEBUG("READ <<< [{}] ({}): {}", connectionId, text.size(), kvl::redactedLogText(text));
    // The texts of connections not admitted are read on the relay's thread: this one serves the
    // admitted connections too, whose texts must not wait while a flood of such texts is read.
    if (connections_.deferIncoming(connectionId, text)) {
        {
            std::lock_guard<std::mutex> lock(relayMutex_);
            applyFlowChanges(connections_.takeFlowChanges());
        }
        wakeup_.signal();
        return;
    }
    const OriginKind kind = connections_.pushIncoming(connectionId, text);
    // A web or backend text goes on here, on the transport's thread, without waiting for the relay
    // thread to wake: one hand-off less each way. Watchdog texts are the relay's. A web text that
    // made the table close its sender is acted on here too.
    if ((kind == WEB || kind == BACKEND) && server_->isListening()) {
        writeRelayed();
        return;
    }
    wakeup_.signal();
}

std::unique_ptr<DispatcherService> DispatcherService::create(const DispatcherOptions& options) {
    return std::make_unique<DispatcherServiceImpl>(options);
}

int runDispatcher(int argc, char** argv, const DispatcherOptions& options) {
    std::unique_ptr<DispatcherService> service = DispatcherService::create(options);
    service->run(argc, argv);
    return 0;
}

}  // namespace dis
