// The system gate and report at start-up. The facts come from small private readers of /etc and
// /proc until the product and system facts functions of the platform land.

#include <sys/sysinfo.h>

#include <fstream>
#include <string>
#include <thread>

#include "logging/Log.h"
#include "utils/Utils.h"

namespace kvl {

namespace {

// A value of /etc/os-release ("NAME", "VERSION_ID"), without its quotes; empty when missing.
std::string osReleaseValue(const std::string& key) {
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string cpuModelName() {
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    while (std::getline(file, line)) {
        if (line.compare(0, 10, "model name") != 0)
            continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            return {};
        const std::size_t begin = line.find_first_not_of(" \t", colon + 1);
        const std::size_t end = line.find_last_not_of(" \t");
        return begin == std::string::npos ? std::string() : line.substr(begin, end - begin + 1);
    }
    return {};
}

std::uint64_t totalMemoryMb() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0)
        return 0;
    return (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 20;
}

}  // namespace

bool isOsVersionSupported() {
    return isOsVersionSupported(osReleaseValue("VERSION_ID"));
}

void logSystemInfo() {
    KLOG_INFO("OS: {} {} {} {}", osReleaseValue("NAME"), osReleaseValue("VERSION_ID"), "", "64bit");
    KLOG_INFO("total memory: {} MiB", totalMemoryMb());
    KLOG_INFO("number of cpu threads: {}", std::thread::hardware_concurrency());
    KLOG_INFO("cpu 0: {}", cpuModelName());
}

}  // namespace kvl
