// The Outlook worker in the running program: dispatcher and per-session instance run as a test
// user, with the tests' stand-in under the programs' image names beside the program, so that the
// worker itself starts them; each stand-in starts a Node peer that authorizes as the sync or the
// presence program. Two Palvane clients (Node ws) ask: the calendar's answer reaches only the one
// that asked, a burst of rosters reaches the presence program once and is reported to the usage
// stub as event 49, and another user's stand-in never reaches the instance. The worker follows
// what closes: two Palvane tabs, a second sync program of the test's own that closes before the
// worker's; and two clients asking under one id get their own answers.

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
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;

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
            EXPECT_TRUE(kvlt::eventually(
                [&] { return peerOutput(name).find("authorized") != std::string::npos; }, 60000))
                << name << peerOutput(name) << instance.output();
        return instance;
    }
    Process& palvane(const std::string& name, const json& steps) {
        return webClient(name, 8888, kOrigin, steps);
    }
    std::string peerOutput(const std::string& name) const { return kvlt::readText(peerFile(name)); }
    // An Outlook-side peer of the test's own, as the user, with its steps.
    Process& outlookPeer(const std::string& name, const std::string& app, const json& steps) {
        const std::string stepsFile = dir_.file(name + ".steps.json");
        std::ofstream(stepsFile) << steps.dump();
        ::chmod(stepsFile.c_str(), 0644);
        return startAsUser(name, {"node", dir_.file("peer.js"), "wss://127.0.0.1:8888",
                                  "wss://outlook", certificate(), app, peerFile(name), stepsFile});
    }
    std::string korvelLog() const { return kvlt::readText(writableDir() + "/kvllog.txt"); }
    std::string gate(const std::string& name) const { return dir_.file("home") + "/" + name; }
    void open(const std::string& gateName) const { std::ofstream(gate(gateName)) << "go"; }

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
    return kvlt::authorizeRequest(id, auth);
}

json outlookCommand(const std::string& id, json msgdata) {
    return {{"id", id}, {"message", "M_OUTLOOK"}, {"msgdata", msgdata}};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The names of the contacts of the answers under the id.
std::vector<std::string> contactNames(const std::multimap<std::string, json>& messages,
                                      const std::string& id) {
    std::vector<std::string> names;
    const auto range = messages.equal_range(id);
    for (auto it = range.first; it != range.second; ++it)
        for (const json& contact : it->second["msgdata"].value("contacts", json::array()))
            names.push_back(contact.value("name", ""));
    return names;
}

TEST_F(OutlookInstance, TheWorkerStartsItsPeersAndAnswersOnlyTheAskingPalvane) {
    Process& instance = startProgram();

    // B only listens; A asks.
    Process& b = palvane("palvane_b", json::array({{{"send", authorize("b1").dump()}},
                                                   {{"waitMessages", 1}},
                                                   {{"sleep", 8000}},
                                                   {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return messagesById(b.output()).count("b1") == 1; }))
        << b.output();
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
    ASSERT_TRUE(kvlt::eventually([&] {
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
    ASSERT_TRUE(kvlt::eventually([&] { return atAddin("h1") == 1; })) << peerOutput("addin");
    EXPECT_EQ(messagesById(peerOutput("addin")).find("h1")->second["msgdata"]["status"],
              "not_connected");
    EXPECT_EQ(peerOutput("addin").find("palvane_data"), std::string::npos);

    // A Palvane without the feature: its data reaches the add-in, the request is not supported.
    Process& b = palvane("palvane_b", json::array({{{"send", authorize("b1", false).dump()}},
                                                   {{"waitMessages", 1}},
                                                   {{"sleep", 1500}},
                                                   {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return messagesById(b.output()).count("b1") == 1; }))
        << b.output();
    ASSERT_TRUE(kvlt::eventually([&] {
        return peerOutput("addin").find("palvane_data") != std::string::npos;
    })) << peerOutput("addin");
    std::ofstream(dir_.file("home") + "/gate1") << "go";
    ASSERT_TRUE(kvlt::eventually([&] { return atAddin("h2") == 1; })) << peerOutput("addin");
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
    ASSERT_TRUE(kvlt::eventually([&] { return messagesById(a.output()).count("a1") == 1; }))
        << a.output();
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
    ASSERT_TRUE(kvlt::eventually([&] { return atAddin("h3") >= 1; })) << peerOutput("addin");
    kvl::sleepMs(500);
    const auto answers = messagesById(peerOutput("addin"));
    ASSERT_EQ(answers.count("h3"), 1u) << peerOutput("addin");
    EXPECT_EQ(answers.find("h3")->second["message"], "M_OUTLOOK");
    EXPECT_EQ(answers.find("h3")->second["msgdata"]["response"]["result"]["status"], 200);
}

// Two Palvane tabs of one origin close: the add-in's HTTP request is then refused
// "not_connected".
TEST_F(OutlookInstance, AfterTheLastOfTwoTabsTheAddinsRequestIsRefused) {
    Process& instance = startProgram();
    const json httpRequest = {
        {"id", "h1"},
        {"message", "E_OUTLOOK"},
        {"msgdata", {{"type", "httprequest"}, {"params", {{"url", "https://crm.example/api"}}}}}};
    outlookPeer("addin", "int_outlook_addin",
                json::array({{{"waitFile", gate("tabs_closed")}}, {{"send", httpRequest.dump()}}}));
    ASSERT_TRUE(kvlt::eventually([&] {
        return korvelLog().find("Outlook Addin process connected") != std::string::npos;
    })) << korvelLog();
    const json tabSteps = json::array({{{"send", authorize("t").dump()}},
                                       {{"waitMessages", 1}},
                                       {{"waitFile", gate("close_tabs")}},
                                       {{"close", 1000}}});
    Process& tabA = palvane("tab_a", tabSteps);
    Process& tabB = palvane("tab_b", tabSteps);
    for (Process* tab : {&tabA, &tabB})
        ASSERT_TRUE(kvlt::eventually([&] { return messagesById(tab->output()).count("t") == 1; }))
            << tab->output();
    ASSERT_TRUE(kvlt::eventually([&] {
        return occurrences(peerOutput("addin"), "palvane_data") >= 2;
    })) << peerOutput("addin");
    open("close_tabs");
    ASSERT_EQ(tabA.wait(), 0);
    ASSERT_EQ(tabB.wait(), 0);
    // The core names Palvane when its last tab has closed.
    ASSERT_TRUE(kvlt::eventually([&] {
        return korvelLog().find("disconnecting app 'palvane'") != std::string::npos;
    })) << korvelLog();
    open("tabs_closed");
    ASSERT_TRUE(kvlt::eventually([&] {
        return messagesById(peerOutput("addin")).count("h1") == 1;
    })) << peerOutput("addin")
        << instance.output();
    const json refusal = messagesById(peerOutput("addin")).find("h1")->second;
    EXPECT_EQ(refusal["message"], "M_OUTLOOK");
    EXPECT_EQ(refusal["msgdata"]["status"], "not_connected");
}

// A second sync program connects and closes before the worker's own: the worker goes back to its
// own, which answers the next search.
TEST_F(OutlookInstance, AfterANewerSyncProgramClosesTheEarlierOneServes) {
    startProgram();
    Process& second = outlookPeer("sync2", "int_outlook_sync", json::array());
    ASSERT_TRUE(kvlt::eventually([&] {
        return korvelLog().find("OutlookSync ProcessAlreadyConnected") != std::string::npos;
    })) << korvelLog();
    second.kill();
    ASSERT_TRUE(kvlt::eventually([&] {
        return korvelLog().find("Outlook Sync has been disconnected") != std::string::npos;
    })) << korvelLog();
    Process& asking = palvane(
        "palvane_c",
        json::array(
            {{{"send", authorize("c1").dump()}},
             {{"waitMessages", 1}},
             {{"send", outlookCommand("st", {{"command", "getstatus"}}).dump()}},
             {{"send", outlookCommand("find", {{"command", "searchcontacts"}, {"searchtext", "x"}})
                           .dump()}},
             {{"waitFile", gate("answered")}},
             {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return messagesById(asking.output()).count("find") == 1; }))
        << asking.output() << korvelLog();
    open("answered");
    ASSERT_EQ(asking.wait(), 0);
    const auto replies = messagesById(asking.output());
    EXPECT_EQ(contactNames(replies, "find"), std::vector<std::string>{"Ann x"});
    ASSERT_EQ(replies.count("st"), 1u);
    EXPECT_EQ(replies.find("st")->second["msgdata"]["status"], "running");
    EXPECT_EQ(occurrences(korvelLog(), "ProcessNotConnected"), 0u) << korvelLog();
}

// Two Palvane clients ask the sync program under the same id while it holds its answers: each
// gets its own answer, under that id, and not the other's.
TEST_F(OutlookInstance, TwoClientsAskingUnderOneIdGetTheirOwnAnswers) {
    startProgram();
    outlookPeer("sync2", "int_outlook_sync", json::array({{{"holdAnswers", gate("answer")}}}));
    ASSERT_TRUE(kvlt::eventually([&] {
        return korvelLog().find("OutlookSync ProcessAlreadyConnected") != std::string::npos;
    })) << korvelLog();
    auto steps = [&](const std::string& text) {
        return json::array(
            {{{"send", authorize("a").dump()}},
             {{"waitMessages", 1}},
             {{"send", outlookCommand("same", {{"command", "searchcontacts"}, {"searchtext", text}})
                           .dump()}},
             {{"waitFile", gate("done")}},
             {{"close", 1000}}});
    };
    Process& a = palvane("palvane_a", steps("A"));
    Process& b = palvane("palvane_b", steps("B"));
    // Both wait at the sync program before it answers either.
    ASSERT_TRUE(kvlt::eventually([&] {
        return occurrences(peerOutput("sync2"), "search_contacts") == 2;
    })) << peerOutput("sync2");
    open("answer");
    for (Process* client : {&a, &b})
        ASSERT_TRUE(kvlt::eventually([&] {
            return messagesById(client->output()).count("same") == 1;
        })) << client->output()
            << korvelLog();
    open("done");
    ASSERT_EQ(a.wait(), 0);
    ASSERT_EQ(b.wait(), 0);
    EXPECT_EQ(contactNames(messagesById(a.output()), "same"), std::vector<std::string>{"Ann A"});
    EXPECT_EQ(contactNames(messagesById(b.output()), "same"), std::vector<std::string>{"Ann B"});
}

}  // namespace
