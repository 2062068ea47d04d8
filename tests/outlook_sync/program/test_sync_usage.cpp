// The sync program's usage reporter at a local HTTPS stub named by Korvel's settings file: event
// and error names, errors reported once, the details text, the context and its reload when Korvel
// rewrites its settings, a missing settings file, and the silent mode.

#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ext/registry/Registry.h"
#include "outlook_sync/app/SyncUsageReporter.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/UsageQuery.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

struct Event {
    std::string name;
    json data;
    json context;
};

class SyncUsage : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(folders.root / "config/Tavrin/Korvel"); }

    void writeSettings(const std::string& pbx, std::time_t stamp) {
        const std::string path = folders.root / "config/Tavrin/Korvel/kvlsettings.json";
        kvlt::writeText(path, json{{"analytics_host", peer.hostAndPort()},
                                   {"analytics_ca_file", peer.certFile()},
                                   {"log_str", "reporter-7"},
                                   {"ext", "201"},
                                   {"pbx", pbx},
                                   {"whitelist", json::object()}}
                                  .dump());
        const timeval times[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }

    std::vector<Event> events() const {
        std::vector<Event> found;
        for (const json& request : peer.requests()) {
            const auto pairs = kvlt::queryPairs(request.value("body", ""));
            Event event;
            event.name = pairs.count("event") ? pairs.at("event") : "";
            if (pairs.count("data"))
                event.data = json::parse(pairs.at("data"), nullptr, false);
            if (pairs.count("context"))
                event.context = json::parse(pairs.at("context"), nullptr, false);
            found.push_back(event);
        }
        return found;
    }

    kvlt::IsolatedFolders folders;
    kvlt::HttpPeer peer{true};
};

TEST_F(SyncUsage, NamesKindsAndErrorsOnce) {
    writeSettings("pbx.one", std::time(nullptr) - 100);
    kvl::SyncUsageReporter reporter;
    reporter.reportEvent(kvl::SyncEvent::Started, nullptr);
    reporter.reportErrorOnce(kvl::SyncError::StoreUnavailable, "store one", {{"store", "S1"}});
    reporter.reportErrorOnce(kvl::SyncError::StoreUnavailable, "store two");
    reporter.reportErrorOnce(kvl::SyncError::CachingException, "stuck");
    reporter.reportError(kvl::SyncError::InvalidMessage, "bad", 5);
    reporter.reportEvent(2, {{"n", 1}});
    reporter.reportError(9, "nine");
    reporter.reportLogMessage(0, "zero", {{"description", "old"}, {"x", 1}});
    reporter.reportLoaderFailedOnce("no provider");
    reporter.reportLoaderFailedOnce("no provider again");
    reporter.reportEvent(kvl::SyncEvent::Statistics, json::array({1}));
    reporter.waitForPendingReports();

    const std::vector<Event> sent = events();
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0].name, "outlookSyncStarted");
    EXPECT_TRUE(sent[0].data.is_discarded() || sent[0].data.is_null());
    EXPECT_EQ(sent[1].name, "outlookSyncErrorMessage");
    EXPECT_EQ(sent[1].data, (json{{"errorMessageType", "store_unavailable"},
                                  {"message", R"({"description":"store one","store":"S1"})"}}));
    EXPECT_EQ(sent[2].data["errorMessageType"], "caching_exception");
    EXPECT_EQ(sent[3].data, (json{{"errorMessageType", "invalid_message"},
                                  {"message", R"({"description":"bad"})"}}));
    EXPECT_EQ(sent[4].name, "UNKNOWN_EVENT");
    EXPECT_EQ(sent[4].data, (json{{"n", 1}}));
    EXPECT_EQ(sent[5].data["errorMessageType"], "UNKNOWN_ERROR");
    EXPECT_EQ(sent[6].name, "outlookSyncLogMessage");
    EXPECT_EQ(sent[6].data, (json{{"logMessageType", "UNKNOWN_LOG_MESSAGE"},
                                  {"message", R"({"description":"zero","x":1})"}}));
    EXPECT_EQ(sent[7].data, (json{{"logMessageType", "loader_failed"},
                                  {"message", R"({"description":"no provider"})"}}));
    EXPECT_EQ(sent[8].name, "outlookSyncStatistics");
    EXPECT_TRUE(sent[8].data.is_discarded() || sent[8].data.is_null());

    const json& context = sent[0].context;
    EXPECT_EQ(context.size(), 14u) << context;
    EXPECT_EQ(context["reporterId"], "reporter-7");
    EXPECT_EQ(context["extension"], "201");
    EXPECT_EQ(context["pbx"], "pbx.one");
    EXPECT_EQ(context["osBits"], "64bit");
    EXPECT_EQ(context["korvelVersion"], "3.17.8.1");
    EXPECT_EQ(context["pid"], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(context["messageId"].get<std::string>().size(), 36u);
    for (const Event& event : sent)
        EXPECT_EQ(event.context["messageId"], context["messageId"]);
}

TEST_F(SyncUsage, ARewrittenSettingsFileBringsANewContext) {
    writeSettings("pbx.one", std::time(nullptr) - 100);
    kvl::SyncUsageReporter reporter;
    reporter.reportEvent(0, nullptr);
    reporter.reportEvent(1, json::object());
    reporter.waitForPendingReports();
    writeSettings("pbx.two", std::time(nullptr) + 5);
    reporter.reportEvent(1, json::object());
    reporter.reportEvent(1, json::object());
    reporter.waitForPendingReports();
    const std::vector<Event> sent = events();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].context["messageId"], sent[0].context["messageId"]);
    EXPECT_EQ(sent[1].context["pbx"], "pbx.one");
    EXPECT_EQ(sent[2].context["pbx"], "pbx.two");
    EXPECT_NE(sent[2].context["messageId"], sent[0].context["messageId"]);
    EXPECT_EQ(sent[3].context["messageId"], sent[2].context["messageId"]);
}

TEST_F(SyncUsage, WithoutTheSettingsFileTheContextHasEveryKey) {
    const json context = kvl::SyncUsageReporter::makeContextObject();
    EXPECT_EQ(context.size(), 14u);
    for (const char* key : {"reporterId", "pbx", "extension"})
        EXPECT_EQ(context[key], "") << key;
    for (const char* key : {"messageId", "machineId", "installer", "osBuild", "osVersion", "osName",
                            "os", "osBits", "cpu", "korvelVersion"})
        EXPECT_TRUE(context[key].is_string()) << key;
    EXPECT_TRUE(context["pid"].is_number_unsigned());
    EXPECT_NE(kvl::SyncUsageReporter::makeContextObject()["messageId"], context["messageId"]);
}

TEST_F(SyncUsage, SilentModeSendsNothing) {
    writeSettings("pbx.one", std::time(nullptr) - 100);
    ASSERT_TRUE(ext::reg_set_string(ext::RegRoot::LocalMachine, "Software\\Tavrin\\Korvel",
                                    "SilentMode", "True"));
    kvl::SyncUsageReporter reporter;
    reporter.reportEvent(0, nullptr);
    reporter.reportError(1, "x");
    EXPECT_EQ(reporter.pendingReports(), 0);
    reporter.waitForPendingReports();
    EXPECT_TRUE(events().empty());
}

}  // namespace
