#pragma once

// One secure WebSocket client connection of a benchmark, on a thread of its own: sends a text and
// waits for the answer, timing the round trip.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication/io/Watch.h"
#include "communication/wss/Client.h"

namespace benchwss {

using Clock = std::chrono::steady_clock;

// One client connection on a thread of its own, counting the echoes it received.
class Connection {
  public:
    Connection(const std::string& uri, const std::string& credentials,
               const std::string& origin = "wss://bench") {
        client_ = std::make_unique<wss::Client>(
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                open_ = true;
                changed_.notify_all();
            },
            [this](const std::string&) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++received_;
                arrived_ = Clock::now();
                changed_.notify_all();
            },
            credentials);
        // The client stands in for a browser, whose thread sleeps as soon as it has nothing to do.
        runner_ = std::thread([this, uri, origin] {
            kvl::watch::sleepAtOnceOnThisThread();
            client_->start(uri, origin);
        });
    }
    ~Connection() {
        client_->close();
        runner_.join();
    }

    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; });
    }
    void send(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_ = Clock::now();
        ++expected_;
        client_->send(text);
    }
    // Waits for every echo and returns the round trip of the last one in microseconds.
    double waitEcho() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60),
                          [this] { return received_ >= expected_; });
        return std::chrono::duration<double, std::micro>(arrived_ - sent_).count();
    }

  private:
    std::unique_ptr<wss::Client> client_;
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    Clock::time_point sent_;
    Clock::time_point arrived_;
};

// The value below which the share p (0..1) of the values lies; 0 for none.
inline double percentile(const std::vector<double>& samples, double p) {
    if (samples.empty())
        return 0;
    std::vector<double> values(samples.begin(), samples.end());
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace benchwss
