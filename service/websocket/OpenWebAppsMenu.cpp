#include "service/websocket/OpenWebAppsMenu.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/AppsHelper.h"
#include "config/LiveConfig.h"
#include "ext/shell/Command.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/AccessTables.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kRecentSeconds = 2592000;  // 30 days

// The application's record in "authorizedApps"; null when the setting or the record is missing
// or not an object.
json recordOf(const std::string& appName) {
    const json apps = cfg::liveConfig().get("authorizedApps", json::object());
    if (!apps.is_object())
        return nullptr;
    const auto it = apps.find(toLower(appName));
    if (it == apps.end() || !it->is_object())
        return nullptr;
    return *it;
}

std::string textMember(const std::string& appName, const char* member) {
    const json record = recordOf(appName);
    if (!record.is_object() || !record.contains(member))
        return {};
    return record.at(member).get<std::string>();
}

bool isWebLink(const std::string& link) {
    const std::string lower = toLower(link);
    return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

}  // namespace

bool offerPalvane(std::int64_t qlarkLast, std::int64_t palvaneLast, std::int64_t now) {
    return palvaneLast > now - kRecentSeconds || (palvaneLast != 0 && palvaneLast >= qlarkLast);
}

bool offerQLark(std::int64_t qlarkLast, std::int64_t palvaneLast, std::int64_t now) {
    return qlarkLast > now - kRecentSeconds || (qlarkLast != 0 && qlarkLast > palvaneLast);
}

OpenWebAppsMenu::OpenWebAppsMenu(IsAppConnected isAppConnected_, IsAppInstalled isAppInstalled_,
                                 OpenLink openLink_)
    : isAppConnected(std::move(isAppConnected_)),
      isAppInstalled(isAppInstalled_ ? std::move(isAppInstalled_)
                                     : IsAppInstalled(&kvl::isAppInstalled)),
      openLink(openLink_ ? std::move(openLink_) : OpenLink([](const std::string& link) {
          return ext::shell_open(link);
      })) {}

std::int64_t OpenWebAppsMenu::lastConnectOf(const std::string& appName) {
    const json record = recordOf(appName);
    if (!record.is_object() || !record.contains("lastConnect"))
        return 0;
    const json& value = record.at("lastConnect");
    if (!value.is_number())
        throw json::type_error::create(302, "'lastConnect' is not a number", &value);
    return value.get<std::int64_t>();
}

std::string OpenWebAppsMenu::palvaneHost() {
    return textMember("palvane", "host");
}

std::string OpenWebAppsMenu::linkOf(const std::string& appName) {
    return textMember(appName, "link");
}

bool OpenWebAppsMenu::mayOffer(const std::string& appName) {
    if (isAppInstalled(getAppType(appName)))
        return false;
    return !(isAppConnected && isAppConnected(appName));
}

void OpenWebAppsMenu::fill(gui::MenuItems& items) {
    palvaneEntryId = qlarkEntryId = 0;
    const std::int64_t palvaneLast = lastConnectOf("palvane");
    const std::int64_t qlarkLast = lastConnectOf("q-lark");
    const std::string host = palvaneHost();
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (offerPalvane(qlarkLast, palvaneLast, now) && mayOffer("palvane"))
        palvaneEntryId = items.addEntry("Open " + host);
    if (offerQLark(qlarkLast, palvaneLast, now) && mayOffer("q-lark")) {
        const MakerHosts hosts =
            MakerHosts::fromSettings(cfg::liveConfig().get(kMakerHostsSetting, nullptr));
        qlarkEntryId = items.addEntry("Open " + hosts.qLarkAppHost);
    }
}

void OpenWebAppsMenu::onClick(std::uint64_t id) {
    std::string app;
    if (id != 0 && id == palvaneEntryId)
        app = "palvane";
    else if (id != 0 && id == qlarkEntryId)
        app = "q-lark";
    else
        return;
    const std::string link = linkOf(app);
    if (link.empty())
        return;
    if (!isWebLink(link)) {
        KLOG_WARN("not opening the link of '{}': only http and https links are opened", app);
        return;
    }
    KLOG_INFO("opening the web application '{}'", app);
    const int rc = openLink(link);
    if (rc != 0)
        KLOG_ERROR("couldn't open the link of '{}': {}", app, rc);
}

}  // namespace kvl
