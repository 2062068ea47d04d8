#include "config/WinOptions.h"

#include <exception>

#include <fmt/format.h>

#include "common/OutlookSetup.h"
#include "ext/Exception.h"
#include "ext/ProcessHandle.h"
#include "ext/proc/Session.h"
#include "ext/registry/Registry.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/FsUtils.h"
#include "utils/ServiceFilesystem.h"

namespace kvl {

namespace {

constexpr int kCheckTimeoutMs = 10000;
constexpr int kElevatedTimeoutMs = 10000;
// The wait's result for a time-out, as the system numbers it.
constexpr int kWaitTimeout = 258;

int startCheckInSession(const OiSession& session, ExtWinProcess** process) {
    const std::string program = ServiceFilesystem::executablePath();
    const std::string folder = ServiceFilesystem::baseDir();
    return ext_popensid(program.c_str(), "--check_oi_enabled", folder.c_str(), "",
                        static_cast<std::int64_t>(session.id), process);
}

// A path as one word of an argument text (ext::split_arguments): single-quoted, each quote in it
// closed, escaped and reopened.
std::string quotedWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) {
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

}  // namespace

std::optional<bool> readOutlookIntegrationEnable() {
    try {
        return ext::reg_get_dword(ext::RegRoot::LocalMachine, outlookIntegrationKey,
                                  outlookIntegrationEnableValue) != 0;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool enable(bool flag) {
    if (!ext::reg_set_dword(ext::RegRoot::LocalMachine, outlookIntegrationKey,
                            outlookIntegrationEnableValue, flag ? 1 : 0))
        KLOG_ERROR("couldn't set Enable registry value: {}", "the machine hive was not written");
    applyOutlookIntegrationState();
    return readOutlookIntegrationEnable() == flag;
}

void applyOutlookIntegrationState() {
    KLOG_INFO("checking Outlook Integration install condition");
    const std::optional<bool> on = readOutlookIntegrationEnable();
    if (!on)
        return;
    if (*on) {
        KLOG_INFO("registering Outlook Integration components");
        registerOutlookIntegrationTypeLib();
        registerImProvider();
        registerOutlookAddin(true);
    } else {
        removeOutlookIntegrationComponents();
    }
}

void removeOutlookIntegrationComponents() {
    KLOG_INFO("unregistering Outlook Integration components");
    killOutlookIntegrationProcesses();
    unregisterOutlookAddin();
    unregisterImProvider();
    unregisterOutlookIntegrationTypeLib();
}

std::optional<bool> checkOiEnabled() {
    return checkOiEnabled([](const std::string& path) { return fileCreationTime(path); });
}

std::optional<bool> checkOiEnabled(const std::function<std::int64_t(const std::string&)>& created) {
    if (const auto value = getUserDword("Software\\OutlookIntegration", "enable"))
        return *value != 0;
    try {
        const std::int64_t t = created(joinPath(ext_prefdir(), "settings.json"));
        const bool firstInstall = t == 0;
        const bool isNew = t > kOiSettingsCutOff;
        KLOG_INFO("Outlook Integration first install: {}, new: {}, time: {}", firstInstall, isNew,
                  t);
        return !firstInstall && !isNew;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> anySessionHasOiEnabled() {
    KLOG_INFO("checking oi enabled state");
    std::vector<OiSession> sessions;
    const int rc = ext_enumsid(
        [](ExtSessionInfo* info, void* context) -> int32_t {
            static_cast<std::vector<OiSession>*>(context)->push_back(
                {info->sessionId, info->user, info->locked != 0});
            return 0;
        },
        &sessions);
    if (rc < 0)
        throw ext::Exception("ext_enumsid() returned {}", rc);
    return anySessionHasOiEnabled(sessions, &startCheckInSession, kCheckTimeoutMs);
}

std::optional<bool> anySessionHasOiEnabled(const std::vector<OiSession>& sessions,
                                           const OiCheckStart& start, int timeoutMs) {
    int total = 0;
    int enabled = 0;
    for (const OiSession& session : sessions) {
        if (session.locked)
            continue;
        ext::ProcessHandle child;
        int code = -1;
        try {
            ExtWinProcess* process = nullptr;
            const int rc = start(session, &process);
            if (rc < 0)
                throw ext::Exception("ext_popensid() returned {}", rc);
            child = ext::ProcessHandle(process);
            code = child.wait(timeoutMs);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't check oi enabled state under session {} '{}': {}", session.id,
                       session.user, e.what());
        }
        KLOG_INFO("exit code {}", code);
        // Every session asked counts; only an answer of 1 counts as enabled, so a check that could
        // not run or did not end in time counts as not enabled. Releasing the handle ends a check
        // still running.
        ++total;
        if (code == 1)
            ++enabled;
    }
    KLOG_INFO("{} sessions total, {} have oi enabled", total, enabled);
    if (total == 0)
        return std::nullopt;
    return enabled > 0;
}

bool enableOiElevated(bool flag) {
    return enableOiElevated(flag, "pkexec", kElevatedTimeoutMs);
}

bool enableOiElevated(bool flag, const std::string& elevator, int timeoutMs,
                      const std::string& target) {
    const std::string parameters = fmt::format("--enable_oi={}", flag ? 1 : 0);
    const std::string program = ext::find_in_path(elevator);
    const std::string executable = target.empty() ? ServiceFilesystem::executablePath() : target;
    ExtWinProcess* process = nullptr;
    const int rc =
        program.empty() || executable.empty()
            ? -1
            : ext_popen(program.c_str(), (quotedWord(executable) + " " + parameters).c_str(),
                        ServiceFilesystem::baseDir().c_str(), "", &process);
    if (rc < 0) {
        KLOG_ERROR("ShellExecuteEx failed with code {}", rc);
        return false;
    }
    ext::ProcessHandle handle(process);
    int code = 0;
    try {
        code = handle.wait(timeoutMs);
    } catch (const ext::TimeoutException&) {
        // The elevated start goes on by itself.
        handle.keepRunning = true;
        KLOG_ERROR("WaitForSingleObject failed with code {}", kWaitTimeout);
        return false;
    } catch (const std::exception& e) {
        KLOG_ERROR("WaitForSingleObject failed with code {}", e.what());
        return false;
    }
    if (code != 0) {
        KLOG_ERROR("elevated '{}' ended with exit code {}", parameters, code);
        return false;
    }
    return true;
}

}  // namespace kvl
