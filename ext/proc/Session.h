#pragma once

// User sessions as the service core sees them. Session 0 is the system side (root's daemons: the
// service host, the dispatcher, the watchdog); every logged-on user has one user session, numbered
// uid - 999 so that numbers stay small and ports and names can be derived from them. The sessions
// come from systemd-logind where it runs and, where it does not, from the users (uid >= 1000) that
// have running processes.

#include <cstdint>
#include <string>

struct ExtSessionInfo {
    uint64_t sessionId;
    char user[128];  // NUL-terminated UTF-8 user name, empty when it cannot be read
    int32_t locked;  // 1 when the session is locked, else 0
};

using ExtSessionCallback = int32_t (*)(ExtSessionInfo* session, void* context);

// 1 when the session is locked, 0 when it is unlocked, unknown or cannot be queried.
int ext_issessionlocked(uint32_t sessionId);

// Calls the callback once for every active user session in ascending session order. A callback
// that throws is logged and the enumeration goes on. 0 when done (also with no session), -1 for a
// null callback.
int ext_enumsid(ExtSessionCallback callback, void* context);

// The session of the calling process; throws ext::Exception "ext_getsid() returned -10" when the
// system cannot tell.
uint32_t ext_getsid();

// The name of the user the calling process runs as; throws ext::Exception "ext_username()
// returned -10" when it cannot be read.
std::string ext_username();

namespace ext {

constexpr uint32_t kFirstUserUid = 1000;
constexpr uint32_t kSessionUidOffset = 999;

// The session a user id belongs to: 0 (the system side) for root, uid - 999 for users, -1 (no
// session) for every other account: the system accounts below 1000 and nobody run daemons, which
// are neither the system side nor anyone's session.
int64_t session_of_uid(uint32_t uid);

// The session of a running process; -1 when the process cannot be read or belongs to none.
int64_t session_of_pid(int64_t pid);

// The same for a process whose real uid is known already.
int64_t session_of_process(int64_t pid, uint32_t realUid);

// What a process started in a user session needs to know of it.
struct SessionUser {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::string runtimeDir;  // XDG_RUNTIME_DIR of the session
    std::string display;     // the session's X display, empty when none is known
    std::string xauthority;  // the session's X authority file, empty when none is known
    // The kind of the desktop session ("x11", "wayland") and its Wayland display, each empty when
    // none is known: the desktop facilities tell from them whether X11 reaches the whole desktop.
    std::string sessionType;
    std::string waylandDisplay;
};

// Fills user with the user of an active session; false when the session is not active or not a
// user session.
bool session_user(uint32_t sessionId, SessionUser& user);

}  // namespace ext
