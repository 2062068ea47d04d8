#include "gui/AboutFeedback.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/shell/Command.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "utils/Constants.h"
#include "utils/CurlUtils.h"

namespace gui {

namespace {

constexpr const char* kSiteHostKey = "site_host";
constexpr const char* kHelpHostKey = "help_host";
constexpr const char* kDefaultSiteHost = "www.tavrin.example";
constexpr const char* kDefaultHelpHost = "help.tavrin.example";

// The wx key codes of the keys that work at the limit (checked against wx/defs.h where the
// dialog is built).
constexpr int kKeyBack = 8;
constexpr int kKeyDelete = 127;
constexpr int kKeyEnd = 312;
constexpr int kKeyHome = 313;
constexpr int kKeyLeft = 314;
constexpr int kKeyUp = 315;
constexpr int kKeyRight = 316;
constexpr int kKeyDown = 317;

// The program's own operations until the updater and the feedback sender are part of it: no
// update is ever pending, and a report that cannot be sent is logged.
UpdateServices makeDefaultServices() {
    UpdateServices services;
    services.pendingVersion = [] { return std::string(); };
    services.startForceUpdate = [] { KLOG_WARN("no updater in this build: no forced update"); };
    services.sendFeedback = [](const std::string&, const std::string&, const std::string& subject,
                               bool) {
        KLOG_WARN("no feedback sender in this build: '{}' feedback not sent", subject);
    };
    return services;
}

}  // namespace

UpdateServices& updateServices() {
    static UpdateServices services = makeDefaultServices();
    return services;
}

std::string aboutVersionText(const std::string& running, const std::string& pending) {
    if (pending.empty())
        return fmt::format("Version {}", running);
    return fmt::format("Version {} (Available {})", running, pending);
}

AboutLinks aboutLinks(cfg::LiveConfig& config) {
    AboutLinks links;
    links.siteLabel = cfg::hostSetting(config, kSiteHostKey, kDefaultSiteHost);
    links.siteUrl = "https://" + links.siteLabel + "/";
    links.helpUrl = "https://" + cfg::hostSetting(config, kHelpHostKey, kDefaultHelpHost) + "/";
    return links;
}

bool openLogFolder(const std::function<int(const std::string&)>& open) {
    std::string folder;
    try {
        folder = platform::writableDir();
        if (folder.empty())
            throw std::runtime_error("ext_openfolder() returned -1");
        const int rc = open ? open(folder) : ext::shell_open(folder);
        if (rc < 0)
            throw std::runtime_error(fmt::format("ext_openfolder() returned {}", rc));
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't open folder '{}', exception: {}", folder, e.what());
        return false;
    }
}

FeedbackEndpoint feedbackEndpoint(cfg::LiveConfig& config) {
    const std::string host =
        cfg::hostSetting(config, "feedback_host", std::string(kvl::defaultFeedbackHost));
    const nlohmann::json caFile = config.get("feedback_ca_file", "");
    return {kvl::feedbackUrl(host), caFile.is_string() ? caFile.get<std::string>() : std::string()};
}

bool feedbackServiceReachable(cfg::LiveConfig& config) {
    const FeedbackEndpoint endpoint = feedbackEndpoint(config);
    return kvl::isUrlReachable(endpoint.url, endpoint.caFile);
}

const char* feedbackSubject(int index) {
    static const char* const subjects[kFeedbackSubjects] = {"Bug", "Feature", "Other"};
    return index >= 0 && index < kFeedbackSubjects ? subjects[index] : "";
}

const char* feedbackDescriptionLabel(int index) {
    static const char* const labels[kFeedbackSubjects] = {
        "Can you describe the bug you encountered?", "Describe your idea", "Description"};
    return index >= 0 && index < kFeedbackSubjects ? labels[index] : "";
}

bool keyPassesAtLimit(int keyCode) {
    switch (keyCode) {
        case kKeyBack:
        case kKeyDelete:
        case kKeyEnd:
        case kKeyHome:
        case kKeyLeft:
        case kKeyUp:
        case kKeyRight:
        case kKeyDown:
            return true;
        default:
            return false;
    }
}

std::optional<LimitedPaste> limitPaste(const std::wstring& text, long from, long to,
                                       const std::wstring& clip, std::size_t limit) {
    const std::size_t size = text.size();
    const std::size_t start = std::min<std::size_t>(from < 0 ? 0 : std::size_t(from), size);
    const std::size_t end = std::clamp<std::size_t>(to < 0 ? 0 : std::size_t(to), start, size);
    const std::size_t kept = size - (end - start);
    if (kept + clip.size() <= limit)
        return std::nullopt;
    LimitedPaste out;
    const std::size_t room = kept >= limit ? 0 : limit - kept;
    const std::wstring inserted = clip.substr(0, room);
    out.text = text.substr(0, start) + inserted + text.substr(end);
    if (out.text.size() > limit)
        out.text.resize(limit);
    out.caret = static_cast<long>(std::min(start + inserted.size(), out.text.size()));
    return out;
}

}  // namespace gui
