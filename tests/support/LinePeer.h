#pragma once

// A peer program driven line by line: its standard input and output are pipes of the test, which
// writes lines to it and reads the lines it prints (with a time-out). Stopped by its pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ext/Clock.h"
#include "support/TestTime.h"

extern char** environ;

namespace kvlt {

class LinePeer {
  public:
    explicit LinePeer(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~LinePeer() {
        if (input >= 0)
            ::close(input);
        if (output >= 0)
            ::close(output);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    LinePeer(const LinePeer&) = delete;
    LinePeer& operator=(const LinePeer&) = delete;

    bool started() const { return pid > 0; }
    // The peer's process id (-1 when it did not start or was waited for).
    pid_t processId() const { return pid; }

    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        ssize_t written = 0;
        while (written < static_cast<ssize_t>(text.size())) {
            const ssize_t n = ::write(input, text.data() + written, text.size() - written);
            if (n <= 0)
                return;
            written += n;
        }
    }

    // Whether the peer's output has ended (it closed it or exited).
    bool ended() const { return atEnd; }

    // The next line the peer printed; empty after timeoutMs (stretched by the time scale) without
    // one (or at its end).
    std::string readLine(std::int64_t timeoutMs = 10000) {
        kvl::TimePoint start;
        kvl::stampNow(start);
        const std::int64_t deadline = scaledMs(timeoutMs);
        while (true) {
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            const std::int64_t left = deadline - kvl::elapsedMs(start);
            pollfd p{output, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return {};
            char chunk[4096];
            const ssize_t n = ::read(output, chunk, sizeof chunk);
            if (n <= 0) {
                atEnd = true;
                return {};
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for the peer to end by itself; its exit status, or -1.
    int wait() {
        int status = 0;
        const bool ended = pid > 0 && ::waitpid(pid, &status, 0) == pid;
        pid = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffer;
    bool atEnd = false;
};

}  // namespace kvlt
