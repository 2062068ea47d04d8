#pragma once

// A fake HID device on a SOCK_SEQPACKET socket at the path of a fixture tree's node: the program
// opens the node, every output report it writes arrives here as one message (recorded with its
// arrival order), and every input report the test sends goes to the connection opened last as one
// message, as a hidraw node would deliver it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kvlt {

class FakeHidPeer {
  public:
    using Bytes = std::vector<std::uint8_t>;

    explicit FakeHidPeer(const std::string& path) {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (listen_ < 0 || path.size() >= sizeof(address.sun_path))
            throw std::runtime_error("fake HID peer: no socket");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (::bind(listen_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_, 8) != 0)
            throw std::runtime_error("fake HID peer: cannot listen on " + path);
        // The program may run as another user.
        ::chmod(path.c_str(), 0666);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeHidPeer() {
        stop_ = true;
        thread_.join();
        for (int fd : connections_)
            ::close(fd);
        ::close(listen_);
    }
    FakeHidPeer(const FakeHidPeer&) = delete;
    FakeHidPeer& operator=(const FakeHidPeer&) = delete;

    // An input report to the connection opened last; false when none is open.
    bool send(const Bytes& report) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (connections_.empty())
            return false;
        return ::send(connections_.back(), report.data(), report.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(report.size());
    }
    // Every report written so far, in order.
    std::vector<Bytes> written() {
        std::lock_guard<std::mutex> guard(mutex_);
        return written_;
    }
    int opened() {
        std::lock_guard<std::mutex> guard(mutex_);
        return opened_;
    }

  private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> guard(mutex_);
                for (int fd : connections_)
                    fds.push_back({fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> guard(mutex_);
                    connections_.push_back(fd);
                    ++opened_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                std::uint8_t buffer[256];
                const ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
                std::lock_guard<std::mutex> guard(mutex_);
                if (got > 0) {
                    written_.emplace_back(buffer, buffer + got);
                } else {
                    ::close(fds[i].fd);
                    for (auto it = connections_.begin(); it != connections_.end(); ++it)
                        if (*it == fds[i].fd) {
                            connections_.erase(it);
                            break;
                        }
                }
            }
        }
    }

    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<Bytes> written_;
    int opened_ = 0;
    std::thread thread_;
};

}  // namespace kvlt
