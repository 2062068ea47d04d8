#pragma once

// A private X server for desktop tests: Xvfb on a free display number (it picks one itself and
// reports it through -displayfd), without server reset, stopped by its pid. Peers such as xdotool
// and xrandr are started with spawn() (support/PeerProcess.h).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/PeerProcess.h"
#include "support/TestTime.h"

namespace kvlt {

class XvfbServer {
  public:
    explicit XvfbServer(const std::string& screen = "1280x1024x24") {
        // A server that ends before it names its display (seen once on a busy machine, among
        // others starting at the same time) is started again; what it said is shown.
        for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt)
            start(screen);
    }
    ~XvfbServer() { stop(pid_); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", empty when the server did not start.
    const std::string& display() const { return display_; }
    // Ends the server now (tests of a server that goes away).
    void kill() { stop(pid_); }

  private:
    void start(const std::string& screen) {
        stop(pid_);
        char errorFile[] = "/tmp/kvlt_xvfb_XXXXXX";
        const int errorFd = ::mkstemp(errorFile);
        int fds[2];
        if (errorFd < 0 || ::pipe(fds) != 0) {
            if (errorFd >= 0)
                ::close(errorFd);
            return;
        }
        ::unlink(errorFile);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                      "-nolisten", "tcp", "-noreset"},
                     &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0) {
            const int ready = ::poll(&p, 1, static_cast<int>(scaledMs(30000)));
            if (ready < 0 && errno == EINTR)
                continue;
            const ssize_t got = ready > 0 ? ::read(fds[0], &c, 1) : 0;
            if (got < 0 && errno == EINTR)
                continue;
            if (got != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        } else {
            stop(pid_);
            std::string errors;
            char buffer[4096];
            ssize_t got = 0;
            ::lseek(errorFd, 0, SEEK_SET);
            while ((got = ::read(errorFd, buffer, sizeof buffer)) > 0)
                errors.append(buffer, static_cast<std::size_t>(got));
            std::cerr << "Xvfb did not start:\n" << errors << std::endl;
        }
        ::close(errorFd);
    }

    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kvlt
