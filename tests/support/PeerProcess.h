#pragma once

// The peer programs of a test, started by argument vector and stopped by their pid: a program run
// to its end, and a peer that the test holds and that is stopped when the holder goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestTime.h"

extern char** environ;

namespace kvlt {

// Starts a program by argument vector (found on the PATH) and returns its pid (-1 on failure);
// the file actions and attributes, when given, as posix_spawnp takes them.
inline pid_t spawn(const std::vector<std::string>& args,
                   const posix_spawn_file_actions_t* actions = nullptr,
                   const posix_spawnattr_t* attributes = nullptr) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawnp(&pid, argv[0], actions, attributes, argv.data(), environ) == 0 ? pid : -1;
}

// The command under timeout(1), ended after the tests' deadline (stretched by the time scale): for
// a tool that waits for a state of its own, such as xdotool's --sync for a window that may never
// come, so that the case goes on to report what it saw instead of hanging until it is killed.
inline std::vector<std::string> withDeadline(std::vector<std::string> args,
                                             std::int64_t ms = 20000) {
    args.insert(args.begin(), {"timeout", std::to_string((scaledMs(ms) + 999) / 1000)});
    return args;
}

// The same for a command line given to the shell.
inline std::string withDeadline(const std::string& command, std::int64_t ms = 20000) {
    return "timeout " + std::to_string((scaledMs(ms) + 999) / 1000) + " " + command;
}

// Runs a program to its end; its exit status, or -1.
inline int run(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends the process (SIGTERM) and reaps it; the pid is -1 afterwards.
inline void stop(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// The file actions of a quiet peer: its standard error goes nowhere, its standard output into a
// file (created or truncated), onto a descriptor of the test, or nowhere as well.
class QuietOutput {
  public:
    explicit QuietOutput(const std::string& file = "") {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_addopen(&actions_, 1, file.empty() ? "/dev/null" : file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        quietErrors();
    }
    explicit QuietOutput(int fd) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawn_file_actions_adddup2(&actions_, fd, 1);
        quietErrors();
    }
    ~QuietOutput() { posix_spawn_file_actions_destroy(&actions_); }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }

  private:
    void quietErrors() { posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0); }

    posix_spawn_file_actions_t actions_;
};

// A peer program of a test (xterm, xclip, a player, ...), stopped by its pid when the test ends.
struct Peer {
    explicit Peer(const std::vector<std::string>& args,
                  const posix_spawn_file_actions_t* actions = nullptr,
                  const posix_spawnattr_t* attributes = nullptr)
        : pid(spawn(args, actions, attributes)) {}
    ~Peer() { stop(pid); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid = -1;
};

}  // namespace kvlt
