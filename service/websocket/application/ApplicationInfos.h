#pragma once

// Every application that has authorized at some time, by lower-case name, with the messages held
// for applications that must receive them but are not connected or not ready yet. Records are
// never removed.
//
// The set's mutex guards the map and is held during walks; it is always taken before a record's
// mutex, never after it. Held messages are stamped on a steady clock that the owner may replace
// (tests drive it by hand). Each application holds at most a bounded number of messages: a new
// one pushes out the oldest, which is logged and counted.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/websocket/application/ApplicationInfo.h"
#include "utils/rpc/Message.h"

namespace kvl {

// Messages held for one application at most, unless the owner says otherwise.
inline constexpr std::size_t kDefaultDelayedLimit = 100;
// Held messages this old or older are dropped instead of delivered.
inline constexpr std::int64_t kDelayedMessageLifetimeMs = 20000;

class ApplicationInfos {
  public:
    using Record = std::shared_ptr<ApplicationInfo>;
    // Milliseconds on a steady clock.
    using Clock = std::function<std::int64_t()>;
    using Delivery = std::deque<std::pair<std::string, rpc::Message>>;

    // An empty clock means the system's steady clock (the one rpc::Message::setTimestamp uses);
    // a limit of 0 means kDefaultDelayedLimit.
    explicit ApplicationInfos(Clock steadyNowMs = Clock(),
                              std::size_t delayedLimit = kDefaultDelayedLimit);
    ApplicationInfos(const ApplicationInfos&) = delete;
    ApplicationInfos& operator=(const ApplicationInfos&) = delete;

    // The record of a lower-case name, or an empty pointer.
    Record getApplication(const std::string& name) const;
    // The record of the name (lower-cased); a new empty one is stored when there is none (its
    // name field stays empty until update).
    Record getOrCreate(const std::string& name);
    void forEach(const std::function<void(const std::string&, const Record&)>& function) const;

    // Holds a copy stamped with "timestamp" = the clock's now for the application (name
    // lower-cased); false when no record has the name.
    bool delayMessage(const std::string& name, const rpc::Message& message);
    // Takes the held message of that id back from the application's record (name lower-cased),
    // so that it is never delivered; true when it was held.
    bool withdrawDelayed(const std::string& name, const std::string& messageId);
    // false when no record has the name. Otherwise true, and link = the record's link when it has
    // one and is not launching already (it is launching from then on), else the empty text.
    bool launch(const std::string& name, std::string& link);
    // The held messages of every ready application, as (name, message) in name order and oldest
    // first; messages held kDelayedMessageLifetimeMs or longer are dropped and counted as
    // outdated. Applications that are not ready keep theirs.
    Delivery getProcessMessages();
    // {name: stored form} for every record.
    nlohmann::json getSettings() const;
    // Creates or updates a record from each member of a stored "authorizedApps" object. Members
    // with an empty name or a value that is not an object are logged and skipped; flags are not
    // touched. Gives the number of records loaded.
    std::size_t load(const nlohmann::json& stored);

  private:
    mutable std::mutex mutex;
    std::map<std::string, Record> records;
    Clock now;
    const std::size_t delayedLimit;
};

}  // namespace kvl
