#include "ext/file/FolderChanges.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace ext {

namespace {

constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

FolderChanges::FolderChanges(std::string folder) : folder_(std::move(folder)) {
    events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    watching();
}

FolderChanges::~FolderChanges() {
    if (events_ >= 0)
        ::close(events_);
    if (stop_ >= 0)
        ::close(stop_);
}

bool FolderChanges::watching() {
    if (watch_ >= 0)
        return true;
    if (events_ >= 0 && stop_ >= 0)
        watch_ = ::inotify_add_watch(events_, folder_.c_str(),
                                     kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    return false;
}

bool FolderChanges::wait(const std::function<bool(const std::string& name)>& relevant) {
    alignas(inotify_event) char buffer[8192];
    if (!watching()) {
        pollfd stop{stop_, POLLIN, 0};
        return ::poll(&stop, 1, 0) <= 0;
    }
    for (;;) {
        pollfd fds[2] = {{stop_, POLLIN, 0}, {events_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return true;  // look at the folder rather than wait on a broken descriptor
        }
        if (fds[0].revents != 0)
            return false;
        bool look = false;
        for (;;) {
            const ssize_t got = ::read(events_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_Q_OVERFLOW) {
                    look = true;
                } else if (event->wd != watch_) {
                    // an event of a watch that has ended
                } else if (event->mask & kFolderGone) {
                    ::inotify_rm_watch(events_, watch_);
                    watch_ = -1;
                    look = true;
                } else if (event->len > 0 && relevant(event->name)) {
                    look = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (look)
            return true;
    }
}

void FolderChanges::interrupt() {
    const std::uint64_t one = 1;
    if (stop_ >= 0)
        (void)!::write(stop_, &one, sizeof one);
}

}  // namespace ext
