#include "ext/linux/ChildReaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "logging/Logger.h"

namespace ext {
namespace {

class ChildReaper {
  public:
    ChildReaper() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this] {
            kvl::nameThisThread("child_reaper");
            run();
        });
    }

    ~ChildReaper() {
        stop_ = true;
        wake();
        thread_.join();
        for (const int fd : pending_)
            close(fd);
        for (const int fd : watched_)
            close(fd);
        close(wakeFd_);
    }

    void add(int pidfd) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(pidfd);
        }
        wake();
    }

  private:
    void wake() {
        const uint64_t one = 1;
        if (write(wakeFd_, &one, sizeof one) < 0)
            KLOG_DEBUG("couldn't wake the child reaper, error {}", errno);
    }

    void run() {
        while (!stop_) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                watched_.insert(watched_.end(), pending_.begin(), pending_.end());
                pending_.clear();
            }
            std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
            for (const int fd : watched_)
                fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                KLOG_DEBUG("child reaper poll failed, error {}", errno);
                return;
            }
            uint64_t count = 0;
            if (fds[0].revents && read(wakeFd_, &count, sizeof count) < 0 && errno != EAGAIN)
                KLOG_DEBUG("couldn't read the child reaper's wake-up, error {}", errno);
            std::vector<int> running;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) {
                    running.push_back(fds[i].fd);
                    continue;
                }
                siginfo_t info{};
                waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &info,
                       WEXITED | WNOHANG);
                KLOG_TRACE("reaped child {}", info.si_pid);
                close(fds[i].fd);
            }
            watched_.swap(running);
        }
    }

    const int wakeFd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> pending_;  // guarded by mutex_
    std::vector<int> watched_;  // only the reaper's thread touches it
    std::thread thread_;
};

}  // namespace

void reap_later(int pidfd) {
    static ChildReaper reaper;
    reaper.add(pidfd);
}

}  // namespace ext
