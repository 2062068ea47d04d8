#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "ext/linux/ProcFs.h"
#include "ext/linux/RuntimeDir.h"
#include "ext/proc/Process.h"
#include "logging/Log.h"
#include "win/faxprinter/SpoolerService.h"

namespace kvl {

namespace {

constexpr int kConnectTimeoutMs = 1000;

// Whether the scheduler answers where libcups looks for it.
bool schedulerAnswers() {
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                                1, kConnectTimeoutMs, nullptr);
    if (!http)
        return false;
    httpClose(http);
    return true;
}

class DirectCupsd final : public SpoolerService {
  public:
    DirectCupsd(std::string cupsd_, std::string conf_, std::string files_, std::string pidFile_)
        : cupsd(std::move(cupsd_)),
          conf(std::move(conf_)),
          files(std::move(files_)),
          pidFile(std::move(pidFile_)) {}

    bool queryState(std::uint32_t& state, std::uint32_t&) override {
        const pid_t pid = ourCupsd();
        if (schedulerAnswers())
            state = spoolerstate::kRunning;
        else
            state = pid > 0 ? spoolerstate::kStartPending : spoolerstate::kStopped;
        return true;
    }

    std::uint32_t start() override {
        if (ourCupsd() > 0)
            return 0;
        const std::vector<std::string> arguments = {cupsd, "-f", "-c", conf, "-s", files};
        // A daemon of its own: own session, default signals, nothing of ours open.
        ext::SpawnOptions options;
        options.ownSession = true;
        options.closeOthers = true;
        options.searchPath = false;
        pid_t pid = 0;
        const int failure = ext::spawn_child(arguments, options, &pid);
        if (failure != 0) {
            KLOG_ERROR("couldn't start '{}', error {}", cupsd, failure);
            return static_cast<std::uint32_t>(failure);
        }
        KLOG_INFO("started cupsd as process {} with '{}' and '{}'", pid, conf, files);
        if (!writePid(pid)) {
            // A cupsd whose PID is not kept could never be stopped again.
            KLOG_ERROR("couldn't keep the PID of cupsd in '{}'", pidFile);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return spoolererr::kAccessDenied;
        }
        return 0;
    }

    std::uint32_t stop() override {
        const pid_t pid = ourCupsd();
        if (pid <= 0)
            return schedulerAnswers() ? spoolererr::kAccessDenied : 0;
        if (::kill(pid, SIGTERM) != 0)
            return static_cast<std::uint32_t>(errno);
        KLOG_INFO("asked cupsd, process {}, to stop", pid);
        return 0;
    }

  private:
    // The live cupsd whose PID is kept, or 0; a kept PID that is gone or no longer a cupsd is
    // dropped.
    pid_t ourCupsd() const {
        // Only a file of our own counts: anyone may create names in the runtime folder.
        struct stat info {};
        if (::lstat(pidFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            return 0;
        const std::optional<std::string> text = ext::read_file(pidFile);
        std::istringstream in(text.value_or(std::string()));
        long long value = 0;
        if (!(in >> value) || value <= 1)
            return 0;
        const pid_t pid = static_cast<pid_t>(value);
        // Ours when this process started it: reap it once it has ended.
        ::waitpid(pid, nullptr, WNOHANG);
        const std::optional<ext::procfs::ProcessStatus> status = ext::procfs::status(pid);
        if (!status || status->name != "cupsd" || ::kill(pid, 0) != 0) {
            ::unlink(pidFile.c_str());
            return 0;
        }
        if (status->state == 'Z')
            return 0;
        return pid;
    }

    // The runtime folder is open to every user (sticky, like /tmp): the PID goes into a new file
    // of our own that is renamed over the old name, never through a name someone else made (a
    // link planted there is replaced, not followed).
    bool writePid(pid_t pid) const {
        try {
            ext::write_file_atomic(pidFile, std::to_string(pid) + "\n", 0644,
                                   ext::FileModeRule::Always, ext::FileLinkRule::ReplaceLink);
            return true;
        } catch (const ext::Exception&) {
            return false;
        }
    }

    std::string cupsd;
    std::string conf;
    std::string files;
    std::string pidFile;
};

}  // namespace

std::shared_ptr<SpoolerService> openDirectCupsd(const std::string& cupsdConf,
                                                const std::string& cupsFilesConf) {
    std::string cupsd = ext::find_in_path("cupsd");
    if (cupsd.empty() && ::access("/usr/sbin/cupsd", X_OK) == 0)
        cupsd = "/usr/sbin/cupsd";
    if (cupsd.empty())
        throw ext::Exception("OpenSCManagerW() failed with error {}", 2);
    for (const std::string& file : {cupsdConf, cupsFilesConf})
        if (::access(file.c_str(), R_OK) != 0)
            throw ext::Exception("OpenServiceW() failed with error {}", 2);
    std::string runtime;
    if (ext::runtimeDir(false, runtime) != 0)
        throw ext::Exception("OpenSCManagerW() failed with error {}", 5);
    return std::make_shared<DirectCupsd>(cupsd, cupsdConf, cupsFilesConf, runtime + "/cupsd.pid");
}

}  // namespace kvl
