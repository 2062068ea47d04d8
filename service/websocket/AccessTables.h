#pragma once

// The fixed access rules of the per-session service, keyed by two numbers: the type of a
// connection's origin (found once, when the connection record is made) and the type of the
// application (known once it has authorized). Every function here is safe from any thread, never
// throws and compares case-sensitively: callers lower-case command names and upper-case message
// types before they ask. A value outside an enumeration is held by no table and gives false.
//
// The maker's own web hosts are one table (MakerHosts) whose values can come from the settings. A
// host matches by scheme and by the exact host name or a subdomain of it, bounded at a dot, so a
// look-alike such as "evil-q-lark.example" never passes for "q-lark.example".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kvl {

// The kind of an application, from the name it gives when it authorizes.
enum class ApplicationType : std::int32_t {
    UNKNOWN = 0,
    PALVANE = 1,
    Q_LARK = 2,
    ZELVIO = 3,
    OTHER_APPLICATION = 4,         // "app_" names
    Q_LARK_OTHER_APPLICATION = 5,  // "app_q_lark_" names
    INTEGRATION = 6,               // "int_" names
    PORVA = 7,
    CDRVIEW = 8,
    NATIVE_APP = 9,
    INT_OUTLOOK = 10,  // the name "int_outlook", refused as unsupported; in no table
};

// The text logged for a type: "UNKNOWN", "PALVANE", ...; "<UNDEFINED>" for 10 and any other value.
std::string applicationTypeName(ApplicationType type);

// The type of a connection's origin; the numbers are reported in usage events. 3 and 4 are unused.
enum class OriginType : std::int32_t {
    NONE = 0,
    MAKER_WEB = 1,          // any host of the maker's web domain
    BROWSER_EXTENSION = 2,  // any browser extension
    DISPATCHER = 5,
    WATCHDOG = 6,
    OUTLOOK = 7,           // the Outlook synchronisation program
    NATIVE_APP = 8,        // a native desktop application of the maker
    Q_LARK = 9,            // a q-lark web host
    MAKER_EXTENSION = 10,  // the maker's own browser extension
    ZELVIO = 11,
    PORVA = 12,
    HUBSPOT = 13,  // the maker's HubSpot integration host
};

enum class OriginClass : std::int32_t { WEB = 1, DISPATCHER = 4, WATCHDOG = 5 };

// NONE; OTHER: its replies and events go to a main application; MAIN: may relay messages to
// another application by name.
enum class ApplicationRole : std::int32_t { NONE = 0, OTHER = 2, MAIN = 3 };

// The maker's hosts and products that origins are classified by. Host names are lower-case DNS
// names; each stands for itself and all of its subdomains under "https://". The defaults lie
// under the reserved domain "tavrin.example", so a default installation trusts nobody real.
struct MakerHosts {
    // The origin of the maker's native desktop applications (an exact "wss://" origin).
    std::string nativeAppOrigin = "wss://native-app";
    // The maker's web domain: every host under it is a MAKER_WEB origin.
    std::string webDomain = "web.tavrin.example";
    // The q-lark web hosts.
    std::string qLarkHost = "q-lark.tavrin.example";
    std::string qLarkAppHost = "app.q-lark.tavrin.example";
    // The HubSpot integration, Porva and Zelvio hosts.
    std::string hubspotHost = "hubspot.tavrin.example";
    std::string porvaHost = "porva.tavrin.example";
    std::string zelvioHost = "zelvio.tavrin.example";
    // The identifier of the maker's browser extension ("chrome-extension://" + id).
    std::string extensionId = "pkmhdgbaieflnocjpkmhdgbaieflnocj";

    // The defaults overridden by the members of a settings object: "native_app_origin",
    // "maker_web_domain", "q_lark_host", "q_lark_app_host", "hubspot_host", "porva_host",
    // "zelvio_host", "maker_extension_id". A member that is not a well-formed value of its kind
    // is logged and leaves the default; a value that is not an object gives the defaults.
    static MakerHosts fromSettings(const nlohmann::json& value);
};

// The settings member that holds the MakerHosts object.
inline constexpr const char* kMakerHostsSetting = "maker_origins";

// The ordered list of origin patterns built from a MakerHosts table; the first entry that matches
// gives the type: the dispatcher, watchdog and Outlook origins, the native-application origin, the
// web domain, the two q-lark hosts, the HubSpot, Porva and Zelvio hosts, the maker's extension,
// then any extension.
class OriginList {
  public:
    explicit OriginList(MakerHosts hosts);

    OriginType typeOf(std::string_view origin) const;
    const MakerHosts& hosts() const noexcept { return hosts_; }

  private:
    enum class Match { Exact, Host, Pattern };
    struct Entry {
        Match match;
        std::string text;
        OriginType type;
    };

    MakerHosts hosts_;
    std::vector<Entry> entries;
};

// Sets the process-wide maker hosts. Only possible before the first classification
// (originTypeOf); afterwards the table is fixed, the call is logged and gives false.
bool configureMakerHosts(const MakerHosts& hosts);

// The OriginType of an Origin text by the process-wide list; NONE when nothing matches.
OriginType originTypeOf(std::string_view origin);

// Wildcard match: "*" stands for any text. An empty origin matches nothing; an origin equal to
// the pattern matches; a pattern without "*" matches nothing else. Otherwise the origin must begin
// with the part before the first "*", end with the part after the last one, and contain every
// part somewhere (in any order).
bool originMatches(std::string_view origin, std::string_view pattern);

// Whether host is the domain itself or a subdomain of it (bounded at a dot).
bool hostMatchesDomain(std::string_view host, std::string_view domain);

// DISPATCHER and WATCHDOG are of their own class, every other type (NONE included) of WEB.
bool hasOriginClass(OriginType type, OriginClass originClass);
// Every type except NONE, MAKER_WEB and BROWSER_EXTENSION: such a connection is allowed without
// asking the user.
bool isTrustedOrigin(OriginType type);
// Every type of the maker's own origins (the program's peers and every MakerHosts entry): all
// but NONE and BROWSER_EXTENSION (any extension).
bool isMakerOrigin(OriginType type);
// The application types that a connection of the origin type may authorize as.
bool isApplicationAllowedForOrigin(OriginType origin, ApplicationType application);
bool applicationRoleIs(ApplicationType type, ApplicationRole role);
// The commands of "M_KORVEL" that need no authorization.
bool isQueryCommand(std::string_view command);
// The state-changing commands an authorized application of the type may send.
bool isCommandAllowed(ApplicationType type, std::string_view command);
// The message types an authorized application of the type may send to the workers.
bool isMessageTypeAllowedFor(ApplicationType type, std::string_view messageType);

}  // namespace kvl
