#include "service/watchdog/WatchdogServiceImpl.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "config/WinOptions.h"
#include "ext/Exception.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "ext/registry/Registry.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "platform/Platform.h"
#include "service/RunMode.h"
#include "service/watchdog/WatchdogConnection.h"
#include "utils/BuildStamp.h"
#include "utils/FsUtils.h"
#include "utils/IntervalStart.h"
#include "utils/ServiceFilesystem.h"
#include "utils/Utils.h"

namespace kvl {

namespace {

constexpr const char* kLogScope = "watchdog";
constexpr const char* kLogFile = "kwdlog.txt";
constexpr int kLogRotationKb = 10240;
// The main thread sleeps until the stop; it looks at the flag again at least this often.
constexpr std::int64_t kIdleWaitMs = 60000;
constexpr std::int64_t kProbePollMs = 100;
constexpr int kProbeAttempts = 5;
constexpr int kProbeDelayMs = 100;
constexpr int kDummyLaunchAttempts = 5;
constexpr int kDummyPortAttempts = 20;
constexpr std::int64_t kDummyPortPollMs = 500;
constexpr std::int64_t kCheckOiWaitMs = 10000;
constexpr std::uint32_t kOiDecisionDelaySeconds = 86400;
constexpr const char* kLegacyHeadsetName = "headsetintegration";
constexpr const char* kOiKey = "Software\\Tavrin\\OutlookIntegration";
constexpr const char* kKorvelKey = "SOFTWARE\\Tavrin\\Korvel";

// What a program started in a user's session needs of the system side's locations when they are
// not the standard ones (a relocated installation, or tests): the machine-wide folder with the
// endpoint's certificate, the system runtime folder and the hosts file.
std::string systemLocationsEnvironment() {
    std::string entries;
    for (const char* name : {"KORVEL_SYSTEM_DIR", "KORVEL_SYSTEM_RUNTIME_DIR", "KORVEL_HOSTS_FILE",
                             "KORVEL_PROGRAM_FILES"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        if (!entries.empty())
            entries += ';';
        entries += std::string(name) + '=' + value;
    }
    return entries;
}

// The processes of the image name that keep accepts; failed tells whether /proc could be read.
template <typename Keep>
std::vector<ProcessEntry> processesNamed(const std::string& imageName, Keep keep, bool& failed) {
    std::vector<ProcessEntry> kept;
    failed = false;
    try {
        kept = ext::processes_named(imageName);
    } catch (const std::exception&) {
        failed = true;
    }
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const ProcessEntry& process) { return !keep(process); }),
               kept.end());
    return kept;
}

// Whether any user session had the Outlook integration enabled: the program is run with
// "--check_oi_enabled" in each unlocked session, with the system's folders in its environment.
std::optional<bool> anySessionHasOiEnabled(const std::string& executable,
                                           const std::vector<SessionEntry>& sessions) {
    KLOG_INFO("checking oi enabled state");
    std::vector<OiSession> checked;
    for (const SessionEntry& entry : sessions)
        checked.push_back({static_cast<std::uint64_t>(entry.sessionId), entry.user, entry.locked});
    const std::string folder = kvl::directoryOf(executable);
    const std::string environment = systemLocationsEnvironment();
    return kvl::anySessionHasOiEnabled(
        checked,
        [&](const OiSession& session, ExtWinProcess** process) {
            return ext_popensid(executable.c_str(), "--check_oi_enabled", folder.c_str(),
                                environment.c_str(), static_cast<std::int64_t>(session.id),
                                process);
        },
        static_cast<int>(kCheckOiWaitMs));
}

}  // namespace

std::string legacyHeadsetProgramPath() {
    return ext::known_folder_path(ExtKnownFolder::ProgramFilesX86) +
           "/Tavrin/HeadsetIntegration/headsetintegration";
}

WatchdogServiceImpl::WatchdogServiceImpl(const WatchdogOptions& givenOptions)
    : options(givenOptions),
      restartTracker("korvel", KvlRestartTracker::kDayNs, 30 * KvlRestartTracker::kMinuteNs) {
    if (!options.runModeOf)
        throw ext::Exception("the watchdog needs the program's run-mode reading");
    if (options.executable.empty())
        options.executable = ServiceFilesystem::executablePath();
    if (options.legacyHeadsetPath.empty())
        options.legacyHeadsetPath = legacyHeadsetProgramPath();
    if (!options.settings) {
        options.settings = std::make_shared<cfg::LiveSystemModeSettings>(cfg::Watchdog);
        watchesLiveSettings = true;
    }
    imageName = ext::image_name(options.executable);
    KLOG_INFO("debugger {} attached", isDebuggerAttached() ? "is" : "is not");
    if (options.configureLogFile)
        Logger::configure(ServiceFilesystem::writableDir(), kLogFile, kLogRotationKb);
    KLOG_INFO("------------");
    KLOG_INFO("Korvel Watchdog {} ({} {})", KORVEL_VERSION_TEXT, kvl::buildDate(),
              kvl::buildTime());
    logSystemInfo();
    KLOG_INFO("base dir: {}", ServiceFilesystem::baseDir());
    KLOG_INFO("writable dir: {}", ServiceFilesystem::writableDir());
    KLOG_INFO("resource dir: {}", ServiceFilesystem::resourcesDir());
    KLOG_INFO("scripts dir: {}", ServiceFilesystem::scriptsDir());
    reloadSettings();
    ServiceFilesystem::sanitizeWritableDir(garbageLifespanDays.load());
    if (watchesLiveSettings) {
        cfg::liveConfigOf(cfg::Watchdog)
            .setChangeCallback(reinterpret_cast<std::uintptr_t>(this),
                               [this] { reloadSettings(); });
    }
}

WatchdogServiceImpl::~WatchdogServiceImpl() {
    stopFlag = true;
    if (watchesLiveSettings) {
        cfg::liveConfigOf(cfg::Watchdog)
            .setChangeCallback(reinterpret_cast<std::uintptr_t>(this), nullptr);
    }
}

void WatchdogServiceImpl::reloadSettings() {
    LogScopeGuard scope(kLogScope);
    garbageLifespanDays = cfg::applySystemModeSettings(*options.settings);
}

void WatchdogServiceImpl::run(int /*argc*/, char** /*argv*/) {
    LogScopeGuard scope(kLogScope);
    {
        IntervalStart hostsCheck([this] { checkHostsEntry(); }, options.hostsCheckMs,
                                 IntervalStart::FixedRate, "hosts_check");
        IntervalStart runCheck([this] { checkRunning(); }, options.runCheckMs,
                               IntervalStart::FixedRate, "run_check");
        IntervalStart connCheck([this] { checkDispatcherConnection(); }, options.connCheckMs,
                                IntervalStart::FixedDelay, "conn_check");
        IntervalStart headsetCheck([this] { headsetIntegrationKilling(); }, options.headsetCheckMs,
                                   IntervalStart::FixedDelay, "hi_check");
        while (!stopFlag)
            stopFlag.sleepFor(kIdleWaitMs);
        // The tasks end in the reverse order of their start, as their destructors run.
    }
}

void WatchdogServiceImpl::checkHostsEntry() {
    KLOG_DEBUG("checking etc/hosts entry");
    if (!platform::ensureHostsEntry(wss::TlsSettings::defaults().hostName))
        KLOG_ERROR("couldn't add hosts entry");
}

std::vector<SessionEntry> WatchdogServiceImpl::enumerateSessions() {
    std::vector<SessionEntry> sessions;
    const int rc = ext_enumsid(
        [](ExtSessionInfo* session, void* context) -> int32_t {
            static_cast<std::vector<SessionEntry>*>(context)->push_back(
                {static_cast<std::int64_t>(session->sessionId), session->user,
                 session->locked != 0});
            return 0;
        },
        &sessions);
    if (rc < 0)
        throw ext::Exception("ext_enumsid() returned {}", rc);
    if (options.watchesSession) {
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [this](const SessionEntry& session) {
                                          return !options.watchesSession(session.sessionId);
                                      }),
                       sessions.end());
    }
    return sessions;
}

void WatchdogServiceImpl::checkRunning() {
    KLOG_DEBUG("START checkRunning");
    const std::vector<ProcessEntry> instances = findInstances(Scope::UserSessions, kModeService);
    KLOG_DEBUG("found {} korvel instances", instances.size());
    KLOG_DEBUG("enumerating user sessions");
    const std::vector<SessionEntry> sessions = enumerateSessions();
    std::set<std::int64_t> current;
    for (const SessionEntry& session : sessions)
        current.insert(session.sessionId);
    KLOG_DEBUG("found {} active sessions", sessions.size());

    int number = 0;
    for (const SessionEntry& session : sessions) {
        KLOG_DEBUG("session {}: sid={}, locked: {}, username={}", ++number, session.sessionId,
                   session.locked, session.user);
        if (session.locked)
            continue;
        KLOG_DEBUG("checking if userspace korvel is running under this session");
        if (std::any_of(instances.begin(), instances.end(), [&](const ProcessEntry& instance) {
                return instance.sessionId == session.sessionId;
            }))
            continue;
        KLOG_WARN("no korvel instances are running under session {} '{}'", session.sessionId,
                  session.user);
        if (!restartTracker.tryRestart(session.sessionId))
            continue;
        KLOG_INFO("KvlRestartTracker allowed to start korvel under session {}", session.sessionId);
        KLOG_INFO("Launching {}", options.executable);
        try {
            ExtWinProcess* process = nullptr;
            const int rc =
                ext_popensid(options.executable.c_str(), "--unelevate",
                             kvl::directoryOf(options.executable).c_str(),
                             systemLocationsEnvironment().c_str(), session.sessionId, &process);
            if (rc < 0)
                throw ext::Exception("ext_popensid() returned {}", rc);
            ext::ProcessHandle handle(process);
            handle.keepRunning = true;
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't launch korvel under session {} '{}': {}", session.sessionId,
                       session.user, e.what());
        }
    }

    std::set<std::int64_t> newSessions;
    std::set_difference(current.begin(), current.end(), knownSessions.begin(), knownSessions.end(),
                        std::inserter(newSessions, newSessions.end()));
    if (!newSessions.empty()) {
        KLOG_DEBUG("user login detected");
        decideOiEnable();
        launchCleanPerUserInstallations(newSessions);
    }
    knownSessions = std::move(current);
}

void WatchdogServiceImpl::checkDispatcherConnection() {
    KLOG_DEBUG("START checkDispatcherConnection");
    const std::vector<ProcessEntry> dispatchers = findInstances(Scope::SystemSide, kModeDispatcher);
    if (dispatchers.empty()) {
        KLOG_DEBUG("no Dispatcher instances found");
        return;
    }
    if (dispatchers.size() > 1) {
        KLOG_ERROR("More than one Dispatcher instances found!");
        for (const ProcessEntry& dispatcher : dispatchers)
            killProcess(dispatcher.pid);
        return;
    }
    const std::int64_t pid = dispatchers.front().pid;
    const int port = ext::tcp_port_by_pid(pid);
    if (port < 0) {
        KLOG_DEBUG("Dispatcher has no open port");
        return;
    }
    if (checkPort(pid, port))
        return;
    KLOG_WARN("Dispatcher didn't respond");
    if (checkDummyWss()) {
        KLOG_INFO("Dispatcher instance need to be restarted, pid: {}", pid);
        killProcess(pid);
    } else {
        KLOG_ERROR("dummywss didn't respond; restarting watchdog");
        stopFlag = true;
    }
}

bool WatchdogServiceImpl::checkPort(std::int64_t pid, int port) {
    if (stopFlag)
        return true;
    try {
        bool answered = false;
        {
            WatchdogConnection connection;
            connection.start(port, kProbeAttempts, kProbeDelayMs);
            TimePoint start = 0;
            stampNow(start);
            while (!stopFlag && !hasElapsedMs(start, options.probeTimeoutMs)) {
                const WatchdogConnection::Status status = connection.status();
                if (status == WatchdogConnection::RECEIVED_HELLO ||
                    status == WatchdogConnection::ABORTED)
                    break;
                sleepUnlessStopped(kProbePollMs, stopFlag);
            }
            answered = connection.status() == WatchdogConnection::RECEIVED_HELLO;
        }
        if (answered)
            KLOG_DEBUG("successfully connected to korvel {} on port {}", pid, port);
        return answered;
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't check port {}: {}", port, e.what());
        return false;
    }
}

bool WatchdogServiceImpl::checkDummyWss() {
    KLOG_DEBUG("checking dummywss connection");
    std::int64_t pid = -1;
    ext::ProcessHandle handle;
    bool launched = false;
    for (int attempt = 0; attempt < kDummyLaunchAttempts && !launched; ++attempt) {
        launched = launchDummyWss(pid, handle);
        sleepUnlessStopped(100, stopFlag);
    }
    if (!launched) {
        handle.close();
        return false;
    }
    int port = -1;
    for (int attempt = 0; attempt < kDummyPortAttempts && port < 0 && !stopFlag; ++attempt) {
        sleepUnlessStopped(kDummyPortPollMs, stopFlag);
        port = ext::tcp_port_by_pid(pid);
    }
    const bool result = port >= 1 && checkPort(pid, port);
    try {
        handle.kill();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't kill dummywss process: {}", e.what());
    }
    handle.close();
    return result;
}

bool WatchdogServiceImpl::launchDummyWss(std::int64_t& pid, ext::ProcessHandle& handle) {
    try {
        ExtWinProcess* process = nullptr;
        const int rc = ext_popen(options.executable.c_str(), "--dummywss",
                                 ServiceFilesystem::baseDir().c_str(), "", &process);
        if (rc < 0)
            throw ext::Exception("ext_popen() returned {}", rc);
        handle = ext::ProcessHandle(process);
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't launch dummywss: {}", e.what());
        return false;
    }
    try {
        pid = handle.pid();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't get dummywss process id: {}", e.what());
        return false;
    }
    return true;
}

void WatchdogServiceImpl::killProcess(std::int64_t pid) {
    KLOG_INFO("killing proceess pid: {}", pid);
    try {
        ext_pkillid(pid);
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't kill process {}: {}", pid, e.what());
    }
}

void WatchdogServiceImpl::headsetIntegrationKilling() {
    KLOG_DEBUG("START headsetIntegrationKilling");
    const std::vector<ProcessEntry> found = findLegacyHeadsetProcesses();
    if (found.empty())
        return;
    KLOG_INFO("found {} Headse Integration instances", found.size());
    for (const ProcessEntry& process : found)
        killProcess(process.pid);
}

std::vector<ProcessEntry> WatchdogServiceImpl::findInstances(Scope scope, int mode) {
    KLOG_DEBUG("enumerating korvel instances");
    bool failed = false;
    std::vector<ProcessEntry> kept = processesNamed(
        imageName,
        [&](const ProcessEntry& process) {
            // The system side is where the service host runs the dispatcher and the probes; a
            // process of the same name in a user's session is that user's, never ours to end, and
            // one of an account of no session (a daemon's) belongs to neither.
            if (scope == Scope::UserSessions ? process.sessionId <= 0 : process.sessionId != 0)
                return false;
            try {
                const int found = options.runModeOf(processCommandLine(process.pid));
                return found == mode || (scope == Scope::SystemSide && found == kModeDummyWss);
            } catch (const std::exception& e) {
                KLOG_DEBUG("couldn't get korvel run mode: {}", e.what());
                return false;
            }
        },
        failed);
    if (failed)
        KLOG_ERROR("enumproc exception");
    return kept;
}

std::vector<ProcessEntry> WatchdogServiceImpl::findLegacyHeadsetProcesses() {
    bool failed = false;
    std::vector<ProcessEntry> kept = processesNamed(
        kLegacyHeadsetName,
        [&](const ProcessEntry& process) {
            // Only the program at its install path: a user's own program that merely has the
            // name is left alone.
            return process.imagePath == options.legacyHeadsetPath;
        },
        failed);
    if (failed)
        KLOG_ERROR("enumproc exception, procrss name: {}", kLegacyHeadsetName);
    return kept;
}

void WatchdogServiceImpl::decideOiEnable() {
    if (ext::reg_value_exists(ext::RegRoot::LocalMachine, kOiKey, "Enable"))
        return;
    KLOG_INFO("oi enable value is unset");
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    std::uint32_t recorded = 0;
    try {
        recorded = ext::reg_get_dword(ext::RegRoot::LocalMachine, kOiKey, "InstallationTime");
    } catch (const std::exception&) {
        ext::reg_set_dword(ext::RegRoot::LocalMachine, kOiKey, "InstallationTime", now);
        recorded = now;
    }
    std::optional<bool> answer;
    try {
        answer = anySessionHasOiEnabled(options.executable, enumerateSessions());
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't enumerate sessions: {}", e.what());
    }
    if (!answer) {
        KLOG_INFO("no active users detected, the decision will be made later");
        return;
    }
    const std::uint32_t waited = now - recorded;
    if (*answer || waited >= kOiDecisionDelaySeconds) {
        KLOG_INFO("{} oi", *answer ? "enabling" : "disabling");
        ExtWinProcess* process = nullptr;
        const std::string arguments = fmt::format("--enable_oi={}", *answer ? 1 : 0);
        const int rc = ext_popen(options.executable.c_str(), arguments.c_str(),
                                 ServiceFilesystem::baseDir().c_str(), "", &process);
        if (rc < 0) {
            KLOG_ERROR("couldn't launch 'enable_oi' command: {}",
                       ext::Exception("ext_popen() returned {}", rc).what());
            return;
        }
        ext::ProcessHandle handle(process);
        handle.keepRunning = true;
        return;
    }
    KLOG_INFO("no users have oi enabled, waiting {}",
              formatDuration(static_cast<std::int64_t>(kOiDecisionDelaySeconds - waited) * 1000));
}

void WatchdogServiceImpl::launchCleanPerUserInstallations(const std::set<std::int64_t>& sessions) {
    try {
        if (!ext::reg_value_exists(ext::RegRoot::LocalMachine, kKorvelKey, "installedBy") ||
            ext::reg_get_string(ext::RegRoot::LocalMachine, kKorvelKey, "installedBy") != "msi")
            return;
    } catch (const std::exception& e) {
        KLOG_ERROR("error: {}", e.what());
        return;
    }
    for (std::int64_t session : sessions) {
        KLOG_DEBUG("Launch cleanPerUserInstallations instance under session id {}", session);
        ExtWinProcess* process = nullptr;
        const int rc = ext_popensid(options.executable.c_str(), "--cleanPerUserInstallations",
                                    kvl::directoryOf(options.executable).c_str(),
                                    systemLocationsEnvironment().c_str(), session, &process);
        if (rc < 0) {
            KLOG_ERROR(
                "couldn't launch cleanPerUserInstallations instance under session id {} : {}",
                session, ext::Exception("ext_popensid() returned {}", rc).what());
            continue;
        }
        ext::ProcessHandle handle(process);
        handle.keepRunning = true;
    }
}

std::unique_ptr<WatchdogService> WatchdogService::create(const WatchdogOptions& options) {
    return std::make_unique<WatchdogServiceImpl>(options);
}

}  // namespace kvl
