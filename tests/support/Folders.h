#pragma once

// Helpers of the platform tests: a temporary folder joined with '/', environment variables set for
// the life of a scope (the platform layer reads its folders from the environment), whole-file
// reads and writes, and the entries of a folder.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/Command.h"
#include "support/Poll.h"

namespace kvlt {

// The shared temporary folder, joined with '/'.
class PlatformDir : public TempDir {
  public:
    PlatformDir() : TempDir("kvlt_platform_") {}
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = ::getenv(name_.c_str()))
            old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// The user and machine folders of the platform layer, pointed into one temporary folder.
struct IsolatedFolders {
    PlatformDir root;
    ScopedEnv config{"XDG_CONFIG_HOME", root / "config"};
    ScopedEnv data{"XDG_DATA_HOME", root / "data"};
    ScopedEnv system{"KORVEL_SYSTEM_DIR", root / "system"};
    ScopedEnv programFiles{"KORVEL_PROGRAM_FILES", root / "opt"};
};

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
    return readFile(path);
}

// The names of the folder's entries, sorted. A folder that cannot be read has none; with
// mustExist it throws std::filesystem::filesystem_error instead, for a case whose folder must stay.
inline std::vector<std::string> entryNames(const std::string& folder, bool mustExist = false) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry :
         mustExist ? fs::directory_iterator(folder) : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs body(i) in count child processes at once (fork); true when every child returned true.
template <typename Body>
bool runInChildren(int count, Body body) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(body(i) ? 0 : 1);
        if (pid > 0)
            children.push_back(pid);
    }
    bool ok = static_cast<int>(children.size()) == count;
    for (pid_t pid : children) {
        int status = 0;
        ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             ok;
    }
    return ok;
}

}  // namespace kvlt
