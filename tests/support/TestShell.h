#pragma once

// Small helpers for tests that drive command-line peers (unzip, python3, openssl) in a private
// temporary folder.

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/Command.h"
#include "support/Poll.h"

namespace kvlt {

struct CommandResult {
    int status = -1;     // exit status, or -1 when the command did not exit normally
    std::string output;  // standard output and standard error
};

// Runs a shell command line built by the test itself (never from outside input).
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Quotes a path for the shell.
inline std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class ShellDir {
  public:
    std::string path(const std::string& name) const { return dir_.file(name); }
    const std::filesystem::path& root() const { return root_; }

  private:
    TempDir dir_{"kvlt_"};
    std::filesystem::path root_{dir_.path};
};

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kvlt
