#include "ext/proc/Session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#ifdef KORVEL_HAVE_SD_LOGIN
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#endif

#include "ext/Result.h"
#include "ext/linux/ProcFs.h"
#include "ext/linux/SdBus.h"
#include "logging/Log.h"

namespace ext {
namespace {

// The kernel's overflow id: daemons run as "nobody", which is no one's session.
constexpr uint32_t kNobodyUid = 65534;

bool is_session_uid(uint32_t uid) {
    return uid >= kFirstUserUid && uid != kNobodyUid;
}

#ifdef KORVEL_HAVE_SD_LOGIN
bool logind_runs() {
    return sd_booted() > 0 && access("/run/systemd/seats/", F_OK) == 0;
}

// The uids of the active user-class sessions of logind.
std::set<uint32_t> logind_session_uids() {
    std::set<uint32_t> uids;
    char** sessions = nullptr;
    const int count = sd_get_sessions(&sessions);
    for (int i = 0; i < count; ++i) {
        uid_t uid = 0;
        char* sessionClass = nullptr;
        if (sd_session_is_active(sessions[i]) > 0 && sd_session_get_uid(sessions[i], &uid) >= 0 &&
            sd_session_get_class(sessions[i], &sessionClass) >= 0 &&
            std::strcmp(sessionClass, "user") == 0 && is_session_uid(uid))
            uids.insert(uid);
        free(sessionClass);
        free(sessions[i]);
    }
    free(sessions);
    return uids;
}

// Whether logind holds the lock hint of the session (set by the desktop's screen locker).
bool logind_locked_hint(const char* session) {
    const SdBus bus = openSystemBus();
    if (!bus)
        return false;
    char* path = nullptr;
    int locked = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", session, &path) >= 0 &&
        sd_bus_get_property_trivial(bus.get(), "org.freedesktop.login1", path,
                                    "org.freedesktop.login1.Session", "LockedHint", &error, 'b',
                                    &locked) < 0) {
        KLOG_DEBUG("couldn't get the lock state of session {}: {}", session,
                   error.message ? error.message : "unknown error");
        locked = 0;
    }
    sd_bus_error_free(&error);
    free(path);
    return locked != 0;
}

// A user's sessions count as locked when every active one is.
int logind_user_locked(uint32_t uid) {
    char** sessions = nullptr;
    const int count = sd_uid_get_sessions(uid, 1, &sessions);
    bool locked = count > 0;
    for (int i = 0; i < count; ++i) {
        if (locked && !logind_locked_hint(sessions[i]))
            locked = false;
        free(sessions[i]);
    }
    free(sessions);
    return locked ? 1 : 0;
}

// The first value of a session property (sd_session_get_display, sd_session_get_type, ...)
// among the user's sessions that the filter takes; empty when none has one.
template <typename Filter>
std::string logind_session_value(uint32_t uid, int (*get)(const char*, char**), Filter take) {
    char** sessions = nullptr;
    const int count = sd_uid_get_sessions(uid, 1, &sessions);
    std::string found;
    for (int i = 0; i < count; ++i) {
        char* value = nullptr;
        if (found.empty() && get(sessions[i], &value) >= 0 && value && take(std::string(value)))
            found = value;
        free(value);
        free(sessions[i]);
    }
    free(sessions);
    return found;
}

std::string logind_display(uint32_t uid) {
    return logind_session_value(uid, sd_session_get_display,
                                [](const std::string&) { return true; });
}

// The kind of the user's graphical session ("x11" or "wayland"), empty when none is known.
std::string logind_graphical_type(uint32_t uid) {
    return logind_session_value(uid, sd_session_get_type, [](const std::string& type) {
        return type == "x11" || type == "wayland";
    });
}
#else
bool logind_runs() {
    return false;
}
std::set<uint32_t> logind_session_uids() {
    return {};
}
std::string logind_display(uint32_t) {
    return {};
}
std::string logind_graphical_type(uint32_t) {
    return {};
}
int logind_user_locked(uint32_t) {
    return 0;
}
#endif

// Without logind a user's session is the set of that user's processes.
std::set<uint32_t> process_session_uids() {
    std::set<uint32_t> uids;
    for (const pid_t pid : procfs::pids()) {
        const auto status = procfs::status(pid);
        if (status && is_session_uid(status->realUid))
            uids.insert(status->realUid);
    }
    return uids;
}

std::set<uint32_t> active_session_uids() {
    return logind_runs() ? logind_session_uids() : process_session_uids();
}

// The value of a variable in the environment of one of the user's processes.
std::string user_process_variable(uint32_t uid, const std::string& name) {
    const std::string prefix = name + "=";
    for (const pid_t pid : procfs::pids()) {
        const auto status = procfs::status(pid);
        if (!status || status->realUid != uid)
            continue;
        const auto environ = procfs::read_file("/proc/" + std::to_string(pid) + "/environ");
        if (!environ)
            continue;
        size_t start = 0;
        while (start < environ->size()) {
            size_t end = environ->find('\0', start);
            if (end == std::string::npos)
                end = environ->size();
            if (environ->compare(start, prefix.size(), prefix) == 0)
                return environ->substr(start + prefix.size(), end - start - prefix.size());
            start = end + 1;
        }
    }
    return {};
}

void copy_text(char* destination, size_t size, const std::string& text) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(destination, text.data(), n);
    destination[n] = '\0';
}

}  // namespace

int64_t session_of_uid(uint32_t uid) {
    if (uid == 0)
        return 0;
    return is_session_uid(uid) ? int64_t{uid} - kSessionUidOffset : -1;
}

int64_t session_of_process(int64_t pid, uint32_t realUid) {
#ifdef KORVEL_HAVE_SD_LOGIN
    // A process that logind placed in a session belongs to that session's user, whatever uid it
    // switched to.
    uid_t uid = 0;
    if (logind_runs() && sd_pid_get_owner_uid(static_cast<pid_t>(pid), &uid) >= 0)
        return session_of_uid(uid);
#else
    (void)pid;
#endif
    return session_of_uid(realUid);
}

int64_t session_of_pid(int64_t pid) {
    const auto status = procfs::status(static_cast<pid_t>(pid));
    if (!status)
        return -1;
    return session_of_process(pid, status->realUid);
}

bool session_user(uint32_t sessionId, SessionUser& user) {
    if (sessionId == 0)
        return false;
    const uint32_t uid = sessionId + kSessionUidOffset;
    if (!is_session_uid(uid) || active_session_uids().count(uid) == 0)
        return false;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return false;
    user.uid = uid;
    user.gid = found->pw_gid;
    user.name = found->pw_name;
    user.home = found->pw_dir;
    user.shell = found->pw_shell;
    user.runtimeDir = "/run/user/" + std::to_string(uid);
    user.display = logind_display(uid);
    if (user.display.empty())
        user.display = user_process_variable(uid, "DISPLAY");
    user.xauthority = user_process_variable(uid, "XAUTHORITY");
    user.sessionType = logind_graphical_type(uid);
    if (user.sessionType.empty())
        user.sessionType = user_process_variable(uid, "XDG_SESSION_TYPE");
    user.waylandDisplay = user_process_variable(uid, "WAYLAND_DISPLAY");
    return true;
}

}  // namespace ext

int ext_issessionlocked(uint32_t sessionId) {
    // Only logind learns of screen lockers (through their lock hint); without it a session counts
    // as unlocked.
    if (sessionId == 0 || !ext::logind_runs())
        return 0;
    return ext::logind_user_locked(sessionId + ext::kSessionUidOffset);
}

int ext_enumsid(ExtSessionCallback callback, void* context) {
    if (!callback)
        return ext::kBadArguments;
    const auto uids = ext::active_session_uids();
    if (uids.empty())
        KLOG_DEBUG("no logged on user");
    for (const uint32_t uid : uids) {
        ExtSessionInfo info{};
        info.sessionId = static_cast<uint64_t>(ext::session_of_uid(uid));
        ext::copy_text(info.user, sizeof info.user, ext::procfs::user_name(uid));
        info.locked = ext_issessionlocked(static_cast<uint32_t>(info.sessionId));
        try {
            callback(&info, context);
        } catch (const std::exception& e) {
            KLOG_DEBUG("callback throwed exception: {}", e.what());
        }
    }
    return ext::kOk;
}

uint32_t ext_getsid() {
    const int64_t session = ext::session_of_pid(getpid());
    if (session < 0)
        throw ext::Exception("ext_getsid() returned {}", ext::kSystemCallFailed);
    return static_cast<uint32_t>(session);
}

std::string ext_username() {
    const std::string name = ext::procfs::user_name(geteuid());
    if (name.empty()) {
        KLOG_DEBUG("couldn't get user name, rcode {}", errno);
        throw ext::Exception("ext_username() returned {}", ext::kSystemCallFailed);
    }
    return name;
}
