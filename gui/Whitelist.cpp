#include "gui/Whitelist.h"

#include "config/LiveConfig.h"
#include "ext/Exception.h"
#include "logging/Log.h"

namespace gui {

namespace {
constexpr std::size_t kLabelBytes = 60;
constexpr const char* kWhitelistKey = "whitelist";
}  // namespace

nlohmann::json getWhitelist(cfg::LiveConfig& config) {
    nlohmann::json whitelist = config.get(kWhitelistKey, nlohmann::json::object());
    if (!whitelist.is_object()) {
        KLOG_WARN("couldn't get '{}' value: not an object", kWhitelistKey);
        return nlohmann::json::object();
    }
    return whitelist;
}

bool setWhitelistRecord(cfg::LiveConfig& config, const std::string& url, bool allowed,
                        bool mustExist) {
    if (url.empty())
        return false;
    nlohmann::json whitelist = getWhitelist(config);
    const auto member = whitelist.find(url);
    if (member != whitelist.end()) {
        KLOG_INFO("changing whitelist record for url '{}': {} -> {}", url, member->dump(),
                  allowed ? "true" : "false");
    } else if (mustExist) {
        KLOG_ERROR("whitelist doesn't contain url '{}'", url);
        return false;
    }
    whitelist[url] = allowed;
    config.set(kWhitelistKey, whitelist);
    return true;
}

bool removeWhitelistRecord(cfg::LiveConfig& config, const std::string& url) {
    nlohmann::json whitelist = getWhitelist(config);
    if (!whitelist.contains(url)) {
        KLOG_ERROR("whitelist doesn't contain url '{}'", url);
        return false;
    }
    KLOG_INFO("removing whitelist record for url '{}'", url);
    whitelist.erase(url);
    config.set(kWhitelistKey, whitelist);
    return true;
}

std::vector<WhitelistRow> whitelistRows(const nlohmann::json& whitelist) {
    if (!whitelist.is_object() && !whitelist.is_array())
        throw ext::Exception("rows must be an array or object type");
    std::vector<WhitelistRow> rows;
    if (!whitelist.is_object())
        return rows;
    const std::size_t lastIndex = whitelist.size() - 1;
    for (auto it = whitelist.begin(); it != whitelist.end(); ++it) {
        if (!it->is_boolean())
            continue;
        if (rows.size() >= static_cast<std::size_t>(WhitelistRow::kMaxRows))
            break;
        WhitelistRow row;
        const int index = static_cast<int>(rows.size());
        row.url = it.key();
        row.label = whitelistLabel(row.url);
        row.allowed = it->get<bool>();
        row.checkId = WhitelistRow::kCheckBase + index;
        row.removeId = WhitelistRow::kRemoveBase + index;
        row.first = index == 0;
        // The bottom border goes to the row whose index is the member count less one: when a
        // member was skipped, no row has it.
        row.last = !row.first && static_cast<std::size_t>(index) == lastIndex;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string whitelistLabel(const std::string& url) {
    if (url.size() <= kLabelBytes)
        return url;
    std::string cut = url.substr(0, kLabelBytes);
    const std::size_t end = cut.find_last_not_of(" \t\r\n");
    cut.erase(end == std::string::npos ? 0 : end + 1);
    return cut + "...";
}

}  // namespace gui
