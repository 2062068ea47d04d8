#include "service/websocket/application/ApplicationInfos.h"

#include "ext/Clock.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

std::int64_t systemSteadyNowMs() {
    return steadyNowNs() / 1000000;
}

}  // namespace

ApplicationInfos::ApplicationInfos(Clock steadyNowMs, std::size_t limit)
    : now(steadyNowMs ? std::move(steadyNowMs) : Clock(systemSteadyNowMs)),
      delayedLimit(limit == 0 ? kDefaultDelayedLimit : limit) {}

ApplicationInfos::Record ApplicationInfos::getApplication(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = records.find(name);
    return it == records.end() ? Record() : it->second;
}

ApplicationInfos::Record ApplicationInfos::getOrCreate(const std::string& name) {
    const std::string key = toLower(name);
    std::lock_guard<std::mutex> lock(mutex);
    Record& record = records[key];
    if (!record)
        record = std::make_shared<ApplicationInfo>();
    return record;
}

void ApplicationInfos::forEach(
    const std::function<void(const std::string&, const Record&)>& function) const {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [name, record] : records)
        function(name, record);
}

bool ApplicationInfos::delayMessage(const std::string& name, const rpc::Message& message) {
    const std::string key = toLower(name);
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = records.find(key);
    if (it == records.end())
        return false;
    rpc::Message held(message);
    held.setInt64("timestamp", now());
    ApplicationInfo& record = *it->second;
    std::lock_guard<std::mutex> recordLock(record.mutex);
    if (record.delayed.size() >= delayedLimit) {
        ++record.droppedDelayed;
        KLOG_WARN("app '{}' holds {} delayed messages, dropped the oldest '{}' ({} dropped)", key,
                  record.delayed.size(), record.delayed.front().getString("message"),
                  record.droppedDelayed);
        record.delayed.pop_front();
    }
    record.delayed.push_back(std::move(held));
    return true;
}

bool ApplicationInfos::withdrawDelayed(const std::string& name, const std::string& messageId) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = records.find(toLower(name));
    if (it == records.end())
        return false;
    ApplicationInfo& record = *it->second;
    std::lock_guard<std::mutex> recordLock(record.mutex);
    for (auto held = record.delayed.begin(); held != record.delayed.end(); ++held) {
        if (held->getId() == messageId) {
            record.delayed.erase(held);
            return true;
        }
    }
    return false;
}

bool ApplicationInfos::launch(const std::string& name, std::string& link) {
    const std::string key = toLower(name);
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = records.find(key);
    if (it == records.end())
        return false;
    ApplicationInfo& record = *it->second;
    std::lock_guard<std::mutex> recordLock(record.mutex);
    if (record.launching) {
        KLOG_INFO("app is already launching");
        link.clear();
    } else if (!record.link.empty()) {
        record.launching = true;
        link = record.link;
    } else {
        KLOG_INFO("app link is empty");
        link.clear();
    }
    return true;
}

ApplicationInfos::Delivery ApplicationInfos::getProcessMessages() {
    Delivery result;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : records) {
        ApplicationInfo& record = *entry.second;
        std::lock_guard<std::mutex> recordLock(record.mutex);
        if (!record.ready)
            continue;
        const std::int64_t nowMs = now();
        const std::size_t held = record.delayed.size();
        std::size_t outdated = 0;
        while (!record.delayed.empty()) {
            rpc::Message message = std::move(record.delayed.front());
            record.delayed.pop_front();
            const std::int64_t age = nowMs - jsonMemberInt(message.value(), "timestamp");
            if (age >= kDelayedMessageLifetimeMs) {
                ++outdated;
                continue;
            }
            result.emplace_back(record.name, std::move(message));
        }
        if (held > 0)
            KLOG_INFO("sending {} delayed messages ({} outdated)", held - outdated, outdated);
    }
    return result;
}

nlohmann::json ApplicationInfos::getSettings() const {
    std::lock_guard<std::mutex> lock(mutex);
    nlohmann::json stored = nlohmann::json::object();
    for (const auto& entry : records) {
        const ApplicationInfo& record = *entry.second;
        std::lock_guard<std::mutex> recordLock(record.mutex);
        // A record that was never filled has no name to be stored under.
        if (!record.name.empty())
            stored[record.name] = record.storedForm();
    }
    return stored;
}

std::size_t ApplicationInfos::load(const nlohmann::json& stored) {
    if (!stored.is_object()) {
        if (!stored.is_null() && !stored.empty())
            KLOG_WARN("stored authorized apps are not an object, ignored");
        return 0;
    }
    std::size_t loaded = 0;
    for (const auto& [name, value] : stored.items()) {
        if (name.empty() || !value.is_object()) {
            KLOG_WARN("skipping stored app '{}': not an object with a name", name);
            continue;
        }
        const Record record = getOrCreate(name);
        std::lock_guard<std::mutex> recordLock(record->mutex);
        record->update(name, value);
        ++loaded;
    }
    return loaded;
}

}  // namespace kvl
