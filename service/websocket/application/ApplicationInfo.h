#pragma once

// What the per-session service remembers of one application that has authorized at some time:
// where it was served from, the link that starts it, when it last connected or disconnected,
// whether it is connected and ready now, and the messages held for it until it is ready.
//
// The fields are guarded by `mutex`; code that reads or writes them directly holds it (the set's
// mutex, when taken too, is always taken first). update() and storedForm() expect the mutex held;
// the mark...() helpers take it themselves.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/rpc/Message.h"

namespace kvl {

class ApplicationInfo {
  public:
    ApplicationInfo() = default;
    ApplicationInfo(const ApplicationInfo&) = delete;
    ApplicationInfo& operator=(const ApplicationInfo&) = delete;

    // Fills the record from an identity or a stored form (mutex held): name lower-cased;
    // "version", "host" and "link" as texts (empty when missing or not texts); "port" and "secure"
    // read tolerantly; "lastConnect" when it is an integer. A "lastConnect" of another kind is
    // stored data gone bad: it is logged and the current value kept, so loading never fails.
    void update(const std::string& name, const nlohmann::json& data);

    // The stored form (mutex held): "version" and "lastConnect" always, "host", "port" and
    // "secure" when host is not empty, "link" when link is not empty.
    nlohmann::json storedForm() const;

    // When not connected yet: launching and ready cleared, filled from the identity, lastConnect
    // = nowSeconds, connected set; gives true. An already connected record is left as it is.
    bool markConnected(const nlohmann::json& identity, std::int64_t nowSeconds);
    // ready, connected and launching cleared, lastConnect = nowSeconds.
    void markDisconnected(std::int64_t nowSeconds);
    // ready set.
    void markReady();

    mutable std::mutex mutex;
    // Lower case.
    std::string name;
    std::string version;
    std::string host;
    std::string link;
    std::int32_t port = 0;
    // A start through the link is under way.
    bool launching = false;
    bool secure = false;
    // The main connection sent "ready".
    bool ready = false;
    // The application has an authorized main connection.
    bool connected = false;
    // Seconds since 1970-01-01 UTC.
    std::int64_t lastConnect = 0;
    // Messages held until ready, oldest first, each with its "timestamp" (steady clock, ms).
    std::deque<rpc::Message> delayed;
    // Held messages dropped because the queue was full.
    std::uint64_t droppedDelayed = 0;
};

}  // namespace kvl
