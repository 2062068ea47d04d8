#include "service/websocket/WebSocketServiceImpl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "common/UrlSchemes.h"
#include "communication/pipe/PipeServer.h"
#include "communication/wss/Client.h"
#include "communication/wss/EndpointTrust.h"
#include "communication/wss/TlsMaterial.h"
#include "config/Config.h"
#include "config/LiveConfig.h"
#include "ext/Exception.h"
#include "ext/hotkey/Hotkey.h"
#include "ext/linux/x11/X11Desktop.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "ext/shell/KnownFolder.h"
#include "gui/Whitelist.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "platform/HostsFile.h"
#include "platform/InstanceSender.h"
#include "platform/PlatformApi.h"
#include "service/crash/DumpSenderClient.h"
#include "service/crash/ExceptionHandler.h"
#include "service/dispatcher/BackendLink.h"
#include "service/websocket/AccessTables.h"
#include "service/websocket/Dispatcher.h"
#include "service/websocket/ForeignTexts.h"
#include "service/websocket/Parser.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/BuildStamp.h"
#include "utils/InstallValidator.h"
#include "utils/LogLevel.h"
#include "utils/LogRedaction.h"
#include "utils/ServiceEnvironment.h"
#include "utils/ServiceFilesystem.h"
#include "utils/SingleInstanceGuard.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"
#include "utils/Utils.h"
#include "workers/WorkerFactory.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr int kFirstDispatcherPort = 8888;
constexpr int kLastDispatcherPort = 8890;
constexpr std::int64_t kPromptPauseMs = 1000;
constexpr std::int64_t kRetryPauseMs = 1000;
constexpr std::int64_t kSeriesResetMs = 15000;
constexpr int kGiveUpTries = 20;
constexpr std::int64_t kGiveUpMs = 120000;
// What the routing of incoming messages, and the flush of one connection, take of a loop step at
// most.
constexpr std::int64_t kStepBudgetMs = 1000;
// Steps of a wait that ends on stop.
constexpr std::int64_t kStopCheckMs = 20;
// While the link to the dispatcher holds this much output that is not on its socket yet, the
// connections' queues keep theirs (where a newer connection status replaces an unsent one and the
// queues' own bounds apply); the flush goes on once the link has drained below it.
constexpr std::size_t kLinkHoldBytes = std::size_t(8) << 20;
// While the connections' queues hold at least the high-water mark, the link is not read, so that
// what comes in faster than the link drains slows its senders (the dispatcher stops reading them
// in turn) instead of filling the queues to their bounds; below the low-water mark it is read
// again. The queues of connections the dispatcher found full are not counted: they wait for their
// own peers, within their own bounds, and the session's other connections go on meanwhile.
constexpr std::size_t kQueuesHighWater = std::size_t(16) << 20;
constexpr std::size_t kQueuesLowWater = std::size_t(4) << 20;
// The same for the messages read from the link that wait for the loop (a worker that holds the
// loop up must not let them pile up).
constexpr std::size_t kIncomingHighWater = 1024;
constexpr std::size_t kIncomingLowWater = 256;

std::unordered_map<std::string, ConnectionIssue> makeConnectionIssueNames() {
    return {{"none", ConnectionIssue::NONE},
            {"crash", ConnectionIssue::CRASH},
            {"connection_drop", ConnectionIssue::CONNECTION_DROP},
            {"no_response", ConnectionIssue::NO_RESPONSE},
            {"invalid_message_format", ConnectionIssue::INVALID_MESSAGE_FORMAT},
            {"invalid_message_data", ConnectionIssue::INVALID_MESSAGE_DATA},
            {"random", ConnectionIssue::RANDOM}};
}

bool inDispatcherRange(int port) {
    return port >= kFirstDispatcherPort && port <= kLastDispatcherPort;
}

// Gives every key the process grabbed back to the desktop; the hotkey thread ungrabs them later.
void clearAllHotkeys() {
    try {
        ext_clearallhotkeys();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't clear hotkeys: {}", e.what());
    }
}

bool debugEnabled() {
    return Logger::instance().level() <= severityLevel::debug;
}

// The session the instance belongs to, 1 when it cannot be told or is out of the range 1 to 200.
std::int64_t instanceSession() {
    std::int64_t session = -1;
    try {
        session = static_cast<std::int64_t>(ext_getsid());
    } catch (const std::exception& e) {
        KLOG_ERROR("{}", e.what());
    }
    if (session < 1 || session > 200) {
        KLOG_WARN("Session id: {} too BIG", session);
        session = 1;
    }
    return session;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Free helpers

int lotusPortOf(std::int64_t sessionId) {
    if (sessionId < 1 || sessionId > 200)
        sessionId = 1;
    return 9891 + 10 * static_cast<int>(sessionId);
}

std::string portFileText(int port, int lotusPort) {
    return fmt::format("websocket:{};lotus:{};oiwss:{}", port, lotusPort, port);
}

WhitelistDecision whitelistDecision(const json& whitelist, const std::string& origin) {
    if (!whitelist.is_object())
        return WhitelistDecision::Unlisted;
    const auto it = whitelist.find(origin);
    if (it == whitelist.end() || !it->is_boolean())
        return WhitelistDecision::Unlisted;
    return it->get<bool>() ? WhitelistDecision::Allowed : WhitelistDecision::Blocked;
}

int findDispatcherPort() {
    // The image name of the program's processes: that of the running executable ("korvel" when it
    // cannot be read).
    std::string imageName = ext::own_image_name();
    if (imageName.empty())
        imageName = "korvel";
    std::vector<ProcessEntry> programs;
    try {
        programs = ext::processes_named(imageName);
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't list the processes: {}", e.what());
    }
    int found = -1;
    std::vector<ext::TcpRow> rows;
    for (const ProcessEntry& process : programs) {
        int port = ext::tcp_port_by_pid(process.pid);
        if (port < 0) {
            // The sockets of another user's process (the system side's dispatcher) cannot be
            // read; its listening sockets (one per loopback address) still show in the TCP table
            // with their owner. Only a single port of that user's in the range is taken for the
            // dispatcher's.
            if (rows.empty())
                rows = ext::tcp_table();
            std::set<int> candidates;
            for (const ext::TcpRow& row : rows) {
                if (row.state == ext::kTcpStateListen && row.uid == process.uid &&
                    inDispatcherRange(row.localPort))
                    candidates.insert(row.localPort);
            }
            port = candidates.size() == 1 ? *candidates.begin() : -1;
        }
        if (inDispatcherRange(port))
            found = port;
    }
    return found;
}

std::unique_ptr<Service> WebSocketService::create() {
    return create(WebSocketServiceOptions());
}

std::unique_ptr<Service> WebSocketService::create(const WebSocketServiceOptions& options) {
    return std::make_unique<WebSocketServiceImpl>(options);
}

// ------------------------------------------------------------------------------------------------
// Construction and teardown

WebSocketServiceImpl::WebSocketServiceImpl(const WebSocketServiceOptions& options)
    : options_(options),
      connectionIssueNames_(makeConnectionIssueNames()),
      connections_(options.outgoingByteLimit) {
    makeGui();
    stampNow(lastActivity_);
    configureMakerHosts(
        MakerHosts::fromSettings(cfg::liveConfig().get(kMakerHostsSetting, json::object())));
    if (options_.guiChanged)
        options_.guiChanged(gui_.get());
    makeMessageRouting();
    addWebAppsMenu();
    pipeServer_ = std::make_unique<PipeServer>(
        pipePath(platform::kInstancePipeName),
        [this](std::uint64_t client, const std::string& text) { onPipeMessage(client, text); });
    announceStart();
    checkInstallation();
    makeDispatcherClient();
    applySettings();
    ServiceFilesystem::sanitizeWritableDir(garbageLifespan_);
    startThreads();
    clearCrashingMarker();
}

void WebSocketServiceImpl::makeGui() {
    gui_ = std::make_unique<gui::Gui>(
        options_.appFactory, [this](const std::string& text) { onCommandLine(text); },
        [this](const std::string& origin, gui::ConsentAnswer answer) {
            onConnectionAnswer(origin, answer);
        });
}

void WebSocketServiceImpl::makeMessageRouting() {
    gui::Gui* facade = gui_.get();
    Dispatcher::Options dispatcherOptions;
    dispatcherOptions.dispatcherPort = [this] { return connected_ ? linkPort_.load() : -1; };
    dispatcher_ = std::make_unique<Dispatcher>(
        connections_, workers_,
        [facade](bool accessibility, bool contacts) {
            facade->setApplePermissions(accessibility, contacts);
        },
        dispatcherOptions);
    dispatcher_->setWakeup(&wakeup_);
    incoming_.setWakeup(&wakeup_);
    workers_.setWakeup(&wakeup_);
    parser_ = std::make_unique<Parser>(*dispatcher_);
}

void WebSocketServiceImpl::addWebAppsMenu() {
    webAppsMenu_ = std::make_unique<OpenWebAppsMenu>(
        [this](const std::string& name) { return isAppConnected(name); });
    OpenWebAppsMenu* webApps = webAppsMenu_.get();
    gui_->setMenuItems(
        "WebAppsHelper", [webApps](std::uint64_t id) { webApps->onClick(id); },
        [webApps](gui::MenuItems& items) { webApps->fill(items); });
}

void WebSocketServiceImpl::announceStart() {
    UsageReporter& usage = Singleton<UsageReporter>::instance();
    usage.sendIntegrationEvent(UsageEvent::KorvelStarted, usage.lastConnectedAppInfo());
    KLOG_INFO("debugger {} attached", isDebuggerAttached() ? "is" : "is not");
    if (options_.configureLogFile) {
        Logger::configure(ServiceFilesystem::writableDir(), "kvllog.txt",
                          cfg::getInRange(cfg::liveConfig(), cfg::kLogMaxKb));
    }
    KLOG_INFO("------------");
    KLOG_INFO("Korvel {} ({} {})", KORVEL_VERSION_TEXT, kvl::buildDate(), kvl::buildTime());
    logSystemInfo();
    KLOG_INFO("websocket info: {}", "WebSocket++/0.8.2");
    KLOG_INFO("ssl info: {}", OpenSSL_version(OPENSSL_VERSION));
    KLOG_INFO("base dir: {}", ServiceFilesystem::baseDir());
    KLOG_INFO("writable dir: {}", ServiceFilesystem::writableDir());
    KLOG_INFO("resource dir: {}", ServiceFilesystem::resourcesDir());
    KLOG_INFO("scripts dir: {}", ServiceFilesystem::scriptsDir());
}

void WebSocketServiceImpl::checkInstallation() {
    // A broken installation is reported, not repaired.
    if (const auto issues = InstallValidator::validate(); !issues.empty()) {
        KLOG_WARN("Corrupted installation detected");
        Singleton<UsageReporter>::instance().sendIntegrationEvent(
            UsageEvent::InstallationCorruption, InstallValidator::toJson(issues));
    }
    // Scheme handlers an older build registered for the user alone would hide the machine-wide
    // ones.
    if (ServiceEnvironment::isFirstLaunch())
        setUserClasses();
}

void WebSocketServiceImpl::makeDispatcherClient() {
    wss::TlsSettings tls = wss::TlsSettings::defaults();
    if (!options_.credentialsFolder.empty()) {
        tls.folder = options_.credentialsFolder;
        tls.hostName = wss::localHostName(tls.folder);
    }
    localHostName_ = tls.hostName;
    client_ = std::make_unique<wss::Client>(
        [this] { onDispatcherConnected(); },
        [this](const std::string& text) { onDispatcherMessage(text); }, tls.folder);
    client_->setDrainCallback(kLinkHoldBytes, [this] { wakeup_.signal(); });
    // A root process is nobody's desktop session: its browsers' stores are not the user's.
    if (::geteuid() != 0)
        trustKeeper_ = std::make_unique<wss::UserTrustKeeper>(
            tls, ext::known_folder_path(ExtKnownFolder::Profile));
    else
        KLOG_INFO("running as root: the browsers' certificate stores are left alone");
}

void WebSocketServiceImpl::startThreads() {
    foreignTexts_ = std::make_unique<ForeignTexts>(
        [this](const std::string& id, const std::string& text, rpc::Message& message) {
            return readForeignText(id, text, message);
        },
        [this](rpc::Message& message) {
            incoming_.pushMove(message);
            followBacklog();
        });
    signalThread_ = std::thread([this] { signalThread(); });
    KLOG_INFO("starting loop thread");
    loopThread_ = std::thread([this] { loopThread(); });
    connectionThread_ = std::thread([this] { dispatcherConnectionThread(); });
    cfg::liveConfig().setChangeCallback(reinterpret_cast<std::uint64_t>(this),
                                        [this] { applySettings(); });
    KLOG_INFO("finished starting server");
}

WebSocketServiceImpl::~WebSocketServiceImpl() {
    LogScopeGuard scope("~server");
    Singleton<UsageReporter>::instance().sendIntegrationEvent(UsageEvent::KorvelStopped,
                                                              json::object());
    destroying_ = true;
    requestStop();
    trustKeeper_.reset();
    // The hotkey table withdraws its own actions when the dispatcher goes.
    clearAllHotkeys();
    client_->close();
    if (loopThread_.joinable())
        loopThread_.join();
    if (connectionThread_.joinable())
        connectionThread_.join();
    // Its thread hands texts on through this object until it ended.
    foreignTexts_->stop();
    foreignTexts_.reset();
    // The workers go before the GUI facade: some withdraw their tray entries through it.
    workers_.clear();
    cfg::liveConfig().setChangeCallback(reinterpret_cast<std::uint64_t>(this), nullptr);
    gui_->closeApp();
    client_.reset();
    KLOG_INFO("close");
    pipeServer_.reset();
    if (signalThread_.joinable()) {
        // Wakes the signal thread's wait; the signal goes to that thread alone.
        ::pthread_kill(signalThread_.native_handle(), SIGTERM);
        signalThread_.join();
    }
    parser_.reset();
    dispatcher_.reset();
    if (options_.guiChanged)
        options_.guiChanged(nullptr);
    gui_.reset();
}

void WebSocketServiceImpl::run(int argc, char** argv) {
    KLOG_INFO("START gui loop");
    gui_->run(argc, argv);
    requestStop();
    KLOG_INFO("exited gui loop");
}

bool WebSocketServiceImpl::isAppConnected(const std::string& name) const {
    bool found = false;
    connections_.forEachWhile([&](const std::string&, const ConnectionsHolder::Record& record) {
        found = !record->idForApplication(name).empty();
        return !found;
    });
    return found;
}

void WebSocketServiceImpl::stop() {
    requestStop();
    gui_->closeApp();
}

void WebSocketServiceImpl::signalThread() {
    nameThisThread("stop_signal");
    const int signal = stopSignal_.wait();
    if (destroying_)
        return;
    LogScopeGuard scope("server");
    KLOG_INFO("stopping on signal {}", signal);
    stop();
}

// ------------------------------------------------------------------------------------------------
// Settings, pipe and command line

void WebSocketServiceImpl::applySettings() {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    LogScopeGuard scope("server");
    KLOG_INFO("settings file changed externally");

    std::string levelText = cfg::get<std::string>("log_level", "info");
    int level = severityLevel::info;
    try {
        level = parseLogLevel(levelText);
    } catch (const std::exception& e) {
        KLOG_WARN("couldn't get 'log_level' value: {}", e.what());
        levelText = "info";
    }
    setLogLevel(level);
    KLOG_INFO("log level is set to '{}', log mask: {:#b}", levelText, level);

    dispatcher_->loadAuthSettings();
    garbageLifespan_ = cfg::getInRange(cfg::liveConfig(), cfg::kGarbageLifespanDays);

    const std::string issueText = toLower(cfg::get<std::string>("connection_issue", "none"));
    const auto found = connectionIssueNames_.find(issueText);
    ConnectionIssue issue =
        found == connectionIssueNames_.end() ? ConnectionIssue::NONE : found->second;
    if (issue == ConnectionIssue::RANDOM) {
        static std::mt19937 random{std::random_device{}()};
        issue = static_cast<ConnectionIssue>(std::uniform_int_distribution<int>(1, 5)(random));
    }
    activeIssue_ = issue;
}

void WebSocketServiceImpl::onPipeMessage(std::uint64_t client, const std::string& text) {
    rpc::Result result;
    rpc::Message message(text, result);
    if (result.code != 0) {
        KLOG_ERROR("couldn't parse input pipe message: {}", result.text);
        return;
    }
    message.setSource(fmt::format("pipe:{}", client));
    KLOG_INFO("pipe message {} from {} ({} bytes)", message.getString("message"),
              message.getString("source"), text.size());
    if (debugEnabled())
        KLOG_DEBUG("pipe message content: {}", redactedLogText(text));
    incoming_.pushMove(message);
}

void WebSocketServiceImpl::onCommandLine(const std::string& text) {
    rpc::Message message(json{{"source", "pipe:*"},
                              {"id", rpc::newUuidText()},
                              {"message", "M_CMDARGS"},
                              {"msgdata", {{"args", json::array({text})}}}});
    incoming_.pushMove(message);
}

// ------------------------------------------------------------------------------------------------
// The dispatcher link

std::string WebSocketServiceImpl::dispatcherAddress(int port) const {
    // The local integration host name when the hosts file maps it to the loopback address;
    // otherwise the address itself, which the endpoint's certificate names as well.
    std::string host = "127.0.0.1";
    std::ifstream hosts(platform::hostsFilePath());
    std::stringstream text;
    text << hosts.rdbuf();
    if (!platform::findHostsEntry(text.str(), "127.0.0.1", localHostName_).empty())
        host = localHostName_;
    return fmt::format("wss://{}:{}", host, port);
}

bool WebSocketServiceImpl::savePortsConfig(int port, int lotusPort) {
    try {
        ServiceEnvironment::openPortConfig(portFileText(port, lotusPort));
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("savePortsConfig exception: {}", e.what());
        return false;
    }
}

void WebSocketServiceImpl::initWorkers(int lotusPort) {
    savePortsConfig(kFirstDispatcherPort, lotusPort);
    KLOG_INFO("initializing workers");
    // The displays the workers report come from the X server.
    ext::x11::installDisplaySource();
    WorkerFactory::Options services;
    services.gui = gui_.get();
    services.lotusPort = lotusPort;
    // Called on the loop thread, like the delivery of what the records hold.
    services.withdrawHeld = [this](const std::string& application, const std::string& messageId) {
        return dispatcher_->applications().withdrawDelayed(application, messageId);
    };
    services.launchDumpSender = [](const std::string& appName, const std::string& dumpFolder,
                                   const std::string& version) {
        launchDumpSender(appName, dumpFolder, version);
    };
    WorkerFactory(std::move(services)).makeWorkers([this](std::shared_ptr<WorkerInterface> worker) {
        workers_.add(std::move(worker));
    });
    for (const std::shared_ptr<WorkerInterface>& worker : options_.extraWorkers)
        workers_.add(worker);
}

void WebSocketServiceImpl::dispatcherConnectionThread() {
    LogScopeGuard scope("server");
    const std::int64_t session = instanceSession();
    KLOG_INFO("START CONNECTION THREAD, session id: {}", session);
    const int lotusPort = lotusPortOf(session);
    initWorkers(lotusPort);

    int rememberedPort = kFirstDispatcherPort;
    ConnectSeries series;
    stampNow(series.lastEnd);
    series.start = series.lastEnd;
    while (!stop_) {
        connected_ = false;
        const int port = dispatcherPortToUse(rememberedPort, lotusPort);
        if (port < 0) {
            sleepUnlessStopped(kRetryPauseMs, stop_);
            continue;
        }
        KLOG_INFO("START CONNECTION to port: {}, try count: {}, time: {}ms, sleep time: {}ms", port,
                  series.tries + 1, elapsedMs(series.start), elapsedMs(series.lastEnd));
        if (stop_)
            break;
        runDispatcherLink(port, series);
        KLOG_INFO("END CONNECTION, port: {}", port);
        if (series.tries > 1)
            sleepUnlessStopped(kRetryPauseMs, stop_);
    }
    requestStop();
    KLOG_INFO("wssClietThread exit");
}

int WebSocketServiceImpl::dispatcherPortToUse(int& rememberedPort, int lotusPort) {
    const int port = options_.findPort ? options_.findPort() : findDispatcherPort();
    if (port < 0)
        return -1;
    if (port != rememberedPort) {
        if (!savePortsConfig(port, lotusPort)) {
            rememberedPort = -1;
            return -1;
        }
        rememberedPort = port;
    }
    return port;
}

void WebSocketServiceImpl::runDispatcherLink(int port, ConnectSeries& series) {
    linkPort_ = port;
    client_->start(dispatcherAddress(port), dis::kBackendOrigin);
    if (connected_ || hasElapsedMs(series.lastEnd, kSeriesResetMs)) {
        stampNow(series.start);
        series.tries = 0;
    }
    stampNow(series.lastEnd);
    connected_ = false;
    ++series.tries;
    if (series.tries > kGiveUpTries && hasElapsedMs(series.start, kGiveUpMs)) {
        KLOG_ERROR("Can't connect to dispatcher, try count: {}, time: {}ms", series.tries,
                   elapsedMs(series.start));
        KLOG_INFO("Korvel will be restarted");
        requestStop();
    }
}

void WebSocketServiceImpl::onDispatcherConnected() {
    KLOG_INFO("onWssClientConnected!!!");
    connected_ = true;
    {
        std::lock_guard<std::mutex> lock(linkReadingMutex_);
        linkReadingPaused_ = false;  // a new connection reads
    }
    clearCrashingMarker();
    // The web connections of an earlier link are forgotten on the loop thread, where every worker
    // call is made. No text of this link is read before that is done, so none of them meets a
    // record of the earlier link's; no text of the earlier link is handed on after.
    foreignTexts_->clear();
    std::unique_lock<std::mutex> lock(forgetMutex_);
    forgetRequested_ = true;
    wakeup_.signal();
    while (forgetRequested_ && !stop_)
        forgotten_.wait_for(lock, std::chrono::milliseconds(kStopCheckMs));
}

bool WebSocketServiceImpl::forgetEarlierLink() {
    {
        std::lock_guard<std::mutex> lock(forgetMutex_);
        if (!forgetRequested_)
            return false;
    }
    for (const std::string& id : connections_.getConnectionIds())
        dispatcher_->onDisconnected(id);
    {
        std::lock_guard<std::mutex> lock(forgetMutex_);
        forgetRequested_ = false;
    }
    forgotten_.notify_all();
    return true;
}

void WebSocketServiceImpl::onDispatcherMessage(const std::string& text) {
    // Which connection a text is of shows at its end. One of a connection the user has not allowed
    // is read on another thread: a page of any origin may send many long ones, and the allowed
    // connections' texts that follow them on the link must not wait while they are parsed.
    std::string origin;
    std::string source;
    if (dis::readRelayedMembers(text, origin, source)) {
        const ConnectionsHolder::Record record = connectionFor(source, origin);
        if (foreignTexts_->holds(source) || !record->isAllowed()) {
            foreignTexts_->push(source, text);
            followBacklog();
            return;
        }
    }
    rpc::Message message;
    if (!readDispatcherMessage(text, message))
        return;
    // Behind the connection's texts that are still being read, if any.
    if (!foreignTexts_->pushBehind(message.getString("source"), message))
        incoming_.pushMove(message);
    followBacklog();
}

bool WebSocketServiceImpl::readDispatcherMessage(const std::string& text, rpc::Message& message) {
    rpc::Result result;
    message = rpc::Message(text, result);
    if (result.code != 0) {
        KLOG_ERROR("couldn't parse incoming message: {}", result.text);
        return false;
    }
    const std::string source = message.getString("source");
    return acceptConnectionMessage(connectionFor(source, message.getString("origin")), source, text,
                                   message, result);
}

ConnectionsHolder::Record WebSocketServiceImpl::connectionFor(const std::string& id,
                                                              const std::string& origin) {
    ConnectionsHolder::Record record = connections_.getConnection(id);
    if (record) {
        KLOG_TRACE("{} connected", id);
        return record;
    }
    onNewConnection(id, origin);
    record = connections_.getConnection(id);
    if (!record)
        throw std::runtime_error("couldn't find connection info for this connectionId");
    return record;
}

bool WebSocketServiceImpl::readForeignText(const std::string& id, const std::string& text,
                                           rpc::Message& message) {
    rpc::Result result;
    message = rpc::Message(text, result);
    if (result.code == 0 && message.getString("source") != id) {
        KLOG_ERROR("a text of {} on the link names another source, '{}': discarded", id,
                   message.getString("source"));
        return false;
    }
    return acceptConnectionMessage(connections_.getConnection(id), id, text, message, result);
}

void WebSocketServiceImpl::onNewConnection(const std::string& id, const std::string& origin) {
    const ConnectionIssue issue = activeIssue_;
    if (issue == ConnectionIssue::CRASH) {
        KLOG_INFO("simulating crash issue");
        std::abort();
    }
    if (issue == ConnectionIssue::CONNECTION_DROP) {
        KLOG_INFO("simulating connection_drop issue");
        throw ext::Exception("something bad happened");
    }
    KLOG_TRACE("Creating new connection info");
    const ConnectionsHolder::Record record = connections_.createConnection(id, origin);
    if (isTrustedOrigin(record->getOriginType())) {
        admit(*record);
        return;
    }
    switch (whitelistDecision(cfg::liveConfig().get("whitelist", json::object()), origin)) {
        case WhitelistDecision::Allowed:
            KLOG_TRACE("origin '{}' is in the whitelist", origin);
            admit(*record);
            break;
        case WhitelistDecision::Blocked:
            KLOG_WARN("origin '{}' is in the blacklist", origin);
            record->setBlocked();
            break;
        case WhitelistDecision::Unlisted:
            KLOG_WARN("origin '{}' is not in the whitelist", origin);
            promptForOrigin(origin);
            break;
    }
}

void WebSocketServiceImpl::promptForOrigin(const std::string& origin) {
    std::lock_guard<std::mutex> lock(promptMutex_);
    if (refusedUnanswered_.count(origin) != 0) {
        KLOG_DEBUG("nobody could answer for origin '{}' before: not asking again", origin);
        return;
    }
    const auto last = promptTimes_.find(origin);
    if (last != promptTimes_.end() && !hasElapsedMs(last->second, kPromptPauseMs)) {
        const std::int64_t age = elapsedMs(last->second);
        KLOG_TRACE("last user action was {} ago; waiting {}", formatDuration(age),
                   formatDuration(kPromptPauseMs - age));
        return;
    }
    if (openPrompts_.count(origin) != 0) {
        KLOG_DEBUG("the connection request for origin '{}' is still open", origin);
        return;
    }
    if (!gui_->isClosed()) {
        openPrompts_.insert(origin);
        gui_->showConnectionAlert(origin);
    }
    stampNow(promptTimes_[origin]);
}

void WebSocketServiceImpl::onConnectionAnswer(const std::string& origin,
                                              gui::ConsentAnswer answer) {
    {
        std::lock_guard<std::mutex> lock(promptMutex_);
        openPrompts_.erase(origin);
        if (answer == gui::ConsentAnswer::Unanswered) {
            // Nobody said yes: the origin stays refused for the life of the process, and nothing
            // is stored, since nobody made a decision.
            refusedUnanswered_.insert(origin);
            KLOG_INFO("origin '{}' refused: nobody could be asked", origin);
            return;
        }
        if (answer == gui::ConsentAnswer::Dismissed) {
            // No decision either, but somebody can be asked: the origin's next connection asks
            // again (not sooner than the pause after this request).
            KLOG_INFO("the connection request for origin '{}' was dismissed", origin);
            return;
        }
    }
    const bool allowed = answer == gui::ConsentAnswer::Allow;
    KLOG_INFO("origin '{}' {} by the user", origin, allowed ? "allowed" : "blocked");
    gui::setWhitelistRecord(cfg::liveConfig(), origin, allowed, false);
    connections_.forEach([&](const std::string&, const ConnectionsHolder::Record& record) {
        if (record->getOrigin() != origin)
            return;
        if (allowed)
            admit(*record);
        else
            record->setBlocked();
    });
}

void WebSocketServiceImpl::admit(ConnectionInfo& record) {
    record.setAllowed();
    // The dispatcher holds the texts of a connection nobody admitted to short bounds. Its own
    // notices (of connections that went) are no connection of its.
    if (record.getOriginType() != OriginType::DISPATCHER)
        client_->send(dis::backendRequest(dis::kAdmittedCommand, record.id()));
}

void WebSocketServiceImpl::followBacklog() {
    // The texts still to be read count as queued; a held queue, which waits for its page, does
    // not.
    const std::size_t all = connections_.queuedBytes();
    const std::size_t queued =
        all - std::min(all, connections_.heldBytes()) + foreignTexts_->bytes();
    const std::size_t waiting = incoming_.size() + foreignTexts_->size();
    std::lock_guard<std::mutex> lock(linkReadingMutex_);
    if (!linkReadingPaused_ && (queued >= kQueuesHighWater || waiting >= kIncomingHighWater)) {
        KLOG_DEBUG(
            "{} bytes queued for the connections, {} messages for the loop: the link is "
            "not read",
            queued, waiting);
        linkReadingPaused_ = true;
        client_->pauseReading();
    } else if (linkReadingPaused_ && queued < kQueuesLowWater && waiting < kIncomingLowWater) {
        KLOG_DEBUG(
            "{} bytes queued for the connections, {} messages for the loop: the link is "
            "read again",
            queued, waiting);
        linkReadingPaused_ = false;
        client_->resumeReading();
    }
}

void WebSocketServiceImpl::onConnectionMessage(const std::string& id, const std::string& text) {
    rpc::Result result;
    rpc::Message message(text, result);
    if (acceptConnectionMessage(connections_.getConnection(id), id, text, message, result))
        incoming_.pushMove(message);
}

bool WebSocketServiceImpl::acceptConnectionMessage(const ConnectionsHolder::Record& record,
                                                   const std::string& id, const std::string& text,
                                                   const rpc::Message& message,
                                                   const rpc::Result& result) {
    if (!record) {
        KLOG_ERROR("couldn't find connection info for id '{}', discarded message of {} bytes", id,
                   text.size());
        return false;
    }
    const std::string origin = record->getOrigin();
    stampActivity();
    const std::string type = message.getString("message");
    if (result.code != 0 || (type != "M_SCREEN_CONTROL" && type != "M_MOUSE")) {
        const int severity = record->getOriginType() == OriginType::WATCHDOG ? severityLevel::trace
                                                                             : severityLevel::info;
        KLOG(severity, "recv [{}] <- '{}' ({}): {}", id, origin, text.size(),
             type.empty() ? std::string("<no type>") : type);
        if (debugEnabled())
            KLOG_DEBUG("recv [{}] content: {}", id, redactedLogText(text));
    }
    if (result.code != 0) {
        KLOG_ERROR("couldn't parse incoming message: {}", result.text);
        return false;
    }
    return true;
}

// ------------------------------------------------------------------------------------------------
// The loop

void WebSocketServiceImpl::stampActivity() {
    std::lock_guard<std::mutex> lock(activityMutex_);
    stampNow(lastActivity_);
}

void WebSocketServiceImpl::requestStop() {
    stop_ = true;
    wakeup_.signal();
}

void WebSocketServiceImpl::loopThread() {
    LogScopeGuard scope("server");
    KLOG_INFO("loopThread");
    try {
        // Every producer of the loop's work signals the wakeup, so an idle loop sleeps until
        // there is something to do and a signal that came during a round is not lost.
        while (!stop_) {
            if (!loopStep() && !stop_)
                wakeup_.wait(-1);
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("loop thread terminated with exception: {}", e.what());
        Singleton<UsageReporter>::instance().sendIntegrationEvent(UsageEvent::KorvelSelfRestarted,
                                                                  json::object());
        if (!destroying_ && options_.restartOnLoopFailure) {
            const int rc = kvl_platform_restart_self();
            if (rc != 0)
                KLOG_ERROR("platform api returned error code {}", rc);
            // The new process grabs the same keys, and X grants a key to one client only.
            clearAllHotkeys();
            // The new process takes the instance names after its delay.
            SingleInstanceGuard::releaseAll();
        }
        stop_ = true;
    }
    gui_->closeApp();
    KLOG_INFO("loopThread exit");
}

bool WebSocketServiceImpl::loopStep() {
    bool worked = forgetEarlierLink();
    if (dispatcher_->collectWorkerMessages()) {
        stampActivity();
        worked = true;
    }
    for (auto& [name, message] : dispatcher_->applications().getProcessMessages()) {
        connections_.enqueueToApplication(name, message, true);
        worked = true;
    }
    worked = processIncoming() || worked;
    // A link that holds much already is left to drain; its drain callback wakes the loop.
    for (const std::string& id : connections_.getPendingConnections()) {
        if (linkIsFull())
            break;
        flushConnection(id);
        worked = true;
    }
    // A connection whose queue passed its bound (logged there) is closed by the dispatcher; the
    // request goes past the queues, whatever the link holds.
    for (const std::string& id : connections_.takeOverflowed())
        client_->send(dis::backendRequest(dis::kDisconnectCommand, id, "output queue full"));
    followBacklog();
    return worked;
}

bool WebSocketServiceImpl::linkIsFull() const {
    return client_->queuedBytes() >= kLinkHoldBytes;
}

bool WebSocketServiceImpl::processIncoming() {
    // What comes in while this runs waits for the next round, as does what is left after a
    // second: the workers' answers and the connections' output go out in between, however fast the
    // link keeps bringing texts.
    TimePoint start = 0;
    stampNow(start);
    bool any = false;
    for (std::size_t left = incoming_.size(); left > 0 && !hasElapsedMs(start, kStepBudgetMs);
         --left) {
        rpc::Message message = incoming_.pop();
        if (message.empty())
            continue;
        any = true;
        stampActivity();
        // The router takes the message; what the log of a failure names is kept aside.
        std::string type = message.getString("message");
        std::string source = message.getString("source");
        try {
            parser_->route(std::move(message));
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't process incoming message '{}' from {}: {}", type, source,
                       e.what());
        }
    }
    return any;
}

namespace {

// The connection issue the settings simulate, done to the text about to be sent; false when the
// text is to be dropped.
bool applySimulatedIssue(ConnectionIssue issue, std::string& text) {
    switch (issue) {
        case ConnectionIssue::NO_RESPONSE:
            KLOG_INFO("simulating no_response issue");
            return false;
        case ConnectionIssue::INVALID_MESSAGE_FORMAT:
            KLOG_INFO("simulating invalid_message_format issue");
            text = "&$@(*F{(*#&$)FJ}})#%&";
            return true;
        case ConnectionIssue::INVALID_MESSAGE_DATA:
            KLOG_INFO("simulating invalid_message_data issue");
            text = "{ \"hello_world\": true }";
            return true;
        default:
            return true;
    }
}

}  // namespace

void WebSocketServiceImpl::flushConnection(const std::string& id) {
    const ConnectionsHolder::Record record = connections_.getConnection(id);
    if (!record) {
        KLOG_ERROR("couldn't route messages for non-existent connection id '{}'", id);
        return;
    }
    TimePoint start = 0;
    stampNow(start);
    while (record->hasPendingMessages() && !hasElapsedMs(start, kStepBudgetMs) && !linkIsFull()) {
        const OutgoingPtr message = record->takeOutgoing();
        if (!message || message->text == "{}")
            continue;
        if (!message->error.empty()) {
            KLOG_ERROR("to conn {}: {}", id, message->error);
            continue;
        }
        // The queued text is shared with other connections; only "source" is this one's.
        std::string text = message->textFor(id);
        const std::string origin = record->getOrigin();
        const std::string& type = message->type;
        if (applySimulatedIssue(activeIssue_.load(), text)) {
            const int severity = record->getOriginType() == OriginType::WATCHDOG
                                     ? severityLevel::trace
                                     : severityLevel::info;
            KLOG(severity, "send [{}] -> '{}' ({}): {}", id, origin, text.size(), type);
            if (debugEnabled())
                KLOG_DEBUG("send [{}] content: {}", id, redactedLogText(text));
            if (!client_->send(text))
                KLOG_ERROR("to conn {}: the dispatcher link did not take '{}' ({} bytes)", id, type,
                           text.size());
        }
        stampActivity();
    }
}

}  // namespace kvl
