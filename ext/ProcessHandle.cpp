#include "ext/ProcessHandle.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "logging/Log.h"

namespace ext {

namespace {

std::uintptr_t address(const ExtWinProcess* process) {
    return reinterpret_cast<std::uintptr_t>(process);
}

}  // namespace

ProcessHandle::ProcessHandle(ExtWinProcess* process) : process_(process) {}

ProcessHandle::~ProcessHandle() {
    close();
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : keepRunning(other.keepRunning), process_(std::exchange(other.process_, nullptr)) {
    other.keepRunning = false;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        close();
        process_ = std::exchange(other.process_, nullptr);
        keepRunning = std::exchange(other.keepRunning, false);
    }
    return *this;
}

void ProcessHandle::close() noexcept {
    if (!process_)
        return;
    const int rc = ext_pclose(std::exchange(process_, nullptr), keepRunning ? 1 : 0);
    if (rc < 0)
        KLOG_DEBUG("ext_pclose() returned {}", rc);
}

std::int64_t ProcessHandle::pid() const {
    if (!process_)
        throw Exception("ext_pid() returned {}", kBadArguments);
    KLOG_TRACE("get pid of ExtWinProcess {:#x}", address(process_));
    std::lock_guard<std::mutex> lock(process_->mutex);
    return process_->pid;
}

int ProcessHandle::wait(int timeoutMs, std::initializer_list<int> wakeFds) {
    if (!process_)
        throw Exception("ext_pwait() returned {}", kBadArguments);
    KLOG_TRACE("wait for ExtWinProcess {:#x}", address(process_));
    int exitCode = 0;
    const int rc = ext_pwait_or(process_, timeoutMs, wakeFds.begin(),
                                static_cast<int>(wakeFds.size()), &exitCode);
    if (rc == 1 || rc == 2)
        throw TimeoutException("ext_pwait() timed out");
    if (rc < 0)
        throw Exception("ext_pwait() returned {}", rc);
    return exitCode;
}

bool ProcessHandle::isRunning() {
    if (!process_)
        throw Exception("ext_pstatus() returned {}", kBadArguments);
    KLOG_TRACE("check status of ExtWinProcess {:#x}", address(process_));
    const int rc = ext_pstatus(process_);
    if (rc < 0)
        throw Exception("ext_pstatus() returned {}", rc);
    return rc == 1;
}

void ProcessHandle::kill() {
    if (!process_)
        throw Exception("ext_pkill() returned {}", kBadArguments);
    KLOG_TRACE("kill ExtWinProcess {:#x}", address(process_));
    const int rc = ext_pkill(process_);
    if (rc < 0)
        throw Exception("ext_pkill() returned {}", rc);
}

std::int64_t ProcessHandle::memoryUsage() const {
    if (!process_)
        throw Exception("ext_pmemusage() returned {}", kBadArguments);
    return ext_pmemusage(process_);
}

}  // namespace ext
