#pragma once

// The runtime folders that hold the lock files of named mutexes (and other per-boot objects such as
// sockets), created on first use:
//   per user:   ${XDG_RUNTIME_DIR}/korvel, mode 0700. Without XDG_RUNTIME_DIR:
//               /run/user/<uid>/korvel when that folder is the user's, else a private folder of a
//               random name that this user made in the temporary folder, found through the link
//               "runtime-<host>" in the user's writable folder (Tavrin/Korvel of the XDG
//               configuration folder); for root (the system side, session 0) the folder
//               "session0" inside the system folder.
//   system:     ${KORVEL_SYSTEM_RUNTIME_DIR}, or /run/tavrin when that is unset, mode 01777 (like
//               /tmp) so that every user's processes can claim machine-wide names in it.
// Tests point both at temporary folders through these environment variables.

#include <string>

namespace ext {

// Fills dir with the folder of the scope, creating it when missing. Returns 0, or -10 when the
// folder cannot be created or is not safe to use (not a directory, a symbolic link, or owned by
// another user; for the user folder also open to others).
int runtimeDir(bool perUser, std::string& dir);

}  // namespace ext
