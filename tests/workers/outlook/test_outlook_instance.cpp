// The Outlook worker in the running program: dispatcher and per-session instance run as a test
// user, with the tests' stand-in under the programs' image names beside the program, so that the
// worker itself starts them; each stand-in starts a Node peer that authorizes as the sync or the
// presence program. Two Palvane clients (Node ws) ask: the calendar's answer reaches only the one
// that asked, a burst of rosters reaches the presence program once and is reported to the usage
// stub as event 49, and another user's stand-in never reaches the instance.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "ext/Clock.h"
#include "ext/registry/Registry.h"
#include "support/Command.h"
#include "support/HttpPeer.h"
#include "support/InstanceAsUser.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/UsageQuery.h"
#include "support/WssTestSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;
using kvlt::waitFor;

constexpr const char* kUser = "kvlt_oi_1";
constexpr const char* kOtherUser = "kvlt_oi_2";
constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kSync = "TavrinOutlookSync";
constexpr const char* kPresence = "TavrinOutlookIntegration";

// The JSON texts of the message events in a Node client's output, by message id.
std::multimap<std::string, json> messagesById(const std::string& output) {
    std::multimap<std::string, json> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "message")
            continue;
        const json message = json::parse(event.value("data", ""), nullptr, false);
        if (message.is_object())
            found.emplace(message.value("id", ""), message);
    }
    return found;
}

class OutlookInstance : public kvlt::InstanceAsUser {
  protected:
    OutlookInstance() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        other_ = std::make_unique<kvlt::TestUser>(kOtherUser, dir_.file("other"));
        ASSERT_TRUE(other_->made);
        // The Outlook-side programs beside the program.
        fs::copy_file(kvlt::testDataDir() + "/outlook/peer.js", dir_.file("peer.js"));
        ASSERT_TRUE(makeFolderOf("other", *other_));
        const std::string ca = certificate();
        for (const auto& [image, app, out] :
             {std::tuple<const char*, const char*, const char*>{kSync, "int_outlook_sync", "sync"},
              {kPresence, "int_outlook_presence", "presence"}}) {
            const std::string path = dir_.file(image);
            fs::copy_file(kvlt::binaryDir() + "/tests/workers/outlook/outlook_standin", path);
            std::ofstream(path + ".mode") << "connect";
            std::ofstream(path + ".connect")
                << "node\n"
                << dir_.file("peer.js") << "\nwss://127.0.0.1:8888\nwss://outlook\n"
                << ca << "\n"
                << app << "\n"
                << peerFile(out) << "\n";
        }
        // Outlook as the sync program's setup records it, in the machine-wide hive.
        ::setenv("KORVEL_SYSTEM_DIR", dir_.file("system").c_str(), 1);
        ext::reg_set_string(ext::RegRoot::LocalMachine,
                            "Software\\Tavrin\\OutlookIntegration\\Outlook", "Path",
                            "/opt/office/outlook.exe");
        ext::reg_set_dword(ext::RegRoot::LocalMachine,
                           "Software\\Tavrin\\OutlookIntegration\\Outlook", "64bit", 1);
        ::unsetenv("KORVEL_SYSTEM_DIR");
        // The usage stub, whose certificate the instance trusts for its reports.
        usage_ = std::make_unique<kvlt::HttpPeer>(true);
        fs::copy_file(usage_->certFile(), dir_.file("usage_ca.pem"));
        ::chmod(dir_.file("usage_ca.pem").c_str(), 0644);
        // The sync program's peer is Node: the dispatcher of the test build takes it for the
        // program.
        std::error_code noNode;
        const std::string node =
            fs::canonical(kvlt::commandOutput("command -v node | tr -d '\\n'"), noNode);
        ASSERT_FALSE(node.empty()) << "node is not installed";
        fs::create_directories(writableDir());
        std::ofstream(writableDir() + "/dissettings.json")
            << json{{"outlook_sync_executable", node}}.dump();
        writeSettings({{"analytics_host", usage_->hostAndPort()},
                       {"analytics_ca_file", dir_.file("usage_ca.pem")},
                       {"whitelist", {{kOrigin, true}}}});
        ASSERT_EQ(
            std::system(("chown -R " + std::string(kUser) + " " + dir_.file("system")).c_str()), 0);
    }
    void TearDown() override {
        stopPeers();
        // The stand-ins the instance started, should any outlive it; their peers end with them.
        for (const char* image : {kSync, kPresence})
            for (std::int64_t pid : kvlt::pidsOf(dir_.file(image), "", true))
                ::kill(static_cast<pid_t>(pid), SIGKILL);
        other_.reset();
        InstanceAsUser::TearDown();
    }

    std::string peerFile(const std::string& name) const {
        return dir_.file("home") + "/" + name + ".jsonl";
    }

    // The dispatcher and the instance; the worker starts both programs and their peers authorize.
    Process& startProgram() {
        startDispatcher();
        Process& instance = startInstance();
        for (const char* name : {"sync", "presence"})
            EXPECT_TRUE(waitFor(
                [&] { return peerOutput(name).find("authorized") != std::string::npos; }, 60000))
                << name << peerOutput(name) << instance.output();
        return instance;
    }
    Process& palvane(const std::string& name, const json& steps) {
        return webClient(name, 8888, kOrigin, steps);
    }
    std::string peerOutput(const std::string& name) const { return kvlt::readText(peerFile(name)); }

    std::unique_ptr<kvlt::TestUser> other_;
    std::unique_ptr<kvlt::HttpPeer> usage_;
};

json authorize(const std::string& id, bool httpFeature = true) {
    json auth = {{"app", "palvane"},
                 {"version", "2.0"},
                 {"pbx", {{"hostname", "pbx.example"}, {"serial", "S1"}}},
                 {"user", {{"name", "Ann"}, {"extension", "100"}, {"lang", "en"}}}};
    if (httpFeature)
        auth["supportedFeatures"] = {"httprequest"};
    return {{"id", id},
            {"message", "M_KORVEL"},
            {"msgdata", {{"command", "authorize"}, {"msgdata", auth}}}};
}

json outlookCommand(const std::string& id, json msgdata) {
    return {{"id", id}, {"message", "M_OUTLOOK"}, {"msgdata", msgdata}};
}

TEST_F(OutlookInstance, TheWorkerStartsItsPeersAndAnswersOnlyTheAskingPalvane) {
    Process& instance = startProgram();

    // B only listens; A asks.
    Process& b = palvane("palvane_b", json::array({{{"send", authorize("b1").dump()}},
                                                   {{"waitMessages", 1}},
                                                   {{"sleep", 8000}},
                                                   {{"close", 1000}}}));
    ASSERT_TRUE(waitFor([&] { return messagesById(b.output()).count("b1") == 1; })) << b.output();
    const json steps = json::array(
        {{{"send", authorize("a1").dump()}},
         {{"waitMessages", 1}},
         {{"send", outlookCommand("st", {{"command", "getstatus"}}).dump()}},
         {{"send",
           outlookCommand("cal", {{"command", "getcalendar"}, {"start", 5}, {"items", 2}}).dump()}},
         {{"send", outlookCommand("r1", {{"command", "setroster"}, {"n", 1}}).dump()}},
         {{"sleep", 300}},
         {{"send", outlookCommand("r2", {{"command", "setroster"}, {"n", 2}}).dump()}},
         {{"sleep", 300}},
         {{"send", outlookCommand("r3", {{"command", "setroster"}, {"n", 3}}).dump()}},
         {{"sleep", 2500}},
         {{"close", 1000}}});
    Process& a = palvane("palvane_a", steps);
    ASSERT_EQ(a.wait(), 0) << a.output();
    const auto replies = messagesById(a.output());
    ASSERT_EQ(replies.count("st"), 1u) << a.output();
    EXPECT_EQ(replies.find("st")->second["msgdata"], (json{{"type", "status"},
                                                           {"status", "running"},
                                                           {"imstatus", "running"},
                                                           {"outlook", "notrunning"}}));
    ASSERT_EQ(replies.count("cal"), 1u) << a.output() << instance.output();
    EXPECT_EQ(replies.find("cal")->second["message"], "R_OUTLOOK");
    EXPECT_EQ(replies.find("cal")->second["msgdata"],
              (json::array({{{"subject", "Planning"}, {"start", 5}, {"limit", 2}}})));
    ASSERT_EQ(b.wait(), 0);
    EXPECT_EQ(messagesById(b.output()).count("cal"), 0u) << b.output();

    // The burst: one roster at the presence program, with its sequence id and domain.
    const auto atPresence = messagesById(peerOutput("presence"));
    EXPECT_EQ(atPresence.count("r1") + atPresence.count("r2"), 0u) << peerOutput("presence");
    ASSERT_EQ(atPresence.count("r3"), 1u) << peerOutput("presence");
    EXPECT_EQ(atPresence.find("r3")->second["msgdata"]["seqid"], "r3");
    EXPECT_EQ(atPresence.find("r3")->second["msgdata"]["n"], 3);
    // And its report at the usage stub.
    json spam;
    ASSERT_TRUE(waitFor([&] {
        for (const json& request : usage_->requests()) {
            const auto pairs = kvlt::queryPairs(request.value("body", ""));
            if (pairs.count("event") && pairs.at("event") == "palvaneMessageSpam")
                spam = json::parse(pairs.at("data"), nullptr, false);
        }
        return !spam.is_null();
    })) << kvlt::readText(writableDir() + "/kvllog.txt");
    EXPECT_EQ(spam["command"], "setroster");
    EXPECT_EQ(spam["count"], 2);

    // Another user's stand-in claiming the sync program's origin never reaches this instance.
    const std::string otherOut = dir_.file("other") + "/sync.jsonl";
    Process& other =
        start("other", other_->as({"node", dir_.file("peer.js"), "wss://127.0.0.1:8888",
                                   "wss://outlook", certificate(), "int_outlook_sync", otherOut}));
    other.wait(10000);
    EXPECT_EQ(kvlt::readText(otherOut).find("authorized"), std::string::npos)
        << kvlt::readText(otherOut);
    const std::string log = kvlt::readText(writableDir() + "/kvllog.txt");
    EXPECT_EQ(log.find("ProcessAlreadyConnected"), std::string::npos);
    EXPECT_NE(log.find("Starting Outlook Sync process: " + dir_.file(kSync)), std::string::npos)
        << log;
}

TEST_F(OutlookInstance, AddinHttpRequestsAreRefusedOrCarriedByPalvaneAndAnsweredOnce) {
    Process& instance = startProgram();
    auto request = [](const std::string& id) {
        return json{{"id", id},
                    {"message", "E_OUTLOOK"},
                    {"msgdata",
                     {{"type", "httprequest"},
                      {"params", {{"url", "https://crm.example/api"}, {"method", "GET"}}}}}}
            .dump();
    };
    const json steps = json::array({{{"send", request("h1")}},
                                    {{"waitFile", dir_.file("home") + "/gate1"}},
                                    {{"send", request("h2")}},
                                    {{"waitFile", dir_.file("home") + "/gate2"}},
                                    {{"send", request("h3")}}});
    const std::string stepsFile = dir_.file("addin.steps.json");
    std::ofstream(stepsFile) << steps.dump();
    ::chmod(stepsFile.c_str(), 0644);
    startAsUser("addin", {"node", dir_.file("peer.js"), "wss://127.0.0.1:8888", "wss://outlook",
                          certificate(), "int_outlook_addin", peerFile("addin"), stepsFile});
    auto atAddin = [&](const std::string& id) {
        return messagesById(peerOutput("addin")).count(id);
    };
    // No Palvane yet.
    ASSERT_TRUE(waitFor([&] { return atAddin("h1") == 1; })) << peerOutput("addin");
    EXPECT_EQ(messagesById(peerOutput("addin")).find("h1")->second["msgdata"]["status"],
              "not_connected");
    EXPECT_EQ(peerOutput("addin").find("palvane_data"), std::string::npos);

    // A Palvane without the feature: its data reaches the add-in, the request is not supported.
    Process& b = palvane("palvane_b", json::array({{{"send", authorize("b1", false).dump()}},
                                                   {{"waitMessages", 1}},
                                                   {{"sleep", 1500}},
                                                   {{"close", 1000}}}));
    ASSERT_TRUE(waitFor([&] { return messagesById(b.output()).count("b1") == 1; })) << b.output();
    ASSERT_TRUE(waitFor([&] {
        return peerOutput("addin").find("palvane_data") != std::string::npos;
    })) << peerOutput("addin");
    std::ofstream(dir_.file("home") + "/gate1") << "go";
    ASSERT_TRUE(waitFor([&] { return atAddin("h2") == 1; })) << peerOutput("addin");
    EXPECT_EQ(messagesById(peerOutput("addin")).find("h2")->second["msgdata"]["status"],
              "not_supported");
    ASSERT_EQ(b.wait(), 0);

    // A Palvane with it carries the request; of its two answers the add-in gets the first.
    const json response = {{"id", "h3"},
                           {"message", "M_KORVEL"},
                           {"msgdata",
                            {{"command", "httpresponse"},
                             {"response", {{"type", "result"}, {"result", {{"status", 200}}}}}}}};
    Process& a = palvane("palvane_a", json::array({{{"send", authorize("a1").dump()}},
                                                   {{"waitMessages", 1}},
                                                   {{"sleep", 3000}},
                                                   {{"send", response.dump()}},
                                                   {{"send", response.dump()}},
                                                   {{"sleep", 1500}},
                                                   {{"close", 1000}}}));
    ASSERT_TRUE(waitFor([&] { return messagesById(a.output()).count("a1") == 1; })) << a.output();
    std::ofstream(dir_.file("home") + "/gate2") << "go";
    ASSERT_EQ(a.wait(), 0) << a.output();
    const auto atA = messagesById(a.output());
    // The request, and the refusal of the second answer, which no one waits for any more.
    ASSERT_EQ(atA.count("h3"), 2u) << a.output() << instance.output();
    const auto h3 = atA.equal_range("h3");
    std::map<std::string, json> byType;
    for (auto it = h3.first; it != h3.second; ++it)
        byType[it->second["message"]] = it->second;
    EXPECT_EQ(byType["E_KORVEL"]["msgdata"]["type"], "httprequest");
    EXPECT_EQ(byType["R_KORVEL"]["msgdata"]["type"], "error");
    ASSERT_TRUE(waitFor([&] { return atAddin("h3") >= 1; })) << peerOutput("addin");
    kvl::sleepMs(500);
    const auto answers = messagesById(peerOutput("addin"));
    ASSERT_EQ(answers.count("h3"), 1u) << peerOutput("addin");
    EXPECT_EQ(answers.find("h3")->second["message"], "M_OUTLOOK");
    EXPECT_EQ(answers.find("h3")->second["msgdata"]["response"]["result"]["status"], 200);
}

}  // namespace
