#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/websocket/AccessTables.h"

using kvl::ApplicationRole;
using kvl::ApplicationType;
using kvl::OriginClass;
using kvl::OriginType;

namespace {

using A = ApplicationType;
using O = OriginType;

const std::vector<A> kAllApplications = {A::UNKNOWN,
                                         A::PALVANE,
                                         A::Q_LARK,
                                         A::ZELVIO,
                                         A::OTHER_APPLICATION,
                                         A::Q_LARK_OTHER_APPLICATION,
                                         A::INTEGRATION,
                                         A::PORVA,
                                         A::CDRVIEW,
                                         A::NATIVE_APP,
                                         A::INT_OUTLOOK,
                                         static_cast<A>(11),
                                         static_cast<A>(-1)};
const std::vector<O> kAllOrigins = {O::NONE,           O::MAKER_WEB,     O::BROWSER_EXTENSION,
                                    O::DISPATCHER,     O::WATCHDOG,      O::OUTLOOK,
                                    O::NATIVE_APP,     O::Q_LARK,        O::MAKER_EXTENSION,
                                    O::ZELVIO,         O::PORVA,         O::HUBSPOT,
                                    static_cast<O>(3), static_cast<O>(4)};

TEST(AccessTables, OriginListWithDefaultHosts) {
    const kvl::MakerHosts hosts;
    const struct {
        std::string origin;
        O type;
    } cases[] = {
        {"wss://dispatcher", O::DISPATCHER},
        {"wss://watchdog", O::WATCHDOG},
        {"WSS://WATCHDOG", O::NONE},
        {"wss://watchdog/", O::NONE},
        {"wss://outlook", O::OUTLOOK},
        {"wss://korvel", O::NONE},
        {"", O::NONE},
        {hosts.nativeAppOrigin, O::NATIVE_APP},
        {"https://palvane." + hosts.webDomain, O::MAKER_WEB},
        {"https://a.b." + hosts.webDomain, O::MAKER_WEB},
        {"https://" + hosts.qLarkHost, O::Q_LARK},
        {"https://eu." + hosts.qLarkHost, O::Q_LARK},
        {"https://" + hosts.qLarkAppHost, O::Q_LARK},
        {"https://" + hosts.hubspotHost, O::HUBSPOT},
        {"https://" + hosts.porvaHost, O::PORVA},
        {"https://" + hosts.zelvioHost, O::ZELVIO},
        {"https://meet." + hosts.zelvioHost, O::ZELVIO},
        {"chrome-extension://" + hosts.extensionId, O::MAKER_EXTENSION},
        {"chrome-extension://abcdefghabcdefghabcdefghabcdefgh", O::BROWSER_EXTENSION},
        {"chrome-extension://", O::BROWSER_EXTENSION},
        // Look-alikes: another scheme, a port, a path, a user part, a name that only ends or
        // begins like the maker's host.
        {"http://" + hosts.qLarkHost, O::NONE},
        {"https://" + hosts.qLarkHost + ":8443", O::NONE},
        {"https://" + hosts.qLarkHost + "/", O::NONE},
        {"https://user@" + hosts.qLarkHost, O::NONE},
        {"https://evil-" + hosts.qLarkHost, O::NONE},
        {"https://evil" + hosts.zelvioHost, O::NONE},
        {"https://" + hosts.qLarkHost + ".evil.example", O::NONE},
        {"https://" + hosts.webDomain + "x.example", O::NONE},
        {"https://." + hosts.qLarkHost, O::NONE},
        {"https://zelvio.example", O::NONE},
        {"moz-extension://" + hosts.extensionId, O::NONE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvl::originTypeOf(c.origin), c.type) << c.origin;
}

TEST(AccessTables, ConfiguredHostsRefuseLookAlikes) {
    kvl::MakerHosts hosts;
    hosts.qLarkHost = "q-lark.example";
    const kvl::OriginList list(hosts);
    EXPECT_EQ(list.typeOf("https://q-lark.example"), O::Q_LARK);
    EXPECT_EQ(list.typeOf("https://www.q-lark.example"), O::Q_LARK);
    EXPECT_EQ(list.typeOf("https://evil-q-lark.example"), O::NONE);
    EXPECT_EQ(list.typeOf("https://q-lark.example.evil"), O::NONE);
    EXPECT_EQ(list.typeOf("https://evilq-lark.example"), O::NONE);
}

TEST(AccessTables, HostsFromSettings) {
    const nlohmann::json settings = {{"q_lark_host", "q-lark.example"},
                                     {"porva_host", "Bad Host"},
                                     {"zelvio_host", 5},
                                     {"maker_extension_id", "has/slash"},
                                     {"native_app_origin", "wss://watchdog"}};
    const kvl::MakerHosts defaults;
    const kvl::MakerHosts hosts = kvl::MakerHosts::fromSettings(settings);
    EXPECT_EQ(hosts.qLarkHost, "q-lark.example");
    EXPECT_EQ(hosts.porvaHost, defaults.porvaHost);
    EXPECT_EQ(hosts.zelvioHost, defaults.zelvioHost);
    EXPECT_EQ(hosts.extensionId, defaults.extensionId);
    EXPECT_EQ(hosts.nativeAppOrigin, defaults.nativeAppOrigin);
    EXPECT_EQ(kvl::MakerHosts::fromSettings("text").webDomain, defaults.webDomain);
    EXPECT_EQ(
        kvl::MakerHosts::fromSettings({{"native_app_origin", "wss://desk:9000"}}).nativeAppOrigin,
        "wss://desk:9000");
}

TEST(AccessTables, ProcessTableIsFixedOnFirstUse) {
    // Classify from several threads at once; the table is built exactly once.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { EXPECT_EQ(kvl::originTypeOf("wss://outlook"), O::OUTLOOK); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(kvl::configureMakerHosts(kvl::MakerHosts()));
}

TEST(AccessTables, PatternMatching) {
    const struct {
        const char* origin;
        const char* pattern;
        bool matches;
    } cases[] = {
        {"", "*", false},
        {"wss://x", "wss://x", true},
        {"wss://x", "wss://y", false},
        {"https://ab", "https://a*b", true},
        {"https://acccb", "https://a*b", true},
        {"https://b", "https://a*b", false},
        {"https://teamporva1.tavrin.example", "https://*porva*.tavrin.example", true},
        {"https://porva.tavrin.example", "https://*porva*.tavrin.example", true},
        {"https://team.tavrin.example", "https://*porva*.tavrin.example", false},
        {"chrome-extension://abc", "chrome-extension://*", true},
        {"chrome-extension:/", "chrome-extension://*", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvl::originMatches(c.origin, c.pattern), c.matches)
            << c.origin << " ~ " << c.pattern;
}

TEST(AccessTables, ClassesAndTrust) {
    for (const O type : kAllOrigins) {
        const bool dispatcher = type == O::DISPATCHER;
        const bool watchdog = type == O::WATCHDOG;
        EXPECT_EQ(kvl::hasOriginClass(type, OriginClass::DISPATCHER), dispatcher);
        EXPECT_EQ(kvl::hasOriginClass(type, OriginClass::WATCHDOG), watchdog);
        EXPECT_EQ(kvl::hasOriginClass(type, OriginClass::WEB), !dispatcher && !watchdog);
        const bool trusted = type != O::NONE && type != O::MAKER_WEB &&
                             type != O::BROWSER_EXTENSION && type != static_cast<O>(3) &&
                             type != static_cast<O>(4);
        EXPECT_EQ(kvl::isTrustedOrigin(type), trusted) << static_cast<int>(type);
    }
}

TEST(AccessTables, ApplicationsPerOrigin) {
    const std::vector<std::pair<O, std::vector<A>>> table = {
        {O::NONE, {A::PALVANE, A::ZELVIO, A::OTHER_APPLICATION, A::CDRVIEW}},
        {O::MAKER_WEB, {A::PALVANE, A::ZELVIO, A::OTHER_APPLICATION, A::CDRVIEW}},
        {O::BROWSER_EXTENSION, {A::OTHER_APPLICATION, A::Q_LARK_OTHER_APPLICATION}},
        {O::DISPATCHER, {}},
        {O::WATCHDOG, {}},
        {O::OUTLOOK, {A::INTEGRATION}},
        {O::NATIVE_APP, {A::NATIVE_APP}},
        {O::Q_LARK, {A::Q_LARK, A::ZELVIO}},
        {O::MAKER_EXTENSION, {A::Q_LARK_OTHER_APPLICATION}},
        {O::ZELVIO, {A::ZELVIO}},
        {O::PORVA, {A::PORVA}},
        {O::HUBSPOT, {A::OTHER_APPLICATION}},
        {static_cast<O>(3), {}},
    };
    for (const auto& [origin, allowed] : table) {
        for (const A application : kAllApplications) {
            const bool expected =
                std::find(allowed.begin(), allowed.end(), application) != allowed.end();
            EXPECT_EQ(kvl::isApplicationAllowedForOrigin(origin, application), expected)
                << static_cast<int>(origin) << " / " << static_cast<int>(application);
        }
    }
}

TEST(AccessTables, RolesAndNames) {
    for (const A type : kAllApplications) {
        const bool main = type == A::PALVANE || type == A::Q_LARK;
        const bool other = type == A::OTHER_APPLICATION || type == A::Q_LARK_OTHER_APPLICATION;
        const bool known = static_cast<int>(type) >= 0 && static_cast<int>(type) <= 9;
        EXPECT_EQ(kvl::applicationRoleIs(type, ApplicationRole::MAIN), main);
        EXPECT_EQ(kvl::applicationRoleIs(type, ApplicationRole::OTHER), other);
        EXPECT_EQ(kvl::applicationRoleIs(type, ApplicationRole::NONE), known && !main && !other)
            << static_cast<int>(type);
    }
    EXPECT_EQ(kvl::applicationTypeName(A::Q_LARK_OTHER_APPLICATION), "Q_LARK_OTHER_APPLICATION");
    EXPECT_EQ(kvl::applicationTypeName(A::INT_OUTLOOK), "<UNDEFINED>");
    EXPECT_EQ(kvl::applicationTypeName(static_cast<A>(77)), "<UNDEFINED>");
}

TEST(AccessTables, Commands) {
    for (const char* query : {"authorize", "candidates", "getversion", "ready",
                              "getconnectioncount", "getconnectionstatus", "gethotkey"})
        EXPECT_TRUE(kvl::isQueryCommand(query)) << query;
    for (const char* other : {"Authorize", "sethotkey", "execute", ""})
        EXPECT_FALSE(kvl::isQueryCommand(other)) << other;

    const std::vector<std::string> allCommands = {"sendbroadcast", "setconfig",   "execute",
                                                  "sethotkey",     "httprequest", "httpresponse",
                                                  "gethotkey",     "authorize",   "SETCONFIG"};
    const std::vector<std::pair<A, std::vector<std::string>>> table = {
        {A::PALVANE,
         {"sendbroadcast", "setconfig", "execute", "sethotkey", "httprequest", "httpresponse"}},
        {A::Q_LARK, {"sethotkey"}},
        {A::CDRVIEW, {"sendbroadcast"}},
        {A::ZELVIO, {}},
        {A::INTEGRATION, {}},
        {A::UNKNOWN, {}},
        {A::INT_OUTLOOK, {}},
    };
    for (const auto& [type, allowed] : table) {
        for (const std::string& command : allCommands) {
            const bool expected =
                std::find(allowed.begin(), allowed.end(), command) != allowed.end();
            EXPECT_EQ(kvl::isCommandAllowed(type, command), expected)
                << static_cast<int>(type) << " " << command;
        }
    }
}

TEST(AccessTables, MessageTypes) {
    const std::vector<std::string> allTypes = {
        "M_KORVEL",  "M_PHONEBOOK", "M_HEADSET",    "M_SCREEN_SHARING", "M_FAX_KORVEL",
        "M_LOTUS",   "M_OUTLOOK",   "E_OUTLOOK",    "R_OUTLOOK",        "M_SCREEN_CONTROL",
        "M_MOUSE",   "M_CDR_VIEW",  "M_NATIVE_APP", "R_NATIVE_APP",     "E_NATIVE_APP",
        "m_headset", "M_RTP_PROXY"};
    const std::vector<std::pair<A, std::vector<std::string>>> table = {
        {A::PALVANE,
         {"M_KORVEL", "M_PHONEBOOK", "M_HEADSET", "M_SCREEN_SHARING", "M_FAX_KORVEL", "M_LOTUS",
          "M_OUTLOOK", "E_OUTLOOK", "R_OUTLOOK"}},
        {A::Q_LARK, {"M_HEADSET"}},
        {A::ZELVIO, {"M_HEADSET", "M_SCREEN_CONTROL", "M_MOUSE"}},
        {A::INTEGRATION, {"M_KORVEL", "M_OUTLOOK", "E_OUTLOOK", "R_OUTLOOK"}},
        {A::PORVA, {"M_SCREEN_SHARING"}},
        {A::CDRVIEW, {"M_CDR_VIEW"}},
        {A::NATIVE_APP, {"M_NATIVE_APP", "R_NATIVE_APP", "E_NATIVE_APP"}},
        {A::UNKNOWN, {}},
        {A::OTHER_APPLICATION, {}},
        {A::Q_LARK_OTHER_APPLICATION, {}},
        {A::INT_OUTLOOK, {}},
    };
    for (const auto& [type, allowed] : table) {
        for (const std::string& messageType : allTypes) {
            const bool expected =
                std::find(allowed.begin(), allowed.end(), messageType) != allowed.end();
            EXPECT_EQ(kvl::isMessageTypeAllowedFor(type, messageType), expected)
                << static_cast<int>(type) << " " << messageType;
        }
    }
}

}  // namespace
