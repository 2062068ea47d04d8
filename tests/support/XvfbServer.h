#pragma once

// A private X server for desktop tests: Xvfb on a free display number (it picks one itself and
// reports it through -displayfd), without server reset, stopped by its pid. Peers such as xdotool
// and xrandr are started with spawn() (support/PeerProcess.h).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

#include "support/PeerProcess.h"

namespace kvlt {

class XvfbServer {
  public:
    explicit XvfbServer(const std::string& screen = "1280x1024x24") {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                      "-nolisten", "tcp", "-noreset"},
                     &actions);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && ::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~XvfbServer() { stop(pid_); }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N", empty when the server did not start.
    const std::string& display() const { return display_; }
    // Ends the server now (tests of a server that goes away).
    void kill() { stop(pid_); }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kvlt
