#pragma once

// Helpers for tests of threads and processes: poll for a condition instead of timing, and a
// temporary folder that is removed with everything in it.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "ext/Clock.h"
#include "support/TestTime.h"

namespace kvlt {

// Polls the condition every few milliseconds; false when it did not hold within the time-out
// (stretched by the time scale), which only guards against hangs on a loaded machine.
template <typename Condition>
bool eventually(Condition condition, std::int64_t timeoutMs = 30000) {
    kvl::TimePoint start;
    kvl::stampNow(start);
    const std::int64_t deadline = scaledMs(timeoutMs);
    while (!condition()) {
        if (kvl::hasElapsedMs(start, deadline))
            return false;
        kvl::sleepMs(2);
    }
    return true;
}

// A fresh folder under the system's temporary folder, named after the prefix.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }

    // The full path of an entry of the folder.
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;  // empty when the folder could not be made
};

}  // namespace kvlt
