#pragma once

// The resident memory of the running process, from /proc/self/status, for the benchmarks that
// print what a run held.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace kvlt {

// The value in KiB of the status line that begins with the key ("VmRSS:", the peak "VmHWM:");
// 0 when it cannot be read.
inline std::int64_t residentKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0)
            return std::atoll(line.c_str() + std::string(key).size());
    return 0;
}

// Starts the peak ("VmHWM:") afresh from the resident size of now.
inline void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace kvlt
