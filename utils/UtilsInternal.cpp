// The system gate and report at start-up, over the product and system facts.

#include "logging/Log.h"
#include "utils/SystemInfo.h"
#include "utils/Utils.h"

namespace kvl {

bool isOsVersionSupported() {
    return isOsVersionSupported(osProductVersion());
}

void logSystemInfo() {
    KLOG_INFO("OS: {} {} {} {}", osProductName(), osProductVersion(), osBuildVersion(), "64bit");
    KLOG_INFO("total memory: {} MiB", totalMemoryMb());
    KLOG_INFO("number of cpu threads: {}", cpuThreadCount());
    KLOG_INFO("cpu 0: {}", cpuModel());
}

}  // namespace kvl
