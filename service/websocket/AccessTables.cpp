#include "service/websocket/AccessTables.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

using TextSet = std::set<std::string, std::less<>>;

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kExtensionScheme = "chrome-extension://";
constexpr std::string_view kWss = "wss://";

// A lower-case DNS name: labels of letters, digits and '-', separated by single dots.
bool isHostName(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    char previous = '\0';
    for (const char c : host) {
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed || (c == '.' && previous == '.'))
            return false;
        previous = c;
    }
    return true;
}

bool isExtensionId(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool isNativeAppOrigin(std::string_view origin) {
    // A host and at most a port after "wss://"; the program's own peers keep their origins.
    if (!startsWith(origin, kWss) || origin == "wss://dispatcher" || origin == "wss://watchdog" ||
        origin == "wss://outlook" || origin == "wss://korvel")
        return false;
    const std::string_view rest = origin.substr(kWss.size());
    const std::size_t colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (!isHostName(host))
        return false;
    if (colon == std::string_view::npos)
        return true;
    const std::string_view port = rest.substr(colon + 1);
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes member `key` of the settings object into `field` when it is a text that passes `valid`.
template <typename Check>
void takeSetting(const nlohmann::json& value, const char* key, std::string& field, Check valid) {
    const auto it = value.find(key);
    if (it == value.end())
        return;
    if (it->is_string() && valid(it->get_ref<const std::string&>())) {
        field = it->get<std::string>();
        return;
    }
    KLOG_WARN("ignoring setting '{}.{}': not a valid value, keeping '{}'", kMakerHostsSetting, key,
              field);
}

struct ProcessOriginList {
    std::mutex mutex;
    MakerHosts hosts;
    bool fixed = false;
    std::unique_ptr<const OriginList> list;
};

ProcessOriginList& processOriginList() {
    static ProcessOriginList state;
    return state;
}

const OriginList& originList() {
    ProcessOriginList& state = processOriginList();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.list) {
        state.list = std::make_unique<const OriginList>(state.hosts);
        state.fixed = true;
    }
    return *state.list;
}

}  // namespace

std::string applicationTypeName(ApplicationType type) {
    switch (type) {
        case ApplicationType::UNKNOWN:
            return "UNKNOWN";
        case ApplicationType::PALVANE:
            return "PALVANE";
        case ApplicationType::Q_LARK:
            return "Q_LARK";
        case ApplicationType::ZELVIO:
            return "ZELVIO";
        case ApplicationType::OTHER_APPLICATION:
            return "OTHER_APPLICATION";
        case ApplicationType::Q_LARK_OTHER_APPLICATION:
            return "Q_LARK_OTHER_APPLICATION";
        case ApplicationType::INTEGRATION:
            return "INTEGRATION";
        case ApplicationType::PORVA:
            return "PORVA";
        case ApplicationType::CDRVIEW:
            return "CDRVIEW";
        case ApplicationType::NATIVE_APP:
            return "NATIVE_APP";
        case ApplicationType::INT_OUTLOOK:
            break;
    }
    return "<UNDEFINED>";
}

MakerHosts MakerHosts::fromSettings(const nlohmann::json& value) {
    MakerHosts hosts;
    if (value.is_null())
        return hosts;
    if (!value.is_object()) {
        KLOG_WARN("ignoring setting '{}': not an object", kMakerHostsSetting);
        return hosts;
    }
    takeSetting(value, "native_app_origin", hosts.nativeAppOrigin, isNativeAppOrigin);
    takeSetting(value, "maker_web_domain", hosts.webDomain, isHostName);
    takeSetting(value, "q_lark_host", hosts.qLarkHost, isHostName);
    takeSetting(value, "q_lark_app_host", hosts.qLarkAppHost, isHostName);
    takeSetting(value, "hubspot_host", hosts.hubspotHost, isHostName);
    takeSetting(value, "porva_host", hosts.porvaHost, isHostName);
    takeSetting(value, "zelvio_host", hosts.zelvioHost, isHostName);
    takeSetting(value, "maker_extension_id", hosts.extensionId, isExtensionId);
    return hosts;
}

OriginList::OriginList(MakerHosts hosts) : hosts_(std::move(hosts)) {
    entries = {
        {Match::Exact, "wss://dispatcher", OriginType::DISPATCHER},
        {Match::Exact, "wss://watchdog", OriginType::WATCHDOG},
        {Match::Exact, "wss://outlook", OriginType::OUTLOOK},
        {Match::Exact, hosts_.nativeAppOrigin, OriginType::NATIVE_APP},
        {Match::Host, hosts_.webDomain, OriginType::MAKER_WEB},
        {Match::Host, hosts_.qLarkHost, OriginType::Q_LARK},
        {Match::Host, hosts_.qLarkAppHost, OriginType::Q_LARK},
        {Match::Host, hosts_.hubspotHost, OriginType::HUBSPOT},
        {Match::Host, hosts_.porvaHost, OriginType::PORVA},
        {Match::Host, hosts_.zelvioHost, OriginType::ZELVIO},
        {Match::Exact, std::string(kExtensionScheme) + hosts_.extensionId,
         OriginType::MAKER_EXTENSION},
        {Match::Pattern, std::string(kExtensionScheme) + "*", OriginType::BROWSER_EXTENSION},
    };
}

OriginType OriginList::typeOf(std::string_view origin) const {
    if (origin.empty())
        return OriginType::NONE;
    // Only a bare "https://" + host (no port, path or user part) can be a maker web origin.
    std::string_view host;
    if (startsWith(origin, kHttps) && isHostName(origin.substr(kHttps.size())))
        host = origin.substr(kHttps.size());
    for (const Entry& entry : entries) {
        bool matched = false;
        switch (entry.match) {
            case Match::Exact:
                matched = origin == entry.text;
                break;
            case Match::Host:
                matched = !host.empty() && hostMatchesDomain(host, entry.text);
                break;
            case Match::Pattern:
                matched = originMatches(origin, entry.text);
                break;
        }
        if (matched)
            return entry.type;
    }
    return OriginType::NONE;
}

bool configureMakerHosts(const MakerHosts& hosts) {
    ProcessOriginList& state = processOriginList();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.fixed) {
        KLOG_WARN("maker hosts are fixed once origins have been classified; change ignored");
        return false;
    }
    state.hosts = hosts;
    return true;
}

OriginType originTypeOf(std::string_view origin) {
    return originList().typeOf(origin);
}

bool originMatches(std::string_view origin, std::string_view pattern) {
    if (origin.empty())
        return false;
    if (origin == pattern)
        return true;
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t star = pattern.find('*', begin);
        parts.push_back(
            pattern.substr(begin, star == std::string_view::npos ? star : star - begin));
        if (star == std::string_view::npos)
            break;
        begin = star + 1;
    }
    if (parts.size() < 2)
        return false;
    if (!startsWith(origin, parts.front()) || !endsWith(origin, parts.back()))
        return false;
    if (parts.size() >= 3) {
        for (const std::string_view part : parts) {
            if (origin.find(part) == std::string_view::npos)
                return false;
        }
    }
    return true;
}

bool hostMatchesDomain(std::string_view host, std::string_view domain) {
    if (domain.empty())
        return false;
    if (host == domain)
        return true;
    return host.size() > domain.size() + 1 && endsWith(host, domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

bool hasOriginClass(OriginType type, OriginClass originClass) {
    OriginClass own = OriginClass::WEB;
    if (type == OriginType::DISPATCHER)
        own = OriginClass::DISPATCHER;
    else if (type == OriginType::WATCHDOG)
        own = OriginClass::WATCHDOG;
    return own == originClass;
}

bool isTrustedOrigin(OriginType type) {
    switch (type) {
        case OriginType::DISPATCHER:
        case OriginType::WATCHDOG:
        case OriginType::OUTLOOK:
        case OriginType::NATIVE_APP:
        case OriginType::Q_LARK:
        case OriginType::MAKER_EXTENSION:
        case OriginType::ZELVIO:
        case OriginType::PORVA:
        case OriginType::HUBSPOT:
            return true;
        case OriginType::NONE:
        case OriginType::MAKER_WEB:
        case OriginType::BROWSER_EXTENSION:
            break;
    }
    return false;
}

bool isMakerOrigin(OriginType type) {
    return type == OriginType::MAKER_WEB || isTrustedOrigin(type);
}

bool isApplicationAllowedForOrigin(OriginType origin, ApplicationType application) {
    using A = ApplicationType;
    static const std::map<OriginType, std::set<ApplicationType>> table = {
        {OriginType::NONE, {A::PALVANE, A::ZELVIO, A::OTHER_APPLICATION, A::CDRVIEW}},
        {OriginType::MAKER_WEB, {A::PALVANE, A::ZELVIO, A::OTHER_APPLICATION, A::CDRVIEW}},
        {OriginType::BROWSER_EXTENSION, {A::OTHER_APPLICATION, A::Q_LARK_OTHER_APPLICATION}},
        {OriginType::OUTLOOK, {A::INTEGRATION}},
        {OriginType::NATIVE_APP, {A::NATIVE_APP}},
        {OriginType::Q_LARK, {A::Q_LARK, A::ZELVIO}},
        {OriginType::MAKER_EXTENSION, {A::Q_LARK_OTHER_APPLICATION}},
        {OriginType::ZELVIO, {A::ZELVIO}},
        {OriginType::PORVA, {A::PORVA}},
        {OriginType::HUBSPOT, {A::OTHER_APPLICATION}},
    };
    const auto it = table.find(origin);
    return it != table.end() && it->second.count(application) > 0;
}

bool applicationRoleIs(ApplicationType type, ApplicationRole role) {
    ApplicationRole own = ApplicationRole::NONE;
    switch (type) {
        case ApplicationType::PALVANE:
        case ApplicationType::Q_LARK:
            own = ApplicationRole::MAIN;
            break;
        case ApplicationType::OTHER_APPLICATION:
        case ApplicationType::Q_LARK_OTHER_APPLICATION:
            own = ApplicationRole::OTHER;
            break;
        case ApplicationType::UNKNOWN:
        case ApplicationType::ZELVIO:
        case ApplicationType::INTEGRATION:
        case ApplicationType::PORVA:
        case ApplicationType::CDRVIEW:
        case ApplicationType::NATIVE_APP:
            break;
        case ApplicationType::INT_OUTLOOK:
        default:
            return false;
    }
    return own == role;
}

bool isQueryCommand(std::string_view command) {
    static const TextSet commands = {"authorize", "candidates",         "getversion",
                                     "ready",     "getconnectioncount", "getconnectionstatus",
                                     "gethotkey"};
    return commands.count(command) > 0;
}

bool isCommandAllowed(ApplicationType type, std::string_view command) {
    static const std::map<ApplicationType, TextSet> table = {
        {ApplicationType::PALVANE,
         {"sendbroadcast", "setconfig", "execute", "sethotkey", "httprequest", "httpresponse"}},
        {ApplicationType::Q_LARK, {"sethotkey"}},
        {ApplicationType::CDRVIEW, {"sendbroadcast"}},
    };
    const auto it = table.find(type);
    return it != table.end() && it->second.count(command) > 0;
}

bool isMessageTypeAllowedFor(ApplicationType type, std::string_view messageType) {
    static const std::map<ApplicationType, TextSet> table = {
        {ApplicationType::PALVANE,
         {"M_KORVEL", "M_PHONEBOOK", "M_HEADSET", "M_SCREEN_SHARING", "M_FAX_KORVEL", "M_LOTUS",
          "M_OUTLOOK", "E_OUTLOOK", "R_OUTLOOK"}},
        {ApplicationType::Q_LARK, {"M_HEADSET"}},
        {ApplicationType::ZELVIO, {"M_HEADSET", "M_SCREEN_CONTROL", "M_MOUSE"}},
        {ApplicationType::INTEGRATION, {"M_KORVEL", "M_OUTLOOK", "E_OUTLOOK", "R_OUTLOOK"}},
        {ApplicationType::PORVA, {"M_SCREEN_SHARING"}},
        {ApplicationType::CDRVIEW, {"M_CDR_VIEW"}},
        {ApplicationType::NATIVE_APP, {"M_NATIVE_APP", "R_NATIVE_APP", "E_NATIVE_APP"}},
    };
    const auto it = table.find(type);
    return it != table.end() && it->second.count(messageType) > 0;
}

}  // namespace kvl
