#include "config/ElevatedOption.h"

#include <fmt/format.h>
#include <boost/process/search_path.hpp>

#include "ext/ProcessHandle.h"
#include "ext/Result.h"
#include "logging/Log.h"
#include "utils/ServiceFilesystem.h"

namespace cfg {

namespace {

constexpr int kWaitMs = 10000;
// What pkexec ends with when the consent is refused or cannot be asked.
constexpr int kConsentDismissed = 126;
constexpr int kNotAuthorized = 127;

// One word of an argument text as ext_popen splits it: quoted, so that blanks and quotes in the
// path stay in the one argument.
std::string quotedWord(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

bool enableOiElevated(bool enable) {
    return enableOiElevated(enable, "pkexec", ServiceFilesystem::executablePath(), kWaitMs);
}

bool enableOiElevated(bool enable, const char* elevator, const std::string& program,
                      int timeoutMs) {
    if (program.empty()) {
        KLOG_ERROR("ShellExecuteEx failed with code {}", ext::kBadArguments);
        return false;
    }
    const std::string arguments =
        quotedWord(program) + " " + fmt::format("--enable_oi={}", enable ? 1 : 0);
    const std::string folder = ServiceFilesystem::baseDir();
    // The elevation command as PATH finds it.
    const std::string command = boost::process::search_path(elevator).string();
    ExtWinProcess* started = nullptr;
    const int rc = command.empty()
                       ? ext::stepFailed(6)
                       : ext_popen(command.c_str(), arguments.c_str(),
                                   folder.empty() ? nullptr : folder.c_str(), "", &started);
    if (rc < 0) {
        KLOG_ERROR("ShellExecuteEx failed with code {}", rc);
        return false;
    }
    ext::ProcessHandle process(started);
    // A switch that is still waiting for the consent, or still at work, is left to finish.
    process.keepRunning = true;
    int status = 0;
    try {
        status = process.wait(timeoutMs);
    } catch (const ext::TimeoutException&) {
        KLOG_ERROR("WaitForSingleObject failed with code {}", 1);
        return false;
    } catch (const std::exception& e) {
        KLOG_ERROR("WaitForSingleObject failed with code {}", e.what());
        return false;
    }
    if (status == kConsentDismissed || status == kNotAuthorized) {
        KLOG_ERROR("ShellExecuteEx failed with code {}", status);
        return false;
    }
    if (status != 0) {
        KLOG_ERROR("the elevated Outlook integration switch ended with code {}", status);
        return false;
    }
    return true;
}

}  // namespace cfg
