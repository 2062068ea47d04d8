// The Outlook worker on its own: peer bookkeeping and status events, the mapping of every peer
// message (a table of cases), the web commands with their "..._is_not_connected" replies, answers
// of the sync program reaching only the connection that asked, the add-in's HTTP requests, the
// thinning of repeated commands (usage event 49), Outlook's calendar options under several time
// zones, and the add-in's registration.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/OutlookSetup.h"
#include "ext/Clock.h"
#include "ext/registry/Registry.h"
#include "support/JsonAssert.h"
#include "support/Poll.h"
#include "support/WorkerMessages.h"
#include "workers/outlook/OutlookIntegrationWorker.h"

namespace {

using json = nlohmann::json;
using ext::RegRoot;

constexpr const char* kCalendar16 = "Software\\Microsoft\\Office\\16.0\\Outlook\\Options\\Calendar";
constexpr const char* kCalendar13 = "Software\\Microsoft\\Office\\13.0\\Outlook\\Options\\Calendar";

kvl::AppIdentity peer(const std::string& id, const std::string& name, json auth = json::object()) {
    kvl::AppIdentity identity;
    identity.connectionId = id;
    identity.name = name;
    identity.version = "1.0";
    identity.host = name == "palvane" ? "pbx.example" : "";
    identity.authData = std::move(auth);
    return identity;
}

json palvaneAuth(bool httpFeature) {
    json auth = {{"pbx", {{"hostname", "pbx.example"}, {"serial", "S1"}}},
                 {"user", {{"name", "Ann"}, {"extension", "100"}, {"lang", "de"}}},
                 {"password", "secret"}};
    if (httpFeature)
        auth["supportedFeatures"] = {"httprequest", "chat"};
    return auth;
}

rpc::Message webCommand(const std::string& id, const std::string& source, json msgdata) {
    return rpc::Message(
        json{{"id", id}, {"message", "M_OUTLOOK"}, {"source", source}, {"msgdata", msgdata}});
}

// Registry hives and the writable folder in a temporary folder, and a chosen time zone.
class Environment {
  public:
    explicit Environment(const char* zone = "UTC") : dir("kvlt_outlook_") {
        ::setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
        ::setenv("KORVEL_SYSTEM_DIR", (dir.path + "/system").c_str(), 1);
        setZone(zone);
    }
    ~Environment() { setZone("UTC"); }
    static void setZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    kvlt::TempDir dir;
};

class OutlookWorker : public ::testing::Test {
  protected:
    void SetUp() override { start(); }
    void TearDown() override { worker.reset(); }

    void start(kvl::OutlookIntegrationWorker::Options options = {}) {
        worker.reset();
        options.supervise = false;
        options.usage.event = [this](int id, const json& data) { record(id, data); };
        options.usage.integration = [this](int id, const json& data) { record(id, data); };
        options.usage.error = [this](const std::string& type, const json& message) {
            record(36, {{"type", type}, {"message", message}});
        };
        worker = std::make_unique<kvl::OutlookIntegrationWorker>(std::move(options));
    }
    void record(int id, const json& data) {
        std::lock_guard<std::mutex> lock(mutex);
        usage.emplace_back(id, data);
    }
    std::vector<std::pair<int, json>> usageEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return usage;
    }
    // The messages queued so far, after waiting for at least `count` of them.
    std::vector<json> taken(std::size_t count) {
        return kvlt::takenMessages(*worker, count, count == 0 ? 0 : 10000);
    }
    // Connection notices run on the worker's thread: a handled message after them shows they ran.
    void settle() {
        ASSERT_TRUE(worker->onMessage(webCommand("settle", "wss:99", {{"command", "getstatus"}}),
                                      peer("wss:99", "palvane")));
        auto all = taken(1);
        ASSERT_FALSE(all.empty());
        ASSERT_EQ(all.back()["id"], "settle");
        all.pop_back();
        backlog.insert(backlog.end(), all.begin(), all.end());
    }
    // The messages queued by the notices since the last call.
    std::vector<json> notices() {
        settle();
        return std::exchange(backlog, {});
    }
    void connectAll(bool httpFeature = true) {
        worker->onAppConnected(peer("wss:1", "outlook_sync"));
        worker->onAppConnected(peer("wss:2", "outlook_presence"));
        worker->onAppConnected(peer("wss:3", "outlook_addin"));
        worker->onAppConnected(peer("wss:4", "palvane", palvaneAuth(httpFeature)));
        notices();
        std::lock_guard<std::mutex> lock(mutex);
        usage.clear();
    }

    Environment env;
    std::mutex mutex;
    std::vector<std::pair<int, json>> usage;
    std::vector<json> backlog;
    std::unique_ptr<kvl::OutlookIntegrationWorker> worker;
};

TEST_F(OutlookWorker, NameTypesAndTheAddinRegistration) {
    EXPECT_EQ(worker->name(), "outlook_integration_worker");
    for (const char* type : {"M_OUTLOOK", "E_OUTLOOK", "R_OUTLOOK", "X_OUTLOOK_2", "M_KORVEL"})
        EXPECT_TRUE(worker->isSupported(type)) << type;
    for (const char* type : {"M_HEADSET", "MM_OUTLOOK", "_OUTLOOK", "E_KORVEL", "m_outlook"})
        EXPECT_FALSE(worker->isSupported(type)) << type;
    // The switch is absent, so on: the add-in loads at Outlook's start.
    EXPECT_EQ(ext::reg_get_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey,
                                 kvl::outlookAddinLoadBehaviorValue),
              3u);
    const std::string manifest =
        ext::reg_get_string(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "Manifest");
    EXPECT_EQ(manifest.rfind("file:///", 0), 0u) << manifest;
    EXPECT_NE(manifest.find("/TavrinOutlookAddin.vsto|vstolocal"), std::string::npos);
    EXPECT_EQ(kvl::outlookAddinManifest("/opt/korvel/"),
              "file:///opt/korvel/TavrinOutlookAddin.vsto|vstolocal");
}

TEST(OutlookAddinSetup, LoadBehaviourFollowsForceAndDisable) {
    Environment env;
    struct Case {
        int before;  // -1: missing
        bool force;
        std::uint32_t after;
    };
    for (const Case& c : {Case{-1, false, 3}, Case{0, false, 3}, Case{2, false, 2},
                          Case{2, true, 3}, Case{0, true, 3}}) {
        ext::reg_delete_value(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior");
        if (c.before >= 0)
            ext::reg_set_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior",
                               static_cast<std::uint32_t>(c.before));
        kvl::registerOutlookAddin(c.force, "/opt/k");
        EXPECT_EQ(
            ext::reg_get_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior"),
            c.after)
            << c.before << " " << c.force;
    }
    EXPECT_EQ(
        ext::reg_get_string(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "FriendlyName"),
        "Tavrin Outlook Integration");
    for (const auto& [before, after] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}, {1, 1}, {0, 0}}) {
        ext::reg_set_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior",
                           before);
        kvl::disableOutlookAddin();
        EXPECT_EQ(
            ext::reg_get_dword(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior"),
            after);
    }
    ext::reg_delete_value(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior");
    kvl::disableOutlookAddin();
    EXPECT_FALSE(
        ext::reg_value_exists(RegRoot::CurrentUser, kvl::outlookAddinRegistryKey, "LoadBehavior"));
}

TEST_F(OutlookWorker, StatusEventsFollowThePeersAndTheLaterConnectionWins) {
    auto statusOf = [](const json& event) {
        EXPECT_EQ(event["message"], "E_OUTLOOK");
        EXPECT_EQ(event["target"], "wss:*");
        EXPECT_EQ(event["msgdata"]["type"], "status");
        return event["msgdata"];
    };
    worker->onAppConnected(peer("wss:8", "zelvio"));
    worker->onAppDisconnected("wss:8", "zelvio");
    EXPECT_TRUE(notices().empty());

    worker->onAppConnected(peer("wss:1", "outlook_sync"));
    auto out = notices();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(statusOf(out[0]), (json{{"type", "status"},
                                      {"status", "running"},
                                      {"imstatus", "notrunning"},
                                      {"outlook", "notrunning"}}));
    // A second sync program: it is the one kept; the first one's leave does not clear it.
    worker->onAppConnected(peer("wss:5", "outlook_sync"));
    worker->onAppDisconnected("wss:1", "outlook_sync");
    out = notices();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(statusOf(out[1])["status"], "running");
    auto events = usageEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second,
              (json{{"type", "ProcessAlreadyConnected"},
                    {"message",
                     {{"name", "OutlookSync"}, {"oldConnId", "wss:1"}, {"newConnId", "wss:5"}}}}));
    EXPECT_EQ(events[1].second,
              (json{{"type", "ProcessNotConnected"},
                    {"message",
                     {{"name", "OutlookSync"}, {"oldConnId", "wss:5"}, {"newConnId", "wss:1"}}}}));

    // The presence program: event 18, then all contacts are asked of the sync program.
    worker->onAppConnected(peer("wss:2", "outlook_presence"));
    worker->onAppDisconnected("wss:5", "outlook_sync");
    worker->onAppConnected(peer("wss:6", "outlook_sync"));
    out = notices();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(statusOf(out[0])["imstatus"], "running");
    EXPECT_EQ(statusOf(out[1])["status"], "notrunning");
    EXPECT_EQ(statusOf(out[2])["status"], "running");
    EXPECT_TRUE(kvlt::sameJson(out[3], {{"id", ""},
                                        {"message", "E_OUTLOOK"},
                                        {"msgdata", {{"type", "get_all_contacts"}}},
                                        {"target", "wss:6"}}));
    events = usageEvents();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2], (std::pair<int, json>{18, {{"connectionType", "WSS"}}}));

    // The add-in before any Palvane: no data; the Palvane's data reaches it when Palvane comes.
    worker->onAppConnected(peer("wss:3", "outlook_addin"));
    out = notices();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(statusOf(out[0])["outlook"], "running");
    worker->onAppConnected(peer("wss:4", "palvane", palvaneAuth(true)));
    out = notices();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["message"], "E_KORVEL");
    EXPECT_EQ(out[0]["target"], "wss:3");
    EXPECT_EQ(out[0]["msgdata"], (json{{"type", "palvane_data"},
                                       {"hostName", "pbx.example"},
                                       {"serial", "S1"},
                                       {"userName", "Ann"},
                                       {"extension", "100"},
                                       {"language", "de"},
                                       {"supportedFeatures", {"httprequest", "chat"}}}));
    // A Palvane without a user section; an add-in that leaves asks the contacts again.
    worker->onAppConnected(peer("wss:7", "palvane", {{"pbx", {{"hostname", "h"}}}}));
    worker->onAppDisconnected("wss:3", "outlook_addin");
    out = notices();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["msgdata"]["userName"], "");
    EXPECT_EQ(out[0]["msgdata"]["extension"], "");
    EXPECT_EQ(out[0]["msgdata"]["language"], "en");
    EXPECT_EQ(out[0]["msgdata"]["supportedFeatures"], json::array());
    EXPECT_EQ(statusOf(out[1])["outlook"], "notrunning");
    EXPECT_EQ(out[2]["msgdata"], (json{{"type", "get_all_contacts"}}));
}

// Each case: who sends what, whether it is handled, and what is queued (nothing: null).
struct MappingCase {
    const char* sender;
    json message;
    bool handled;
    json queued;
};

TEST_F(OutlookWorker, EveryPeerMessageIsMappedAsTheTableSays) {
    connectAll();
    const json appointments = json::array({{{"subject", "a"}}});
    const json contacts = json::array({{{"name", "b"}}});
    auto sync = [](json msgdata) {
        return json{{"id", "s"}, {"message", "E_OUTLOOK"}, {"msgdata", msgdata}};
    };
    auto out = [](json msgdata, const char* target, const char* type = "E_OUTLOOK") {
        return json{{"id", "s"}, {"message", type}, {"msgdata", msgdata}, {"target", target}};
    };
    const std::vector<MappingCase> cases = {
        {"outlook_sync", sync({{"type", "new_appointments"}, {"appointments", appointments}}), true,
         out({{"status", "new_item"}, {"msgdata", appointments}}, "wss:*")},
        {"outlook_sync", sync({{"type", "modified_appointments"}, {"appointments", appointments}}),
         true, out({{"status", "update_item"}, {"msgdata", appointments}}, "wss:*")},
        {"outlook_sync", sync({{"type", "deleted_appointments"}}), true,
         out({{"status", "remove_item"}, {"msgdata", json::array()}}, "wss:*")},
        {"outlook_sync",
         sync({{"type", "item_changed"}, {"item", {{"itemId", "1"}, {"storeId", "2"}}}}), true,
         out({{"type", "item_changed"}, {"item", {{"itemId", "1"}, {"storeId", "2"}}}}, "wss:3")},
        {"outlook_sync", sync({{"type", "all_folders"}, {"folders", {1}}}), true,
         out({{"type", "all_folders"}, {"folders", {1}}}, "wss:3")},
        {"outlook_sync", sync({{"type", "all_contacts"}, {"contacts", contacts}}), true,
         out({{"type", "all_contacts"}, {"contacts", contacts}}, "wss:2")},
        {"outlook_sync", sync({{"type", "new_contacts"}, {"contacts", contacts}}), true,
         out({{"type", "add_contacts"}, {"contacts", contacts}}, "wss:2")},
        {"outlook_sync", sync({{"type", "modified_contacts"}, {"contacts", contacts}}), true,
         out({{"type", "update_contacts"}, {"contacts", contacts}}, "wss:2")},
        {"outlook_sync", sync({{"type", "deleted_contacts"}}), true,
         out({{"type", "remove_contacts"}, {"contacts", json::array()}}, "wss:2")},
        {"outlook_sync", sync({{"type", "bogus"}}), false, nullptr},
        {"outlook_presence", sync({{"type", "get_all_contacts"}}), true,
         out({{"type", "get_all_contacts"}}, "wss:1")},
        {"outlook_presence", sync({{"type", "presence"}, {"x", 1}}), true,
         out({{"type", "presence"}, {"x", 1}}, "wss:*")},
        {"outlook_presence",
         json{{"id", "s"},
              {"message", "R_OUTLOOK"},
              {"target", "wss:4"},
              {"msgdata", {{"seqid", 1}}}},
         true, out({{"seqid", 1}}, "wss:4", "R_OUTLOOK")},
        {"outlook_addin", sync({{"type", "reset_sync"}}), true,
         out({{"type", "reset_sync"}}, "wss:1")},
        {"outlook_addin", sync({{"type", "get_all_folders"}}), true,
         out({{"type", "get_all_folders"}}, "wss:1")},
        {"outlook_addin", sync({{"type", "httprequest"}}), false, nullptr},
        {"outlook_addin", sync({{"type", "httprequest"}, {"params", "x"}}), false, nullptr},
        {"outlook_addin", sync({{"type", "dance"}}), false, nullptr},
        {"palvane", sync({{"type", "new_contacts"}}), false, nullptr},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.sender + std::string(" ") + c.message.dump());
        EXPECT_EQ(worker->onMessage(rpc::Message(c.message), peer("wss:0", c.sender)), c.handled);
        const auto queued = taken(c.queued.is_null() ? 0 : 1);
        if (c.queued.is_null()) {
            EXPECT_TRUE(queued.empty());
        } else {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_TRUE(kvlt::sameJson(queued[0], c.queued)) << queued[0];
        }
    }
    for (const char* type : {"call", "video", "chat"}) {
        ASSERT_TRUE(worker->onMessage(rpc::Message(sync({{"type", type}})),
                                      peer("wss:3", "outlook_addin")));
        const auto queued = taken(1);
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0]["required"], json::array({"palvane"}));
        EXPECT_EQ(queued[0]["target"], "wss:*");
    }
    // A list that is not a list: the handling fails and nothing goes out.
    EXPECT_ANY_THROW(
        worker->onMessage(rpc::Message(sync({{"type", "new_appointments"}, {"appointments", 5}})),
                          peer("wss:1", "outlook_sync")));
    EXPECT_TRUE(taken(0).empty());
    // A web application's "E_OUTLOOK": reported without its authorization data.
    const auto events = usageEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["type"], "UnknownApplicationName");
    EXPECT_EQ(events[0].second["message"],
              (json{{"name", "palvane"},
                    {"ConnId", "wss:0"},
                    {"version", "1.0"},
                    {"connectionStatuses",
                     {{"status", "running"}, {"imstatus", "running"}, {"outlook", "running"}}}}));
    // A peer that is not connected is addressed with an empty target.
    worker->onAppDisconnected("wss:2", "outlook_presence");
    ASSERT_TRUE(worker->onMessage(rpc::Message(sync({{"type", "new_contacts"}})),
                                  peer("wss:1", "outlook_sync")));
    const auto last = taken(2);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1]["target"], "");
}

TEST_F(OutlookWorker, WebCommandsAreAnsweredOrPassedToTheirPeer) {
    const auto sender = peer("wss:4", "palvane");
    auto reply = [&](json msgdata, const std::string& id = "w") {
        EXPECT_TRUE(worker->onMessage(webCommand(id, "wss:4", msgdata), sender));
        const auto queued = taken(1);
        return queued.empty() ? json() : queued[0];
    };
    auto error = [](const char* reason) {
        return json{{"id", "w"},
                    {"message", "R_OUTLOOK"},
                    {"target", "wss:4"},
                    {"msgdata", {{"type", "error"}, {"reason", reason}}}};
    };
    EXPECT_TRUE(kvlt::sameJson(reply({{"command", "GETSTATUS"}}), {{"id", "w"},
                                                                   {"message", "R_OUTLOOK"},
                                                                   {"target", "wss:4"},
                                                                   {"msgdata",
                                                                    {{"type", "status"},
                                                                     {"status", "notrunning"},
                                                                     {"imstatus", "notrunning"},
                                                                     {"outlook", "notrunning"}}}}));
    EXPECT_EQ(reply({{"x", 1}}), error("missing_command_field"));
    for (const char* command : {"getcalendar", "searchcontacts", "getcontact"})
        EXPECT_EQ(reply({{"command", command}}), error("sync_is_not_connected"));
    for (const char* command : {"show", "httpresponse"})
        EXPECT_EQ(reply({{"command", command}}), error("addin_is_not_connected"));
    EXPECT_EQ(reply({{"command", "dial"}}), error("presence_is_not_connected"));
    const json settings = reply({{"command", "getsettings"}});
    EXPECT_EQ(settings["msgdata"]["type"], "settings");
    EXPECT_EQ(settings["msgdata"]["firstDayOfWeek"], "sun");

    connectAll();
    EXPECT_TRUE(kvlt::sameJson(
        reply({{"command", "Dial"}, {"number", "12"}}),
        {{"id", "w"},
         {"message", "M_OUTLOOK"},
         {"source", "wss:4"},
         {"target", "wss:2"},
         {"msgdata",
          {{"command", "Dial"}, {"number", "12"}, {"seqid", "w"}, {"domain", "pbx.example"}}}}));
    EXPECT_TRUE(kvlt::sameJson(reply({{"command", "show"}, {"item", 3}}),
                               {{"id", "w"},
                                {"message", "M_OUTLOOK"},
                                {"source", "wss:4"},
                                {"target", "wss:3"},
                                {"msgdata", {{"command", "show"}, {"item", 3}}}}));
    EXPECT_TRUE(kvlt::sameJson(
        reply({{"command", "searchcontacts"}, {"searchtext", "an"}, {"limit", "5"}}),
        {{"id", "w"},
         {"message", "M_OUTLOOK"},
         {"target", "wss:1"},
         {"msgdata", {{"command", "search_contacts"}, {"substring", "an"}, {"limit", 5}}}}));
    EXPECT_TRUE(kvlt::sameJson(reply({{"command", "getcontact"}}, "w2"),
                               {{"id", "w2"},
                                {"message", "M_OUTLOOK"},
                                {"target", "wss:1"},
                                {"msgdata", {{"command", "get_local_contact"}, {"number", ""}}}}));
    EXPECT_TRUE(kvlt::sameJson(
        reply({{"command", "getcalendar"}, {"start", 20}, {"items", 10}}, "w3"),
        {{"id", "w3"},
         {"message", "M_OUTLOOK"},
         {"target", "wss:1"},
         {"msgdata", {{"command", "get_all_appointments"}, {"start", 20}, {"limit", 10}}}}));

    // The answers go to the connection that asked, once; a contact missing is an empty object.
    const auto sync = peer("wss:1", "outlook_sync");
    auto answer = [&](const std::string& id, json msgdata) {
        EXPECT_TRUE(worker->onMessage(
            rpc::Message(json{{"id", id}, {"message", "R_OUTLOOK"}, {"msgdata", msgdata}}), sync));
        const auto queued = taken(1);
        return queued.empty() ? json() : queued[0];
    };
    EXPECT_TRUE(kvlt::sameJson(
        answer("w3", {{"type", "all_appointments"}, {"appointments", {{{"s", 1}}}}}),
        {{"id", "w3"}, {"message", "R_OUTLOOK"}, {"target", "wss:4"}, {"msgdata", {{{"s", 1}}}}}));
    EXPECT_TRUE(kvlt::sameJson(
        answer("w2", {{"type", "get_local_contact"}}),
        {{"id", "w2"},
         {"message", "R_OUTLOOK"},
         {"target", "wss:4"},
         {"msgdata", {{"type", "getcontact"}, {"contact", json::object()}, {"error", "none"}}}}));
    EXPECT_EQ(answer("w", {{"type", "search_contacts"}, {"contacts", {1}}})["msgdata"],
              (json{{"type", "searchcontacts"}, {"contacts", {1}}, {"error", "none"}}));
    EXPECT_TRUE(worker->onMessage(
        rpc::Message(json{
            {"id", "w3"}, {"message", "R_OUTLOOK"}, {"msgdata", {{"type", "all_appointments"}}}}),
        sync));
    EXPECT_TRUE(taken(0).empty());
}

TEST_F(OutlookWorker, SyncAnswersReachOnlyTheAskingPalvane) {
    connectAll();
    worker->onAppConnected(peer("wss:5", "palvane", palvaneAuth(true)));
    notices();
    for (const char* source : {"wss:4", "wss:5"})
        ASSERT_TRUE(worker->onMessage(
            webCommand(std::string("cal-") + source, source, {{"command", "getcalendar"}}),
            peer(source, "palvane")));
    const auto requests = taken(2);
    ASSERT_EQ(requests.size(), 2u);
    for (const json& request : requests) {
        EXPECT_EQ(request["target"], "wss:1");
        EXPECT_FALSE(request.contains("source"));
    }
    for (const char* source : {"wss:5", "wss:4"}) {
        ASSERT_TRUE(
            worker->onMessage(rpc::Message(json{{"id", std::string("cal-") + source},
                                                {"message", "R_OUTLOOK"},
                                                {"msgdata", {{"type", "all_appointments"}}}}),
                              peer("wss:1", "outlook_sync")));
        const auto answers = taken(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["target"], source);
        EXPECT_EQ(answers[0]["msgdata"], json::array());
    }
}

// Two requests under one id, from two connections and twice from one: each answer reaches the
// connection that asked, under the id it asked with, in whatever order the sync program answers.
TEST_F(OutlookWorker, SyncAnswersAreKeyedByConnectionAndId) {
    connectAll();
    worker->onAppConnected(peer("wss:5", "palvane", palvaneAuth(true)));
    notices();
    const std::vector<std::pair<const char*, const char*>> asked = {
        {"wss:4", "a"}, {"wss:5", "b"}, {"wss:5", "c"}};
    for (const auto& [source, text] : asked)
        ASSERT_TRUE(worker->onMessage(
            webCommand("same", source, {{"command", "searchcontacts"}, {"searchtext", text}}),
            peer(source, "palvane")));
    const auto requests = taken(3);
    ASSERT_EQ(requests.size(), 3u);
    std::set<std::string> sentAs;
    for (const json& request : requests)
        sentAs.insert(request["id"].get<std::string>());
    ASSERT_EQ(sentAs.size(), 3u) << requests[0] << requests[1] << requests[2];
    // The first goes as it came.
    EXPECT_EQ(requests[0]["id"], "same");
    for (std::size_t n : {2u, 0u, 1u}) {
        const std::string substring = requests[n]["msgdata"]["substring"];
        ASSERT_TRUE(worker->onMessage(
            rpc::Message(json{
                {"id", requests[n]["id"]},
                {"message", "R_OUTLOOK"},
                {"msgdata",
                 {{"type", "search_contacts"}, {"contacts", {{{"name", "Ann " + substring}}}}}}}),
            peer("wss:1", "outlook_sync")));
        const auto answers = taken(1);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["id"], "same");
        EXPECT_EQ(answers[0]["target"], asked[n].first);
        EXPECT_EQ(answers[0]["msgdata"]["contacts"][0]["name"],
                  std::string("Ann ") + asked[n].second);
    }
    // Answered, an id is free again.
    ASSERT_TRUE(worker->onMessage(webCommand("same", "wss:4", {{"command", "getcontact"}}),
                                  peer("wss:4", "palvane")));
    const auto again = taken(1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]["id"], "same");
}

// The core names an application in a disconnect notice only when its last main connection
// closes; the other notices carry the connection id alone.
TEST_F(OutlookWorker, ASyncProgramIsFollowedByItsConnectionIds) {
    connectAll();
    // A second sync program; the newer one closes first: the earlier one serves.
    worker->onAppConnected(peer("wss:5", "outlook_sync"));
    worker->onAppDisconnected("wss:5", "");
    // Its status, the contacts asked of it for the presence program, the status after it left.
    auto out = notices();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1]["target"], "wss:5");
    EXPECT_EQ(out[2]["msgdata"]["status"], "running");
    const auto palvane = peer("wss:4", "palvane");
    ASSERT_TRUE(worker->onMessage(webCommand("g1", "wss:4", {{"command", "getcontact"}}), palvane));
    auto queued = taken(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["target"], "wss:1");
    // The last one goes: no sync program any more.
    worker->onAppDisconnected("wss:1", "outlook_sync");
    out = notices();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["msgdata"]["status"], "notrunning");
    ASSERT_TRUE(worker->onMessage(webCommand("g2", "wss:4", {{"command", "getcontact"}}), palvane));
    queued = taken(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["msgdata"]["reason"], "sync_is_not_connected");
    // Only the one that was replaced was reported; the handover was none.
    auto events = usageEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["type"], "ProcessAlreadyConnected");
}

TEST_F(OutlookWorker, PalvaneTabsAreCountedByTheirConnectionIds) {
    connectAll();
    // Two Palvane tabs: the first to close is not named, the last is.
    worker->onAppConnected(peer("wss:6", "palvane", palvaneAuth(true)));
    worker->onAppDisconnected("wss:4", "");
    worker->onAppDisconnected("wss:6", "palvane");
    notices();
    const auto addin = peer("wss:3", "outlook_addin");
    const json request = {{"id", "h1"},
                          {"message", "E_OUTLOOK"},
                          {"msgdata", {{"type", "httprequest"}, {"params", json::object()}}}};
    ASSERT_TRUE(worker->onMessage(rpc::Message(request), addin));
    auto queued = taken(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["message"], "M_OUTLOOK");
    EXPECT_EQ(queued[0]["msgdata"]["status"], "not_connected");
    // A tab that stays open keeps them passed on.
    worker->onAppConnected(peer("wss:7", "palvane", palvaneAuth(true)));
    worker->onAppConnected(peer("wss:8", "palvane", palvaneAuth(true)));
    worker->onAppDisconnected("wss:8", "");
    notices();
    ASSERT_TRUE(worker->onMessage(rpc::Message(request), addin));
    queued = taken(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["message"], "E_KORVEL");
}

TEST_F(OutlookWorker, AddinHttpRequestsGoThroughPalvaneAndEachAnswerBackOnce) {
    worker->onAppConnected(peer("wss:3", "outlook_addin"));
    notices();
    const auto addin = peer("wss:3", "outlook_addin");
    const json params = {{"url", "https://user:pw@api.example:8443/x?q=1"},
                         {"method", "POST"},
                         {"postfields", "secret=1"}};
    auto ask = [&](const std::string& id) {
        EXPECT_TRUE(worker->onMessage(
            rpc::Message(json{{"id", id},
                              {"message", "E_OUTLOOK"},
                              {"msgdata", {{"type", "httprequest"}, {"params", params}}}}),
            addin));
        const auto queued = taken(1);
        return queued.empty() ? json() : queued[0];
    };
    auto refusal = [](const std::string& id, const char* status) {
        return json{{"message", "M_OUTLOOK"},
                    {"id", id},
                    {"target", "wss:3"},
                    {"msgdata",
                     {{"command", "httpresponse"},
                      {"status", status},
                      {"response", {{"type", "result"}, {"result", nullptr}}}}}};
    };
    EXPECT_TRUE(kvlt::sameJson(ask("h1"), refusal("h1", "not_connected")));
    worker->onAppConnected(peer("wss:4", "palvane", palvaneAuth(false)));
    notices();
    EXPECT_TRUE(kvlt::sameJson(ask("h2"), refusal("h2", "not_supported")));
    const auto events = usageEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (std::pair<int, json>{46, {{"method", "POST"}, {"host", "api.example"}}}));

    worker->onAppConnected(peer("wss:5", "palvane", palvaneAuth(true)));
    notices();
    const json passed = ask("h3");
    EXPECT_EQ(passed["message"], "E_KORVEL");
    EXPECT_EQ(passed["required"], json::array({"palvane"}));
    EXPECT_EQ(passed["target"], "wss:*");
    auto response = [](const std::string& id) {
        return rpc::Message(json{{"id", id},
                                 {"message", "M_KORVEL"},
                                 {"source", "wss:5"},
                                 {"msgdata", {{"command", "HttpResponse"}, {"status", 200}}}});
    };
    const auto palvane = peer("wss:5", "palvane");
    EXPECT_FALSE(worker->onMessage(response("h9"), palvane));
    EXPECT_FALSE(worker->onMessage(
        rpc::Message(
            json{{"id", "h3"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}}),
        palvane));
    EXPECT_TRUE(worker->onMessage(response("h3"), palvane));
    const auto relayed = taken(1);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(
        kvlt::sameJson(relayed[0], {{"id", "h3"},
                                    {"message", "M_OUTLOOK"},
                                    {"source", "wss:5"},
                                    {"target", "wss:3"},
                                    {"msgdata", {{"command", "HttpResponse"}, {"status", 200}}}}));
    EXPECT_FALSE(worker->onMessage(response("h3"), palvane));
    // A request that is never answered is forgotten after its lifetime.
    kvl::OutlookIntegrationWorker::Options options;
    options.pendingLifetimeMs = 100;
    options.tickMs = 20;
    start(options);
    worker->onAppConnected(peer("wss:3", "outlook_addin"));
    worker->onAppConnected(peer("wss:5", "palvane", palvaneAuth(true)));
    notices();
    ask("h4");
    kvl::sleepMs(400);
    EXPECT_FALSE(worker->onMessage(response("h4"), palvane));
}

TEST_F(OutlookWorker, BurstsOfACommandGiveItsLastOneAndOneSpamReport) {
    connectAll();
    const auto a = peer("wss:4", "palvane");
    kvl::TimePoint lastSent = 0;
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(worker->onMessage(
            webCommand("r" + std::to_string(n), "wss:4", {{"command", "setroster"}, {"n", n}}), a));
        kvl::stampNow(lastSent);
        if (n < 3)
            kvl::sleepMs(300);
    }
    const auto queued = taken(1);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_GE(kvl::elapsedMs(lastSent), 900);
    EXPECT_EQ(queued[0]["id"], "r3");
    EXPECT_EQ(queued[0]["target"], "wss:2");
    EXPECT_EQ(queued[0]["msgdata"]["seqid"], "r3");
    auto events = usageEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (std::pair<int, json>{49, {{"command", "setroster"}, {"count", 2}}}));

    // The presence program holds one roster and one presence of the user: a second tab's command
    // continues the burst of the first tab's, and only the last of the burst is passed on.
    for (const char* command : {"setroster", "setmypresence"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(worker->onMessage(webCommand("a1", "wss:4", {{"command", command}}), a));
        ASSERT_TRUE(worker->onMessage(webCommand("b1", "wss:5", {{"command", command}}),
                                      peer("wss:5", "palvane")));
        const auto passed = taken(1);
        ASSERT_EQ(passed.size(), 1u);
        EXPECT_EQ(passed[0]["id"], "b1");
        EXPECT_EQ(passed[0]["source"], "wss:5");
        kvl::sleepMs(200);
        EXPECT_TRUE(taken(0).empty());
        events = usageEvents();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), (std::pair<int, json>{49, {{"command", command}, {"count", 1}}}));
    }

    // Calendar reads from the start are thinned too; later pages are not.
    for (const char* id : {"c1", "c2"})
        ASSERT_TRUE(worker->onMessage(webCommand(id, "wss:4", {{"command", "getcalendar"}}), a));
    ASSERT_TRUE(worker->onMessage(
        webCommand("c3", "wss:4", {{"command", "getcalendar"}, {"start", 20}}), a));
    const auto calendar = taken(2);
    ASSERT_EQ(calendar.size(), 2u);
    EXPECT_EQ(calendar[0]["id"], "c3");
    EXPECT_EQ(calendar[1]["id"], "c2");
    kvl::sleepMs(200);
    EXPECT_TRUE(taken(0).empty());
    events = usageEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].second, (json{{"command", "get_all_appointments"}, {"count", 1}}));
}

// Outlook's calendar options: registry values, and the expected settings with the working hours
// in UTC, under a time zone without daylight saving time.
struct CalendarCase {
    const char* zone;
    std::vector<std::pair<const char*, std::uint32_t>> values16;
    std::vector<std::pair<const char*, std::uint32_t>> values13;
    json expected;
};

TEST(OutlookCalendar, OptionsAreReadAndWorkingHoursGivenInUtc) {
    const json allDays = {"sat", "fri", "thu", "wed", "tue", "mon", "sun"};
    const json weekDays = {"fri", "thu", "wed", "tue", "mon"};
    auto settings = [](const char* first, json days, const char* start, const char* end) {
        return json{{"firstDayOfWeek", first},
                    {"workDays", days},
                    {"workHoursStart", start},
                    {"workHoursEnd", end}};
    };
    const std::vector<CalendarCase> cases = {
        {"UTC", {}, {}, settings("sun", allDays, "00:00", "00:00")},
        {"Asia/Tokyo", {}, {}, settings("sun", allDays, "15:00", "15:00")},
        {"Asia/Tokyo",
         {{"CalDefStart", 480}, {"CalDefEnd", 1020}, {"WorkDay", 124}, {"FirstDOW", 1}},
         {},
         settings("mon", weekDays, "23:00", "08:00")},
        {"America/Bogota",
         {{"CalDefStart", 480}, {"CalDefEnd", 1020}, {"WorkDay", 124}, {"FirstDOW", 9}},
         {},
         settings("sat", weekDays, "13:00", "22:00")},
        {"Asia/Kolkata",
         {{"CalDefStart", 510}, {"WorkDay", 0x83}, {"FirstDOW", 0xFFFFFFFF}},
         {},
         settings("sun", {"sat", "sun"}, "03:00", "18:30")},
        // 16.0 with nothing set: the search goes on to 13.0.
        {"UTC",
         {{"CalDefStart", 0}, {"CalDefEnd", 0}, {"WorkDay", 0}, {"FirstDOW", 0}},
         {{"CalDefStart", 540}, {"CalDefEnd", 960}, {"WorkDay", 62}, {"FirstDOW", 2}},
         settings("tue", {"sat", "fri", "thu", "wed", "tue"}, "09:00", "16:00")},
        // Then 13.0 is taken whatever it holds.
        {"UTC", {{"WorkDay", 0}}, {}, settings("sun", allDays, "00:00", "00:00")},
        {"UTC",
         {{"WorkDay", 0}},
         {{"WorkDay", 0}},
         settings("sun", json::array(), "00:00", "00:00")},
    };
    for (const CalendarCase& c : cases) {
        Environment env(c.zone);
        SCOPED_TRACE(std::string(c.zone) + " " + c.expected.dump());
        for (const auto& [name, value] : c.values16)
            ext::reg_set_dword(RegRoot::CurrentUser, kCalendar16, name, value);
        for (const auto& [name, value] : c.values13)
            ext::reg_set_dword(RegRoot::CurrentUser, kCalendar13, name, value);
        EXPECT_EQ(kvl::readOutlookCalendarSettings(), c.expected);
    }
}

TEST(OutlookCalendar, SizesAndTimesAreWrittenShort) {
    EXPECT_EQ(kvl::minutesToHhMm(480), "08:00");
    EXPECT_EQ(kvl::minutesToHhMm(5), "00:05");
    EXPECT_EQ(kvl::formatByteSize(600ull << 20), "600.00 MiB");
    EXPECT_EQ(kvl::formatByteSize(524288000), "500.00 MiB");
    EXPECT_EQ(kvl::formatByteSize(3ull << 30), "3.00 GiB");
    EXPECT_EQ(kvl::formatByteSize(1536), "1.50 KiB");
    EXPECT_EQ(kvl::formatByteSize(1023), "1023 bytes");
    EXPECT_EQ(kvl::getStringList(json{{"k", {"a", "b"}}}, "k"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(kvl::getStringList(json{{"k", {"a", 1}}}, "k").empty());
    EXPECT_TRUE(kvl::getStringList(json{{"k", "a"}}, "k").empty());
    EXPECT_TRUE(kvl::getStringList(json::array(), "k").empty());
}

TEST_F(OutlookWorker, ChangedCalendarOptionsAreAnnouncedOnce) {
    kvl::OutlookIntegrationWorker::Options options;
    options.tickMs = 20;
    options.calendarCheckMs = 50;
    start(options);
    kvl::sleepMs(200);
    EXPECT_TRUE(taken(0).empty());
    ext::reg_set_dword(RegRoot::CurrentUser, kCalendar16, "FirstDOW", 3);
    const auto events = taken(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "E_OUTLOOK");
    EXPECT_EQ(events[0]["target"], "wss:*");
    EXPECT_EQ(events[0]["msgdata"]["type"], "settings");
    EXPECT_EQ(events[0]["msgdata"]["status"], "settings_changed");
    EXPECT_EQ(events[0]["msgdata"]["msgdata"]["firstDayOfWeek"], "wed");
    kvl::sleepMs(200);
    EXPECT_TRUE(taken(0).empty());
}

}  // namespace
