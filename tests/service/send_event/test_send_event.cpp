// The program's --sendEvent mode as a process: the event given on the command line reaches the
// analytics server (a local HTTPS peer) with the exact body before the process ends, carries the
// installation's context but none of the authorization data kept in the settings; nothing is sent
// in silent mode or to a server whose certificate does not verify, and a server that never answers
// ends the wait by the report's time-out.

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/proc/Session.h"
#include "ext/registry/Registry.h"
#include "logging/Strings.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/TestPaths.h"
#include "support/UsageQuery.h"
#include "utils/ServiceFilesystem.h"

namespace {

using nlohmann::json;

const std::string kKorvel = kvlt::binaryDir() + "/korvel";
constexpr const char* kProductKey = "Software\\Tavrin\\Korvel";

class SendEventTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new kvlt::HttpPeer(true); }
    static void TearDownTestSuite() { delete peer; }

    void SetUp() override {
        settingsPath =
            kvl::joinPath(ServiceFilesystem::writableDir(), cfg::configFileName(cfg::Main));
        first = peer->requests().size();
    }

    void writeSettings(const json& settings) const {
        kvlt::writeText(settingsPath, settings.dump(2));
    }
    json readSettings() const { return json::parse(kvlt::readText(settingsPath)); }

    // Runs korvel with the arguments; its exit status, its pid in *pid.
    int runKorvel(const std::vector<std::string>& args, pid_t* pid = nullptr) {
        std::vector<std::string> argv = {kKorvel};
        argv.insert(argv.end(), args.begin(), args.end());
        kvlt::Process korvel(argv, folders.root / "korvel.log");
        if (pid)
            *pid = korvel.pid();
        const int status = korvel.wait();
        output = korvel.output();
        return status;
    }

    // The bodies of the requests since the test began, each checked for the endpoint.
    std::vector<std::string> bodies() const {
        std::vector<std::string> all;
        const auto requests = peer->requests();
        for (size_t i = first; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i]["method"], "POST");
            EXPECT_EQ(requests[i]["path"], "/api/v1/Analytics/korvel");
            EXPECT_EQ(requests[i]["headers"]["content-type"], "application/x-www-form-urlencoded");
            all.push_back(requests[i]["body"]);
        }
        return all;
    }

    static kvlt::HttpPeer* peer;
    kvlt::IsolatedFolders folders;
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", folders.root / "run"};
    std::string settingsPath;
    std::string output;
    size_t first = 0;
};
kvlt::HttpPeer* SendEventTest::peer = nullptr;

TEST_F(SendEventTest, EventArrivesWithExactBodyBeforeTheProcessEnds) {
    writeSettings({{cfg::kAnalyticsHostKey, peer->hostAndPort()},
                   {cfg::kAnalyticsCaFileKey, peer->certFile()},
                   {"ext", "201"},
                   {"pbx", "pbx.example"},
                   {"authorizedApps",
                    {{"palvane",
                      {{"lastConnect", 7},
                       {"host", "p.example"},
                       {"auth_data", {{"password", "s3cr3t-pw"}, {"token", "t0k3n-x"}}}}}}}});
    const std::string name = "installerStep";
    const std::string data = "step \"3\" done \xc3\xa9 & more=yes";
    pid_t pid = 0;
    ASSERT_EQ(0, runKorvel({"--sendEvent", "--eventName=" + name, "--eventData=" + data}, &pid))
        << output;
    EXPECT_NE(output.find("Sending usage event"), std::string::npos) << output;

    // The process waited for the report: it is there once the process has ended.
    const auto posted = bodies();
    ASSERT_EQ(posted.size(), 1u) << output;
    auto pairs = kvlt::queryPairs(posted[0]);
    const json sentData = {{"logMessageType", name}, {"message", json(data).dump()}};
    EXPECT_EQ(json::parse(pairs["data"]), sentData);
    const json context = json::parse(pairs["context"]);
    EXPECT_EQ(posted[0], "event=korvelLogMessage&data=" + kvlt::urlEscape(sentData.dump()) +
                             "&context=" + kvlt::urlEscape(context.dump()));

    EXPECT_EQ(context["pid"], static_cast<std::int64_t>(pid));
    EXPECT_EQ(context["extension"], "201");
    EXPECT_EQ(context["pbx"], "pbx.example");
    EXPECT_EQ(context["korvelVersion"], KORVEL_VERSION_TEXT);
    EXPECT_EQ(context["osBits"], "64bit");
    EXPECT_EQ(context["messageId"].get<std::string>().size(), 36u);
    for (const char* secret : {"s3cr3t-pw", "t0k3n-x", "auth_data", "p.example"})
        EXPECT_EQ(posted[0].find(secret), std::string::npos) << secret;

    // The reporter id is made once and kept in the settings; only user sessions report it.
    const json settings = readSettings();
    ASSERT_TRUE(settings.contains("log_str"));
    const std::string id = settings["log_str"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(context.contains("reporterId"), ext_getsid() != 0);
    if (context.contains("reporterId")) {
        EXPECT_EQ(context["reporterId"], id);
    }

    ASSERT_EQ(0, runKorvel({"--sendEvent", "--eventName=again"}));
    ASSERT_EQ(bodies().size(), 2u);
    const auto second = kvlt::queryPairs(bodies()[1]);
    EXPECT_EQ(json::parse(second.at("data")),
              (json{{"logMessageType", "again"}, {"message", "\"\""}}));
    EXPECT_EQ(readSettings()["log_str"], id);
    EXPECT_NE(json::parse(second.at("context"))["messageId"], context["messageId"]);
}

TEST_F(SendEventTest, SilentModeSendsNothing) {
    writeSettings({{cfg::kAnalyticsHostKey, peer->hostAndPort()},
                   {cfg::kAnalyticsCaFileKey, peer->certFile()}});
    ASSERT_TRUE(kvl::setMachineString(kProductKey, "SilentMode", "True"));
    EXPECT_EQ(0, runKorvel({"--sendEvent", "--eventName=quiet", "--eventData=x"})) << output;
    EXPECT_NE(output.find("Sending usage event"), std::string::npos) << output;
    EXPECT_TRUE(bodies().empty());

    // Back to normal, the same start is heard.
    ASSERT_TRUE(kvl::setMachineString(kProductKey, "SilentMode", "false"));
    EXPECT_EQ(0, runKorvel({"--sendEvent", "--eventName=heard"})) << output;
    EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(SendEventTest, UnverifiedServerGetsNothingAndTheModeStillEnds) {
    // The system's trust store does not know the peer's self-signed certificate.
    writeSettings({{cfg::kAnalyticsHostKey, peer->hostAndPort()}});
    EXPECT_EQ(0, runKorvel({"--sendEvent", "--eventName=refused"})) << output;
    EXPECT_TRUE(bodies().empty());
    EXPECT_EQ(readSettings()[cfg::kAnalyticsCaFileKey], "");
}

TEST_F(SendEventTest, SilentServerEndsTheWaitWithTheReportsTimeOut) {
    // Accepts the connection and never answers: the report's own time-out ends the wait.
    kvlt::PortPeer silent({"nc", "-lk", "127.0.0.1", "{port}"});
    ASSERT_TRUE(silent.ready);
    writeSettings({{cfg::kAnalyticsHostKey, "127.0.0.1:" + std::to_string(silent.port)},
                   {cfg::kAnalyticsCaFileKey, peer->certFile()}});
    EXPECT_EQ(0, runKorvel({"--sendEvent", "--eventName=unanswered"})) << output;
    EXPECT_FALSE(silent.output().empty());  // the TLS greeting of the report arrived
    EXPECT_TRUE(bodies().empty());
}

}  // namespace
