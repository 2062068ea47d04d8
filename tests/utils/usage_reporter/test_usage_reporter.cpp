#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/UsageQuery.h"
#include "utils/UsageReporter.h"

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

class UsageReporterTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new kvlt::HttpPeer(true); }
    static void TearDownTestSuite() { delete peer; }

    std::unique_ptr<kvl::UsageReporter> makeReporter(bool trusted = true, bool silent = false) {
        kvl::UsageReporterOptions options;
        options.settings = settings;
        options.analyticsHost = peer->hostAndPort();
        options.caFile = trusted ? peer->certFile() : "";
        options.silent = silent;
        return std::make_unique<kvl::UsageReporter>(options);
    }

    // The bodies posted since the test began.
    std::vector<std::string> bodies() const {
        std::vector<std::string> all;
        const auto requests = peer->requests();
        for (size_t i = first; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i]["path"], "/api/v1/Analytics/korvel");
            EXPECT_EQ(requests[i]["headers"]["content-type"], "application/x-www-form-urlencoded");
            all.push_back(requests[i]["body"]);
        }
        return all;
    }

    void SetUp() override { first = peer->requests().size(); }

    static kvlt::HttpPeer* peer;
    std::shared_ptr<kvl::MemoryUsageSettings> settings =
        std::make_shared<kvl::MemoryUsageSettings>();
    size_t first = 0;
};
kvlt::HttpPeer* UsageReporterTest::peer = nullptr;

TEST_F(UsageReporterTest, EventWithDataArrivesWithExactBody) {
    auto reporter = makeReporter();
    // Secrets at any depth stay behind, whatever their member's name says them to be.
    const nlohmann::json data = {
        {"user", {{"extension", "201"}, {"password", "pw"}, {"token", "t0k"}}},
        {"app", "x"},
        {"pbx", {{"hostname", "pbx.example"}, {"serial", "S1"}, {"password", "pbx-pw"}}},
        {"apiKey", "api-k3y"},
        {"session", {{"sessionToken", "sess-t0k"}, {"id", 7}}},
        {"credentials", {{"secret", "cred-s3cret"}}},
        {"links", {{{"url", "https://me:url-pw@pbx.example/a?x=1&access_token=url-t0k"}}}}};
    reporter->sendEvent(9, data);
    reporter->waitForPendingReports();

    const auto posted = bodies();
    ASSERT_EQ(posted.size(), 1u);
    auto pairs = kvlt::queryPairs(posted[0]);
    EXPECT_EQ(pairs["event"], "pbxConnected");
    const nlohmann::json sentData = nlohmann::json::parse(pairs["data"]);
    EXPECT_EQ(sentData, (nlohmann::json{{"app", "x"},
                                        {"extension", "201"},
                                        {"name", "x"},
                                        {"pbx", {{"hostname", "pbx.example"}, {"serial", "S1"}}},
                                        {"session", {{"id", 7}}},
                                        {"links",
                                         {{{"url",
                                            "https://<redacted>@pbx.example/a?x=1&access_token="
                                            "<redacted>"}}}}}));
    const nlohmann::json context = nlohmann::json::parse(pairs["context"]);
    EXPECT_EQ(posted[0], "event=pbxConnected&data=" + kvlt::urlEscape(sentData.dump()) +
                             "&context=" + kvlt::urlEscape(context.dump()));
    for (const char* secret : {"pw", "t0k", "k3y", "s3cret"})
        EXPECT_EQ(posted[0].find(secret), std::string::npos) << secret;
    EXPECT_EQ(context["osBits"], "64bit");
    EXPECT_EQ(context["korvelVersion"], KORVEL_VERSION_TEXT);
    EXPECT_EQ(context["pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(context["messageId"].get<std::string>().size(), 36u);
    EXPECT_EQ(settings->getString("ext", "?"), "201");
    EXPECT_EQ(settings->getString("pbx", "?"), "pbx.example");
    EXPECT_EQ(settings->getString("pbxSerial", "?"), "S1");

    EXPECT_EQ(reporter->getContext()["extension"], "201");
    EXPECT_EQ(reporter->getContext()["pbx"], "pbx.example");
}

TEST_F(UsageReporterTest, EventsWithoutDataAndUnknownIds) {
    auto reporter = makeReporter();
    reporter->sendEvent(50);
    reporter->sendEvent(1, nlohmann::json::object());
    reporter->sendEvent(2, nlohmann::json::array({1}));
    reporter->sendEvent(3, "text");
    reporter->waitForPendingReports();
    const auto posted = bodies();
    ASSERT_EQ(posted.size(), 4u);
    const char* names[] = {"UNKNOWN_EVENT", "korvelStopped", "korvelCrashed", "applicationCrashed"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(posted[i].rfind(std::string("event=") + names[i] + "&context=", 0), 0u)
            << posted[i];
        EXPECT_EQ(posted[i].find("&data="), std::string::npos);
    }
    // Posting order holds and every event gets its own message id.
    EXPECT_NE(nlohmann::json::parse(kvlt::queryPairs(posted[0])["context"])["messageId"],
              nlohmann::json::parse(kvlt::queryPairs(posted[1])["context"])["messageId"]);
}

TEST_F(UsageReporterTest, MessagesAndIntegrationEvents) {
    auto reporter = makeReporter();
    reporter->sendErrorMessage("wrongConnId", "conn-7");
    reporter->sendLogMessage("FaxPrinterSpoolerNotResponding", {{"a", 1}});
    reporter->sendIntegrationEvent(22, nullptr);
    reporter->sendIntegrationEvent(49, {{"count", 3}});
    reporter->waitForPendingReports();
    const auto posted = bodies();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(kvlt::queryPairs(posted[0])["data"]),
              (nlohmann::json{{"errorMessageType", "wrongConnId"}, {"message", "\"conn-7\""}}));
    EXPECT_EQ(kvlt::queryPairs(posted[1])["event"], "korvelLogMessage");
    EXPECT_EQ(nlohmann::json::parse(kvlt::queryPairs(posted[1])["data"]),
              (nlohmann::json{{"logMessageType", "FaxPrinterSpoolerNotResponding"},
                              {"message", "{\"a\":1}"}}));
    EXPECT_EQ(nlohmann::json::parse(kvlt::queryPairs(posted[2])["data"]),
              (nlohmann::json{{"appName", ""}, {"version", ""}}));
    EXPECT_EQ(nlohmann::json::parse(kvlt::queryPairs(posted[3])["data"]),
              (nlohmann::json{{"appName", "UNKNOWN_NAME"}, {"count", 3}, {"version", ""}}));
}

TEST_F(UsageReporterTest, SilentDropsAndStopNeverSends) {
    auto silent = makeReporter(true, true);
    silent->sendEvent(7);
    EXPECT_EQ(silent->pendingReports(), 0);
    silent->waitForPendingReports();

    auto stopped = makeReporter();
    stopped->stop();
    stopped->sendEvent(7);
    EXPECT_EQ(stopped->pendingReports(), 1);
    stopped.reset();
    EXPECT_TRUE(bodies().empty());
}

TEST_F(UsageReporterTest, UntrustedCertificateIsRefused) {
    auto reporter = makeReporter(false);
    reporter->sendEvent(7);
    reporter->waitForPendingReports();
    EXPECT_TRUE(bodies().empty());
}

TEST_F(UsageReporterTest, SettingsDrivenValues) {
    settings->setString("log_str", "reporter-1");
    settings->setJson("authorizedApps", {{"palvane", {{"lastConnect", 5}, {"host", "p.example"}}},
                                         {"q-lark", {{"lastConnect", 5}, {"host", "q.example"}}}});
    auto reporter = makeReporter();
    EXPECT_EQ(reporter->reporterId(), "reporter-1");
    EXPECT_EQ(reporter->lastConnectedAppInfo(),
              (nlohmann::json{{"lastConnectedTime", 5}, {"lastConnectedHost", "q.example"}}));
    settings->setJson("authorizedApps", {{"palvane", {{"lastConnect", 6}}}});
    EXPECT_EQ(reporter->lastConnectedAppInfo(),
              (nlohmann::json{{"lastConnectedTime", 6}, {"lastConnectedHost", ""}}));

    EXPECT_TRUE(reporter->firstReport("DndStatusByPelkinChanged"));
    EXPECT_FALSE(reporter->firstReport("DndStatusByPelkinChanged"));

    settings->setString("pbx", "old");
    EXPECT_EQ(reporter->prepareEventData({{"pbx", nlohmann::json::object()}, {"name", "n"}}),
              (nlohmann::json{{"name", "n"}}));
    EXPECT_EQ(settings->getString("pbx", ""), "old");

    auto defaulted = std::make_shared<kvl::MemoryUsageSettings>();
    settings = defaulted;
    auto second = makeReporter();
    EXPECT_EQ(second->reporterId().size(), 36u);
    EXPECT_EQ(defaulted->getString("log_str", ""), second->reporterId());
}

// The process-wide reporter: configuring it builds nothing, the first use builds it once with the
// configured options, and the stop at the end of a mode builds none and lets nothing out later.
TEST_F(UsageReporterTest, ProcessReporterBuiltOnFirstUseAndStopped) {
    const kvlt::IsolatedFolders folders;  // the machine's silent mode is off here
    kvl::UsageReporter::stopProcessReporter();
    auto built = std::make_shared<std::atomic<int>>(0);
    kvl::UsageReporter::configure(std::function<kvl::UsageReporterOptions()>([this, built] {
        ++*built;
        kvl::UsageReporterOptions options;
        options.settings = settings;
        options.analyticsHost = peer->hostAndPort();
        options.caFile = peer->certFile();
        return options;
    }));
    EXPECT_EQ(built->load(), 0);

    kvl::UsageReporter& reporter = kvl::Singleton<kvl::UsageReporter>::instance();
    EXPECT_EQ(&reporter, &kvl::Singleton<kvl::UsageReporter>::instance());
    EXPECT_EQ(built->load(), 1);
    reporter.sendEvent(35);
    reporter.waitForPendingReports();
    ASSERT_EQ(bodies().size(), 1u);
    EXPECT_EQ(kvlt::queryPairs(bodies()[0])["event"], "korvelKeepalive");

    kvl::UsageReporter::stopProcessReporter();
    kvl::UsageReporter::stopProcessReporter();
    reporter.sendEvent(35);
    EXPECT_EQ(reporter.pendingReports(), 1);
    EXPECT_EQ(bodies().size(), 1u);
}

TEST(UsageTables, NamesAndVersions) {
    EXPECT_STREQ(kvl::usageEventName(0), "korvelStarted");
    EXPECT_STREQ(kvl::usageEventName(49), "palvaneMessageSpam");
    EXPECT_STREQ(kvl::usageEventName(-1), "UNKNOWN_EVENT");
    EXPECT_EQ(kvl::usageIntegrationName(21), "Talvex");
    EXPECT_EQ(kvl::usageIntegrationVersion(5), KORVEL_VERSION_TEXT);
    EXPECT_EQ(kvl::UsageReporterBase::buildQuery({{"data", nullptr}}), "event=unknownEvent");
}

}  // namespace
