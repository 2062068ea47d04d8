// Child processes over posix_spawn.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ext/Result.h"
#include "ext/proc/Process.h"
#include "ext/shell/Command.h"
#include "logging/Log.h"

namespace ext {

namespace {

std::string describe(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

// Spawns argv with standard input from /dev/null and standard output and error on outFd, in a
// process group of its own, so that a time-out also stops what the command started. Returns the
// errno of the failure, 0 on success.
int spawn(const std::vector<std::string>& argv, int outFd, pid_t* pid) {
    SpawnOptions options;
    options.output = outFd;
    options.error = outFd;
    return spawn_child(argv, options, pid);
}

bool reap(pid_t pid, int options, int* status) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, options);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
}

using Clock = std::chrono::steady_clock;

// Starts argv with standard output and error on a pipe whose reading end goes to *readFd; false
// (logged) when the pipe or the process cannot be made.
bool startCommand(const std::vector<std::string>& argv, pid_t* pid, int* readFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        KLOG_DEBUG("couldn't create pipe, error {}", errno);
        return false;
    }
    const int rc = spawn(argv, fds[1], pid);
    ::close(fds[1]);
    if (rc != 0) {
        KLOG_DEBUG("couldn't create process, error {}", rc);
        ::close(fds[0]);
        return false;
    }
    *readFd = fds[0];
    return true;
}

// Reads the command's output until the pipe closes; once the child itself has exited, stops as
// soon as the pipe is idle, since a process it left behind may hold the pipe open for ever. At the
// deadline the process group is killed. True when the child was seen to exit, with its status.
bool readOutput(int fd, pid_t pid, Clock::time_point deadline, CommandResult& result, int* status) {
    bool exited = false;
    bool eof = false;
    char buf[65536];
    while (!eof) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0) {
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n > 0)
                result.output.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                eof = true;
            continue;
        }
        if (exited)
            break;
        exited = reap(pid, WNOHANG, status);
    }
    return exited;
}

// The pipe closed (or the time ran out) before the child was seen to exit: waits for it, killing
// the process group at the deadline. True when the child was reaped, with its status.
bool awaitExit(pid_t pid, Clock::time_point deadline, CommandResult& result, int* status) {
    bool exited = false;
    while (!result.timedOut && !(exited = reap(pid, WNOHANG, status))) {
        if (Clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        ::poll(nullptr, 0, 10);
    }
    if (!exited)
        exited = reap(pid, 0, status);
    return exited;
}

}  // namespace

CommandResult run_command_ex(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout) {
    CommandResult result;
    if (argv.empty() || argv[0].empty())
        return result;
    KLOG_DEBUG("executing command: {}", describe(argv));
    pid_t pid = 0;
    int fd = -1;
    if (!startCommand(argv, &pid, &fd))
        return result;
    result.started = true;

    const auto deadline = Clock::now() + timeout;
    int status = 0;
    bool exited = readOutput(fd, pid, deadline, result, &status);
    ::close(fd);
    if (!exited)
        exited = awaitExit(pid, deadline, result, &status);
    if (result.timedOut)
        KLOG_DEBUG("command timed out after {} ms and was killed", timeout.count());
    if (exited && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    KLOG_DEBUG("command finished executing");
    return result;
}

std::string run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return run_command_ex(argv, timeout).output;
}

int shell_open(const std::string& target) {
    if (target.empty())
        return kBadArguments;
    if (target[0] == '-') {
        KLOG_DEBUG("refusing to open '{}': it would be read as an option", target);
        return kBadArguments;
    }
    return spawn_detached({"xdg-open", target}) == kOk ? kOk : kSystemCallFailed;
}

}  // namespace ext

int ShellExecuteFromExplorer(const std::string& program, const std::string& parameters,
                             const std::string& workingDir) {
    constexpr auto kAccessDenied = static_cast<int>(0x80070005u);
    constexpr auto kFailed = static_cast<int>(0x80004005u);
    if (::geteuid() == 0) {
        KLOG_DEBUG("refusing to start '{}' un-elevated: the caller has root rights", program);
        return kAccessDenied;
    }
    ExtWinProcess* process = nullptr;
    const int rc = ext_popen(program.c_str(), parameters.c_str(),
                             workingDir.empty() ? nullptr : workingDir.c_str(), "", &process);
    if (rc < 0) {
        KLOG_DEBUG("couldn't start '{}', error {}", program, rc);
        return kFailed;
    }
    ext_pclose(process, 1);  // it keeps running; the background reaper collects it
    return 0;
}
