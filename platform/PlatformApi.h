#pragma once

// The operating-system-specific functions behind the platform facade and a few services. Results
// follow the platform-layer convention (ext/Result.h): 0 or more success, negative failure, -5 for
// what this platform does not offer.

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/ProxyOverride.h"

// Starts program with parameters through pkexec, which asks for an administrator's consent. Only
// an explicit request of the user elevates. True when pkexec was started.
bool kvl_platform_run_elevated(const char* program, const char* parameters);

struct KvlFileVersionParts {
    int major = 0;
    int minor = 0;
    int build = 0;
};

// The first three numbers of a file's version (its version side file); all 0 when unreadable.
KvlFileVersionParts kvl_platform_file_version_parts(const char* path);

// "major.minor.build" of a file's version into buf (at least 1024 bytes), "0.0.0" when unreadable.
// 0; -1 for a null argument.
int kvl_platform_file_version(char* buf, const char* path);

// The installed telephony integrations as compact JSON into buf (at least 1024 bytes): "tapidriver"
// and "TalvexIU" both with the TAPI driver's version when it is installed, {} otherwise. 0; -10
// when the program folders are unknown.
int kvl_platform_get_versions(char* buf);

// True when the directory exists afterwards; only the last level is created (mode 0700).
bool kvl_platform_mkdir(const char* path);

// What kvl_platform_own_private_dir found.
enum class KvlOwnDir {
    Ready,    // the caller's own folder
    Missing,  // not there, and the caller may not make it there (another's folder holds it)
    Refused,  // there, but not a folder that is the caller's alone
};

// Whether the path is the caller's own folder: created (mode 0700) when missing and the caller
// may, else accepted only as a real folder (no link) that the caller owns and nobody else may
// write into, in a folder (the parent) of root or the caller that nobody else may rename it out
// of (closed to others, or sticky). Anything else is refused, never used: a folder that another
// account made at the name, or one that can be swapped. why (when given) tells why the folder is
// missing or refused, for the log.
KvlOwnDir kvl_platform_own_private_dir(const char* path, std::string* why = nullptr);

// The per-user writable folder: Tavrin/Korvel in the user's RoamingAppData known folder, or the
// machine-wide ProgramData folder for the system side (ServiceFilesystem::isSystemSide: root),
// the same folder as ServiceFilesystem::writableDir; created when missing. 0; -1 bad
// arguments; -10001 or -10002 when a level cannot be created
// (-2 when buf is too small for the path).
int kvl_platform_writable_dir(char* buf, int len);

// Opens a file for reading in binary mode; the caller closes the stream. 0, -1 bad arguments, -10.
int kvl_platform_fopen(const char* path, FILE** stream);

// Starts the maker's desktop application for a link (the installed q-lark application for links
// that contain "q-lark", else the installed Palvane application, as common/AppsHelper finds them)
// with the link as its one argument; when it is not installed or cannot be started, opens the link
// with the desktop's handler. 0; -1 for a null or empty link.
int kvl_platform_open_url(const char* url);

// Opens a file or link with the desktop's handler (xdg-open with the target as its one argument;
// no shell). 0; -1 for a null or empty target.
int kvl_platform_run_program(const char* target);

// Adds host to the proxy-bypass list ("ProxyOverride" under the current user's
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings", or the store installed by
// setProxyOverrideStore): 1 already listed, 0 written, -1 the list cannot be read (nothing is
// written then) or bad argument, -2 the settings cannot be opened, -3 the write failed.
int kvl_platform_add_proxy_override(const char* host);

// Makes the hosts file map host to 127.0.0.1 (line "127.0.0.1<tab><tab>host"). 1 already present,
// 0 added or replaced, -1 bad argument, -10 failure.
int kvl_platform_add_hosts_entry(const char* host);

// Hands text to the running per-session instance of this user through its pipe. 0 when delivered,
// -1 for a null or empty text, -10 when it could not be delivered (no pipe client yet, or no
// instance listening).
int kvl_platform_send_to_instance(const char* text);

// Starts the own executable anew with the one argument "--delay=5". 0 when started, else negative.
int kvl_platform_restart_self();

// The system's contact list (appended to contacts, an array of contact objects) and contact view
// (of an id or a number): no Linux desktop offers them. Log the fact and throw ext::Exception
// "platform api returned error code -5".
[[noreturn]] void kvl_platform_get_contacts(nlohmann::json& contacts);
[[noreturn]] void kvl_platform_show_contact(const std::string& idOrNumber);

// The system panes where the user grants the accessibility and contacts permissions: no Linux
// desktop has them. Log "kvl_platform_open_apple_..._pane() is not supported" and return -5.
int kvl_platform_open_apple_accessibility_pane();
int kvl_platform_open_apple_contacts_pane();

namespace platform {

// Replaces the registry store behind kvl_platform_add_proxy_override (tests); null restores it.
void setProxyOverrideStore(std::shared_ptr<ProxyOverrideStore> store);

}  // namespace platform
