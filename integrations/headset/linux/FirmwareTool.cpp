#include "integrations/headset/linux/FirmwareTool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ext/proc/Process.h"

namespace hi {

namespace {

using Clock = std::chrono::steady_clock;

// The child and its pipe; whatever way the run ends, the group is killed when the child was not
// seen to exit, and the child is reaped.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (readFd >= 0)
            ::close(readFd);
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Whether the child has exited (its status taken); throws when the wait itself fails.
    bool exited() {
        if (reaped)
            return true;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return reaped = true;
            if (r == 0)
                return false;
            if (errno != EINTR)
                throw std::runtime_error("wait error");
        }
    }

    int exitCode() const {
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

    pid_t pid = 0;
    int readFd = -1;
    int status = 0;
    bool reaped = false;
};

void spawnTool(const std::vector<std::string>& argv, Child& child) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe error: ") + std::strerror(errno));
    child.readFd = fds[0];

    // A group of its own, so that stopping it also stops what it started; its messages go where
    // ours do.
    ext::SpawnOptions options;
    options.output = fds[1];
    options.error = ext::SpawnOptions::kInherit;
    options.searchPath = false;
    pid_t pid = 0;
    const int rc = ext::spawn_child(argv, options, &pid);
    ::close(fds[1]);
    if (rc != 0)
        throw std::runtime_error("unable to start " + argv[0] + ": " + std::strerror(rc));
    child.pid = pid;
}

}  // namespace

int runFirmwareTool(const FirmwareToolRun& run) {
    if (run.argv.empty() || run.argv[0].empty())
        throw std::runtime_error("unable to start the tool: no program");
    Child child;
    spawnTool(run.argv, child);

    std::optional<Clock::time_point> abandonedAt;
    bool killed = false;
    bool eof = false;
    char buffer[1024];
    for (;;) {
        if (!abandonedAt && run.abandon && run.abandon()) {
            ::kill(-child.pid, SIGTERM);
            abandonedAt = Clock::now();
        }
        if (abandonedAt && !killed && Clock::now() - *abandonedAt >= run.killGrace) {
            ::kill(-child.pid, SIGKILL);
            killed = true;
        }
        const bool exited = child.exited();
        if (eof) {
            if (exited)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        pollfd pfd{child.readFd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 50);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("pipe error: ") + std::strerror(errno));
        }
        if (ready == 0) {
            // The tool has gone and the pipe is idle: a process it left behind may hold the pipe
            // open for ever.
            if (exited)
                break;
            continue;
        }
        const ssize_t n = ::read(child.readFd, buffer, sizeof(buffer));
        if (n > 0) {
            if (run.output)
                run.output(std::string(buffer, static_cast<std::size_t>(n)));
        } else if (n == 0) {
            eof = true;
        } else if (errno != EINTR && errno != EAGAIN) {
            throw std::runtime_error(std::string("pipe error: ") + std::strerror(errno));
        }
    }
    if (abandonedAt)
        throw std::runtime_error("the tool was stopped");
    return child.exitCode();
}

}  // namespace hi
