// The usage reporter over a settings file: what it reads, what it keeps current, where its events
// go, and the reporter id that lasts from one run to the next.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/LiveConfigImpl.h"
#include "config/LiveUsageSettings.h"
#include "support/Folders.h"
#include "utils/Constants.h"

namespace {

using cfg::json;

class LiveUsageSettingsTest : public ::testing::Test {
  protected:
    std::unique_ptr<cfg::LiveConfigImpl> openSettings() {
        return std::make_unique<cfg::LiveConfigImpl>(folders.root / "kvlsettings.json");
    }

    kvlt::IsolatedFolders folders;  // also keeps the machine's silent mode off
};

TEST_F(LiveUsageSettingsTest, ReadsStoresAndKeepsValuesCurrent) {
    auto config = openSettings();
    config->set("pbx", 5);
    config->set("authorizedApps", "not an object");
    cfg::LiveUsageSettings settings(*config);

    EXPECT_EQ(settings.getString("log_str", "id-1"), "id-1");
    EXPECT_EQ(config->get("log_str", nullptr), "id-1");  // the default was stored
    EXPECT_EQ(settings.getString("log_str", "id-2"), "id-1");
    EXPECT_EQ(settings.getString("pbx", ""), "");  // not a text: the fallback
    settings.setString("ext", "201");
    EXPECT_EQ(config->get("ext", nullptr), "201");

    EXPECT_EQ(settings.getJson("authorizedApps", json::object()), json::object());
    const json apps = {{"palvane", {{"lastConnect", 3}, {"host", "p.example"}}}};
    config->set("authorizedApps", apps);
    EXPECT_EQ(settings.getJson("authorizedApps", json::object()), apps);
    EXPECT_EQ(settings.getJson("list", json::array({1})), json::array({1}));
}

TEST_F(LiveUsageSettingsTest, AnalyticsHostAndTrustStore) {
    auto config = openSettings();
    kvl::UsageReporterOptions options = cfg::usageReporterOptions(*config);
    EXPECT_EQ(options.analyticsHost, kvl::defaultAnalyticsHost);
    EXPECT_EQ(options.caFile, "");
    EXPECT_FALSE(options.silent);
    ASSERT_TRUE(options.settings);
    EXPECT_EQ(config->get(cfg::kAnalyticsHostKey, nullptr), kvl::defaultAnalyticsHost);
    EXPECT_EQ(config->get(cfg::kAnalyticsCaFileKey, nullptr), "");

    struct Case {
        const char* host;
        bool taken;
    } cases[] = {
        {"analytics.example", true},     {"127.0.0.1:8443", true},       {"[::1]:9000", true},
        {"user:pw@evil.example", false}, {"evil.example/other?", false}, {"evil.example#", false},
        {"https://evil.example", false}, {"two words", false},           {"", false},
    };
    for (const Case& c : cases) {
        config->set(cfg::kAnalyticsHostKey, c.host);
        config->set(cfg::kAnalyticsCaFileKey, "/etc/trust.pem");
        options = cfg::usageReporterOptions(*config);
        EXPECT_EQ(options.analyticsHost, c.taken ? c.host : kvl::defaultAnalyticsHost) << c.host;
        EXPECT_EQ(options.caFile, "/etc/trust.pem");
    }
}

TEST_F(LiveUsageSettingsTest, ReporterIdLastsAcrossRuns) {
    std::string first;
    {
        auto config = openSettings();
        kvl::UsageReporter reporter(cfg::usageReporterOptions(*config));
        first = reporter.reporterId();
        EXPECT_EQ(first.size(), 36u);
        EXPECT_EQ(config->get("log_str", nullptr), first);
    }
    auto config = openSettings();
    kvl::UsageReporter reporter(cfg::usageReporterOptions(*config));
    EXPECT_EQ(reporter.reporterId(), first);

    // Authorization data keeps the settings the context reports current.
    reporter.prepareEventData(
        {{"user", {{"extension", "305"}}}, {"pbx", {{"hostname", "pbx.example"}}}});
    EXPECT_EQ(config->get("ext", nullptr), "305");
    EXPECT_EQ(config->get("pbx", nullptr), "pbx.example");
    EXPECT_EQ(config->get("pbxSerial", nullptr), "");
    EXPECT_EQ(reporter.getContext()["extension"], "305");
    EXPECT_EQ(reporter.getContext()["pbx"], "pbx.example");
}

}  // namespace
