// Minimal stand-in until the Boost.Log logger lands: writes to standard output.
#include "logging/Logger.h"

#include <cstdio>
#include <mutex>

namespace kvl {

namespace {
std::mutex& outputLock() {
    static std::mutex m;
    return m;
}
int& levelRef() {
    static int level = severityLevel::info;
    return level;
}
}  // namespace

void logMessage(int severity, const std::string& file, std::uint64_t line, const std::string& text) {
    if (severity < levelRef())
        return;
    std::lock_guard<std::mutex> lock(outputLock());
    const auto slash = file.find_last_of("/\\");
    std::fprintf(stdout, "%d|%s:%llu %s\n", severity,
                 (slash == std::string::npos ? file : file.substr(slash + 1)).c_str(),
                 static_cast<unsigned long long>(line), text.c_str());
    std::fflush(stdout);
}

void setLogLevel(int level) { levelRef() = level; }

}  // namespace kvl
