#pragma once

// The environment that points a copy of the program at a test's own folders: the machine-wide
// folder "system" and runtime folder "systemrun", and a user's home "home" and runtime folder
// "run" under root; with Node's module path for the web clients.

#include <map>
#include <string>

namespace kvlt {

inline std::map<std::string, std::string> programEnvironment(const std::string& root) {
    return {{"KORVEL_SYSTEM_DIR", root + "/system"},
            {"KORVEL_SYSTEM_RUNTIME_DIR", root + "/systemrun"},
            {"HOME", root + "/home"},
            {"XDG_CONFIG_HOME", root + "/home/.config"},
            {"XDG_RUNTIME_DIR", root + "/run"},
            {"NODE_PATH", "/usr/share/nodejs"}};
}

}  // namespace kvlt
