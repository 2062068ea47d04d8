#pragma once

// What a worker queued for the web applications, taken from its queue in order.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Poll.h"

namespace kvlt {

// Every message the worker queued, after waiting up to timeoutMs for at least count of them.
template <typename Worker>
std::vector<nlohmann::json> takenMessages(Worker& worker, std::size_t count,
                                          std::int64_t timeoutMs = 10000) {
    std::vector<nlohmann::json> all;
    eventually(
        [&] {
            while (worker.hasMessages())
                all.push_back(worker.takeMessage().value());
            return all.size() >= count;
        },
        timeoutMs);
    return all;
}

}  // namespace kvlt
