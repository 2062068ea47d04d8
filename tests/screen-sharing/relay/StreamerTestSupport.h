#pragma once

// What the streamer tests share: the status messages the streamer's callback received, kept in
// order, and waits for them.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integrations/screen-sharing/Streamer.h"
#include "support/Poll.h"

namespace relayt {

class StatusEvents {
  public:
    ss::Streamer::Callback callback() {
        return [this](const rpc::Message& message) {
            std::lock_guard<std::mutex> lock(mutex_);
            list_.push_back(message.value());
            times_.push_back(kvl::steadyNowNs() / 1000000);
        };
    }
    std::vector<nlohmann::json> list() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }
    std::size_t size() const { return list().size(); }
    // Waits for the count-th message (from 1) of the status and gives it; null after the
    // time-out.
    nlohmann::json waitFor(const std::string& status, std::size_t count = 1,
                           std::int64_t timeoutMs = 30000) const {
        nlohmann::json found;
        kvlt::eventually(
            [&] {
                std::size_t seen = 0;
                for (const nlohmann::json& m : list())
                    if (m.value("status", "") == status && ++seen == count) {
                        found = m;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    // When the index-th message (from 0) arrived, in milliseconds of the monotonic clock.
    std::int64_t msOf(std::size_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return index < times_.size() ? times_[index] : 0;
    }
    std::size_t count(const std::string& status) const {
        std::size_t n = 0;
        for (const nlohmann::json& m : list())
            n += m.value("status", "") == status ? 1 : 0;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> list_;
    std::vector<std::int64_t> times_;
};

}  // namespace relayt
