#include "win/service/WinService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "ext/Exception.h"
#include "ext/ProcessHandle.h"
#include "ext/file/FileContent.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/ServiceFilesystem.h"

namespace kvl {

namespace WinService {

namespace {

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
constexpr int kSystemctlWaitMs = 30000;
constexpr int kStopWaitMs = 10000;

bool customUnitFolder() {
    const char* folder = std::getenv("KORVEL_UNIT_DIR");
    return folder && *folder;
}

// systemd is the running service manager (what sd_booted() checks) and the unit is in its folder.
bool managedBySystemd() {
    struct stat info {};
    return !customUnitFolder() && ::lstat("/run/systemd/system", &info) == 0 &&
           S_ISDIR(info.st_mode);
}

std::string systemctlPath() {
    for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (::access(path, X_OK) == 0)
            return path;
    return {};
}

// Runs systemctl with the arguments and waits at most waitMs; its exit status, or -1 when it could
// not be run or did not end in time.
int systemctl(const std::string& arguments, int waitMs = kSystemctlWaitMs) {
    const std::string program = systemctlPath();
    if (program.empty()) {
        KLOG_ERROR("couldn't find systemctl");
        return -1;
    }
    ExtWinProcess* process = nullptr;
    const int rc = ext_popen(program.c_str(), arguments.c_str(), "/", "", &process);
    if (rc < 0) {
        KLOG_ERROR("couldn't run 'systemctl {}': ext_popen() returned {}", arguments, rc);
        return -1;
    }
    ext::ProcessHandle handle(process);
    try {
        const int status = handle.wait(waitMs);
        if (status != 0)
            KLOG_WARN("'systemctl {}' exited with status {}", arguments, status);
        return status;
    } catch (const std::exception& e) {
        KLOG_ERROR("'systemctl {}' did not finish: {}", arguments, e.what());
        return -1;
    }
}

std::string unitName() {
    return std::string(kServiceName) + ".service";
}

std::string updateUnitName(const char* suffix) {
    return std::string(kUpdateUnitName) + suffix;
}

std::string updateUnitPath(const char* suffix) {
    return unitFolder() + "/" + updateUnitName(suffix);
}

// A word of ExecStart: in double quotes, with the characters systemd gives a meaning escaped.
std::string execWord(const std::string& text) {
    std::string word = "\"";
    for (char c : text) {
        if (c == '\n' || c == '\r')
            throw ext::Exception("the path '{}' cannot be named in a service unit", text);
        if (c == '"' || c == '\\')
            word += '\\';
        if (c == '%')
            word += '%';
        if (c == '$')
            word += '$';
        word += c;
    }
    return word + "\"";
}

// A unit masked by a link to /dev/null, or linked in from elsewhere, is replaced by the file: the
// link's target is never written.
void writeUnit(const std::string& path, const std::string& text) {
    try {
        ext::write_file_atomic(path, text, 0644, ext::FileModeRule::Always,
                               ext::FileLinkRule::ReplaceLink);
    } catch (const ext::Exception&) {
        throw ext::Exception("couldn't write service unit '{}': {}", path, std::strerror(errno));
    }
}

}  // namespace

std::string unitFolder() {
    return customUnitFolder() ? std::getenv("KORVEL_UNIT_DIR") : kDefaultUnitFolder;
}

std::string unitPath() {
    return unitFolder() + "/" + unitName();
}

std::string unitText(const std::string& executable) {
    if (executable.empty() || executable.front() != '/')
        throw ext::Exception("couldn't read the executable's path");
    // KillMode=process: a stop signals the host alone, which ends its children itself; the
    // per-session instances that the watchdog started belong to their users and keep running.
    return fmt::format(
        "[Unit]\n"
        "Description={}\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart={} --hostsvc\n"
        "Restart=on-failure\n"
        "RestartSec=10\n"
        "KillMode=process\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n",
        kDisplayName, execWord(executable));
}

std::string updateServiceText(const std::string& executable) {
    if (executable.empty() || executable.front() != '/')
        throw ext::Exception("couldn't read the executable's path");
    // KillMode=process: the package installer that the updater leaves running must outlive it.
    return fmt::format(
        "[Unit]\n"
        "Description={} update\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "ExecStart={} --update\n"
        "TimeoutStartSec=infinity\n"
        "KillMode=process\n",
        kDisplayName, execWord(executable));
}

std::string updateTimerText() {
    return fmt::format(
        "[Unit]\n"
        "Description={} daily update\n"
        "\n"
        "[Timer]\n"
        "OnCalendar=daily\n"
        "Persistent=true\n"
        "\n"
        "[Install]\n"
        "WantedBy=timers.target\n",
        kDisplayName);
}

void install() {
    KLOG_INFO("installing service '{}'", kDisplayName);
    const std::string executable = ServiceFilesystem::executablePath();
    const std::string text = unitText(executable);
    const std::string path = unitPath();
    KLOG_INFO("creating service");
    writeUnit(updateUnitPath(".service"), updateServiceText(executable));
    writeUnit(updateUnitPath(".timer"), updateTimerText());
    writeUnit(path, text);
    if (!managedBySystemd()) {
        KLOG_INFO("service unit written to '{}'; no service manager to start it", path);
        KLOG_INFO("service has been installed successfully");
        return;
    }
    systemctl("daemon-reload");
    if (systemctl("enable --now " + updateUnitName(".timer")) != 0)
        KLOG_WARN("couldn't enable the daily update");
    if (systemctl("enable " + unitName()) != 0)
        KLOG_WARN("couldn't apply service restart config");
    KLOG_INFO("starting service");
    const int status = systemctl("start " + unitName());
    if (status != 0)
        throw ext::Exception("StartServiceW() failed with error {}", status);
    KLOG_INFO("service has been installed successfully");
}

void remove() {
    KLOG_INFO("removing service '{}'", kDisplayName);
    const std::string path = unitPath();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        throw ext::Exception("OpenServiceW() failed with error {}", errno);
    if (managedBySystemd()) {
        if (systemctl("is-active --quiet " + unitName()) == 0) {
            KLOG_INFO("service has not been stopped yet");
            const int status = systemctl("stop " + unitName(), kStopWaitMs);
            if (status < 0)
                KLOG_ERROR("service hasn't stopped in {}", formatDuration(kStopWaitMs));
            else if (status != 0)
                KLOG_ERROR("couldn't stop service, error {}", status);
        }
        systemctl("disable " + unitName());
        systemctl("disable --now " + updateUnitName(".timer"));
    }
    for (const char* suffix : {".timer", ".service"})
        if (::unlink(updateUnitPath(suffix).c_str()) != 0 && errno != ENOENT)
            KLOG_WARN("couldn't delete '{}', error {}", updateUnitPath(suffix), errno);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw ext::Exception("DeleteService() failed with error {}", errno);
    if (managedBySystemd())
        systemctl("daemon-reload");
    KLOG_INFO("service has been deleted successfully");
}

}  // namespace WinService

}  // namespace kvl
