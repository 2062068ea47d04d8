// The per-session service in one process: a dispatcher on a free port relays in-process web
// clients to it, and the GUI is the scripted test facade. Covers the admission of origins and
// the consent rules, the cut of long texts into chunks at the exact bound, the fault simulation
// and the settings, the loop's turns between workers, incoming messages and output, and the pure
// helpers of the dispatcher link.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss/Client.h"
#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/Clock.h"
#include "ext/registry/Registry.h"
#include "fakes/ScriptedAppGui.h"
#include "service/dispatcher/DispatcherService.h"
#include "service/websocket/WebSocketServiceImpl.h"
#include "service/websocket/worker/Worker.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/LogCapture.h"
#include "support/RelayedInstance.h"
#include "support/UsageQuery.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "utils/LogRedaction.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"
#include "utils/rpc/Message.h"

namespace {

using json = nlohmann::json;
using gui::ConsentAnswer;

// Every folder of the program in one temporary folder, set before the settings are first used;
// usage reports go to a local HTTPS server standing in for the analytics host.
class Folders : public ::testing::Environment {
  public:
    void SetUp() override {
        kvlt::useProgramFolders(dir.path);
        credentials = dir.path + "/system";
        analytics = std::make_unique<kvlt::HttpPeer>(true);
        cfg::liveConfig().set(cfg::kAnalyticsHostKey, analytics->hostAndPort());
        cfg::liveConfig().set(cfg::kAnalyticsCaFileKey, analytics->certFile());
    }
    void TearDown() override { analytics.reset(); }
    kvlt::TempDir dir{"kvl_wss_test_"};
    std::string credentials;
    std::unique_ptr<kvlt::HttpPeer> analytics;
};
Folders* folders = nullptr;

// An in-process web application: one client connection run on its own thread.
class WebClient {
  public:
    WebClient(int port, const std::string& origin)
        : client([this] { opened = true; },
                 [this](const std::string& text) {
                     std::lock_guard<std::mutex> lock(mutex);
                     texts.push_back(text);
                 },
                 folders->credentials) {
        thread = std::thread([this, port, origin] {
            client.start("wss://127.0.0.1:" + std::to_string(port), origin);
        });
        EXPECT_TRUE(kvlt::eventually([this] { return opened.load(); }));
    }
    ~WebClient() {
        client.close();
        thread.join();
    }
    void send(const json& message) { EXPECT_TRUE(client.send(message.dump())); }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.size();
    }
    std::string text(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.at(i);
    }
    json reply(std::size_t i) { return json::parse(text(i)); }
    // The i-th text, once it came.
    json await(std::size_t i) {
        EXPECT_TRUE(kvlt::eventually([&] { return count() > i; })) << "no text " << i;
        return count() > i ? reply(i) : json();
    }

  private:
    std::atomic<bool> opened{false};
    std::mutex mutex;
    std::vector<std::string> texts;
    wss::Client client;
    std::thread thread;
};

json authorize(const std::string& app) {
    return kvlt::authorizeRequest("auth-" + app, kvlt::appAuthorization(app));
}

class SessionService : public ::testing::Test {
  protected:
    void SetUp() override {
        cfg::liveConfig().set("whitelist", json{{"https://yes.example", true},
                                                {"https://no.example", false},
                                                {"https://string.example", "yes"}});
        cfg::liveConfig().set("connection_issue", "none");
        // The web applications an earlier case authorized are remembered in the settings, which
        // every case of the process shares; each case starts with none.
        cfg::liveConfig().set("authorizedApps", json::object());
        road = std::make_unique<kvlt::RelayedInstance>(folders->credentials);
        road->dispatcherOptions.settings = std::make_shared<dis::DispatcherSettings>();
        road->serviceOptions.appFactory = kvlt::ScriptedAppGui::factory(script);
        configure(*road);
        port = road->port;
        ASSERT_TRUE(road->startDispatcher());
        road->startInstance();
        instance = road->instance.get();
        ASSERT_TRUE(kvlt::eventually([this] {
            return capture.text().find("onWssClientConnected!!!") != std::string::npos;
        })) << capture.text();
    }
    void TearDown() override { road.reset(); }
    // Changes the options of dispatcher and instance before they start.
    virtual void configure(kvlt::RelayedInstance&) {}

    kvlt::CoutCapture capture;
    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    std::unique_ptr<kvlt::RelayedInstance> road;
    int port = 0;
    kvl::WebSocketServiceImpl* instance = nullptr;
};

std::string statusOf(const json& reply) {
    return reply.value("msgdata", json::object()).value("status", "") + "/" +
           reply.value("msgdata", json::object()).value("reason", "");
}

TEST_F(SessionService, OriginsAreAdmittedByWhitelistOrByTheUsersAnswer) {
    struct Case {
        const char* origin;
        const char* outcome;
    } cases[] = {
        {"https://yes.example", "authorized/"},
        {"https://no.example", "rejected/blocked"},
        {"https://string.example", "rejected/notallowed"},  // not a boolean: asked, unanswered
        {"https://nobody.example", "rejected/notallowed"},
    };
    for (const Case& c : cases) {
        WebClient client(port, c.origin);
        client.send(authorize("palvane"));
        EXPECT_EQ(statusOf(client.await(0)), c.outcome) << c.origin;
    }
    // The questions are put on the GUI thread within a drain.
    EXPECT_TRUE(
        kvlt::eventually([&] { return script->count("connection https://nobody.example") == 1; }));
    EXPECT_EQ(script->count("connection https://string.example"), 1u);
    EXPECT_EQ(script->count("connection https://yes.example"), 0u);
    EXPECT_EQ(script->count("connection https://no.example"), 0u);

    // An origin nobody could answer for is not put to the user again.
    {
        WebClient again(port, "https://nobody.example");
        again.send(authorize("palvane"));
        EXPECT_EQ(statusOf(again.await(0)), "rejected/notallowed");
    }
    EXPECT_EQ(script->count("connection https://nobody.example"), 1u);

    // The user's yes is stored and admits the connection that waited for it and later ones.
    script->answer("https://ask.example", ConsentAnswer::Allow);
    {
        WebClient asking(port, "https://ask.example");
        asking.send(
            {{"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}});
        asking.await(0);
        EXPECT_TRUE(kvlt::eventually([&] {
            return cfg::liveConfig()
                .get("whitelist", json::object())
                .value("https://ask.example", false);
        }));
        asking.send(authorize("palvane"));
        EXPECT_EQ(statusOf(asking.await(1)), "authorized/");
    }
    // The user's no is stored as a block.
    script->answer("https://refuse.example", ConsentAnswer::Block);
    {
        WebClient refused(port, "https://refuse.example");
        refused.send(
            {{"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}});
        refused.await(0);
        EXPECT_TRUE(kvlt::eventually([&] {
            return cfg::liveConfig()
                       .get("whitelist", json::object())
                       .value("https://refuse.example", true) == false;
        }));
        refused.send(authorize("palvane"));
        EXPECT_EQ(statusOf(refused.await(1)), "rejected/blocked");
    }
    EXPECT_EQ(cfg::liveConfig().get("whitelist", json::object())["https://refuse.example"], false);
}

TEST_F(SessionService, OneQuestionPerOriginAtATime) {
    cfg::liveConfig().set("log_level", "trace");
    instance->applySettings();
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->silent.insert("https://twice.example");  // the user has not answered yet
    }
    auto connectAndAuthorize = [&] {
        WebClient client(port, "https://twice.example");
        client.send(authorize("palvane"));
        EXPECT_EQ(statusOf(client.await(0)), "rejected/notallowed");
    };
    const kvl::TimePoint beforeTheQuestion = kvl::steadyNowNs();
    connectAndAuthorize();
    connectAndAuthorize();
    // Both within a second of the question (a loaded machine may take longer): the second one
    // was held back by the pause after it.
    if (kvl::elapsedMs(beforeTheQuestion) < 1000) {
        EXPECT_TRUE(kvlt::eventually([&] {
            return capture.text().find("last user action was ") != std::string::npos;
        })) << capture.text();
    }
    kvl::sleepMs(1100);
    connectAndAuthorize();  // later, while the question is still open
    EXPECT_NE(capture.text().find("the connection request for origin 'https://twice.example' is "
                                  "still open"),
              std::string::npos);
    EXPECT_EQ(script->count("connection https://twice.example"), 1u);
    cfg::liveConfig().set("log_level", "info");
    instance->applySettings();
}

TEST_F(SessionService, LongTextsArePiecesForPalvaneFromTheExactBound) {
    WebClient palvane(port, "https://yes.example");
    palvane.send(authorize("palvane"));
    ASSERT_EQ(statusOf(palvane.await(0)), "authorized/");
    WebClient zelvio(port, "https://yes.example");
    zelvio.send(authorize("zelvio"));
    ASSERT_EQ(statusOf(zelvio.await(0)), "authorized/");
    // The status event of the second authorization reached the first.
    ASSERT_TRUE(kvlt::eventually([&] { return palvane.count() == 2; }));

    // A broadcast reaches both; its text for each is {"id":"b","message":"E_T","msgdata":
    // {"x":"..."},"source":"wss:N"} with ids of equal length.
    const std::size_t frame =
        json{{"id", "b"}, {"message", "E_T"}, {"msgdata", {{"x", ""}}}, {"source", "wss:2"}}
            .dump()
            .size();
    auto broadcast = [&](std::size_t textSize) {
        json sub = {{"id", "b"},
                    {"message", "E_T"},
                    {"msgdata", {{"x", std::string(textSize - frame, 'a')}}}};
        palvane.send({{"id", "s"},
                      {"message", "M_KORVEL"},
                      {"msgdata", {{"command", "sendbroadcast"}, {"broadcast", sub}}}});
    };
    broadcast(rpc::kChunkWindow);
    json piece = palvane.await(2);
    EXPECT_EQ(piece["message"], "C_KORVEL");
    EXPECT_EQ(piece["chunksTotal"], 1);
    EXPECT_EQ(piece["chunk"].get<std::string>().size(), rpc::kChunkWindow);
    json whole = zelvio.await(1);  // another application type gets the text whole
    EXPECT_EQ(whole["message"], "E_T");

    broadcast(rpc::kChunkWindow - 1);
    EXPECT_EQ(palvane.await(3)["message"], "E_T");
    EXPECT_EQ(palvane.text(3).size(),
              rpc::kChunkWindow - 1 - std::string(",\"source\":\"wss:2\"").size());
}

TEST_F(SessionService, NoResponseDropsTheRepliesButKeepsProcessing) {
    WebClient client(port, "https://yes.example");
    cfg::liveConfig().set("connection_issue", "no_response");
    instance->applySettings();
    EXPECT_EQ(instance->activeIssue(), kvl::ConnectionIssue::NO_RESPONSE);
    client.send(authorize("palvane"));
    ASSERT_TRUE(kvlt::eventually(
        [&] { return capture.text().find("simulating no_response issue") != std::string::npos; }));
    EXPECT_EQ(client.count(), 0u);
    bool authorized = false;
    instance->connections().forEach(
        [&](const std::string&, const kvl::ConnectionsHolder::Record& record) {
            authorized = authorized || record->isAuthorized();
        });
    EXPECT_TRUE(authorized);  // processed, only the reply was dropped

    cfg::liveConfig().set("connection_issue", "RANDOM");
    instance->applySettings();
    const auto issue = static_cast<int>(instance->activeIssue());
    EXPECT_GE(issue, 1);
    EXPECT_LE(issue, 5);
    cfg::liveConfig().set("connection_issue", "sideways");
    instance->applySettings();
    EXPECT_EQ(instance->activeIssue(), kvl::ConnectionIssue::NONE);
    client.send({{"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}});
    EXPECT_EQ(client.await(0)["id"], "v");
}

TEST_F(SessionService, SettingsAndPipeTexts) {
    struct Case {
        json days;
        int expected;
    } cases[] = {{0, 14}, {400, 14}, {365, 365}, {1, 1}};
    for (const Case& c : cases) {
        cfg::liveConfig().set("garbage_lifespan_days", c.days);
        instance->applySettings();
        EXPECT_EQ(instance->garbageLifespanDays(), c.expected) << c.days;
    }
    cfg::liveConfig().set("log_level", "loud");
    instance->applySettings();
    EXPECT_NE(capture.text().find("couldn't get 'log_level' value: "), std::string::npos);
    EXPECT_NE(capture.text().find("log level is set to 'info', log mask: 0b10"), std::string::npos);
    cfg::liveConfig().set("log_level", "info");

    instance->onPipeMessage(3, "[1,2]");
    instance->onPipeMessage(3, "not json");
    std::size_t errors = 0;
    const std::string text = capture.text();
    for (std::size_t at = text.find("couldn't parse input pipe message: "); at != std::string::npos;
         at = text.find("couldn't parse input pipe message: ", at + 1))
        ++errors;
    EXPECT_EQ(errors, 2u);
    instance->onPipeMessage(4, "{}");
    EXPECT_NE(capture.text().find("pipe message  from pipe:4 (2 bytes)"), std::string::npos);
}

// The options of an instance as the product makes it, apart from its folders and the dispatcher
// it will not find.
kvl::WebSocketServiceOptions productOptions() {
    kvl::WebSocketServiceOptions options;
    options.findPort = [] { return -1; };
    options.credentialsFolder = folders->credentials;
    options.configureLogFile = false;
    options.restartOnLoopFailure = false;
    return options;
}

TEST(SessionServiceProduct, TheProductSimulatesTheFaultTheSettingNames) {
    cfg::liveConfig().set("connection_issue", "Invalid_Message_Data");
    {
        kvl::WebSocketServiceImpl instance(productOptions());
        EXPECT_EQ(instance.activeIssue(), kvl::ConnectionIssue::INVALID_MESSAGE_DATA);
    }
    cfg::liveConfig().set("connection_issue", "none");
}

// The usage events of the analytics server since the given count of its requests, as (event name,
// data) in the order they arrived.
std::vector<std::pair<std::string, json>> usageEventsSince(std::size_t first) {
    std::vector<std::pair<std::string, json>> events;
    const std::vector<json> requests = folders->analytics->requests();
    for (std::size_t i = first; i < requests.size(); ++i) {
        std::map<std::string, std::string> pairs = kvlt::queryPairs(requests[i].value("body", ""));
        events.emplace_back(pairs["event"],
                            pairs.count("data") ? json::parse(pairs["data"]) : json());
    }
    return events;
}

json dataOf(const std::vector<std::pair<std::string, json>>& events, const std::string& name) {
    for (const auto& [event, data] : events)
        if (event == name)
            return data;
    return "no event " + name;
}

// The instance's start and end are the program's own integration events: each carries the
// program's version and name, the start also the last connected application and, once the
// updater's setting exists, whether updates are automatic.
TEST(SessionServiceProduct, StartAndEndAreReportedAsTheProgramsIntegrationEvents) {
    kvl::UsageReporter& reporter = kvl::Singleton<kvl::UsageReporter>::instance();
    cfg::liveConfig().set("authorizedApps",
                          json{{"palvane", {{"lastConnect", 1700000000}, {"host", "pbx.example"}}},
                               {"q-lark", {{"lastConnect", 1600000000}, {"host", "q.example"}}}});
    const std::string productKey = "Software\\Tavrin\\Korvel";
    struct Case {
        const char* autoUpdate;  // the updater's setting; null: not set
        json reported;           // "autoUpdate" of the start, null: none
    } cases[] = {{nullptr, nullptr}, {"True", "enabled"}, {"no", "disabled"}};
    for (const Case& c : cases) {
        if (c.autoUpdate)
            ext::reg_set_string(ext::RegRoot::LocalMachine, productKey, "allowAutoUpdate",
                                c.autoUpdate);
        else
            ext::reg_delete_value(ext::RegRoot::LocalMachine, productKey, "allowAutoUpdate");
        reporter.waitForPendingReports();
        const std::size_t first = folders->analytics->requests().size();
        { kvl::WebSocketServiceImpl instance(productOptions()); }
        reporter.waitForPendingReports();
        const auto events = usageEventsSince(first);
        json started = {{"lastConnectedTime", 1700000000},
                        {"lastConnectedHost", "pbx.example"},
                        {"version", KORVEL_VERSION_TEXT},
                        {"appName", "korvel"}};
        if (!c.reported.is_null())
            started["autoUpdate"] = c.reported;
        EXPECT_EQ(dataOf(events, "korvelStarted"), started) << c.reported;
        EXPECT_EQ(dataOf(events, "korvelStopped"),
                  (json{{"version", KORVEL_VERSION_TEXT}, {"appName", "korvel"}}));
    }
    ext::reg_delete_value(ext::RegRoot::LocalMachine, productKey, "allowAutoUpdate");
    cfg::liveConfig().set("authorizedApps", json::object());
}

// A worker whose "wait" request holds its call until the test lets it go; it notes the threads
// its calls are made on.
class GateWorker : public kvl::Worker {
  public:
    std::string name() const override { return "gate"; }
    bool isSupported(const std::string& type) const override { return type == "M_KORVEL"; }
    bool onMessage(const rpc::Message& message, const kvl::AppIdentity&) override {
        note();
        if (message.getCommand() != "wait")
            return false;
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        // The bound only keeps a failing case from hanging.
        changed.wait_for(lock, std::chrono::milliseconds(kvlt::scaledMs(60000)),
                         [this] { return released; });
        return false;
    }
    bool hasMessages() const override {
        note();
        return kvl::Worker::hasMessages();
    }

    bool awaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(kvlt::scaledMs(30000)),
                                [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::size_t threadCount() const {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }

  private:
    void note() const {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    mutable std::set<std::thread::id> threads;
    bool entered = false;
    bool released = false;
};

// The real dispatcher and instance with one more worker, and a page of an allowed origin that
// the instance has authorized.
struct WorkerRoad {
    explicit WorkerRoad(std::shared_ptr<kvl::Worker> worker) {
        cfg::liveConfig().set("whitelist", json{{"https://yes.example", true}});
        road.dispatcherOptions.settings = std::make_shared<dis::DispatcherSettings>();
        road.serviceOptions.appFactory = kvlt::ScriptedAppGui::factory(script);
        road.serviceOptions.extraWorkers = {std::move(worker)};
    }
    ::testing::AssertionResult start() {
        if (!road.startDispatcher())
            return ::testing::AssertionFailure() << "the dispatcher did not start";
        road.startInstance();
        if (!kvlt::eventually([&] {
                return capture.text().find("onWssClientConnected!!!") != std::string::npos;
            }))
            return ::testing::AssertionFailure() << capture.text();
        page = std::make_unique<WebClient>(road.port, "https://yes.example");
        page->send(authorize("palvane"));
        const std::string status = statusOf(page->await(0));
        if (status != "authorized/")
            return ::testing::AssertionFailure() << "authorize gave " << status;
        return ::testing::AssertionSuccess();
    }

    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    kvlt::CoutCapture capture;
    kvlt::RelayedInstance road{folders->credentials};
    std::unique_ptr<WebClient> page;
};

// Every call into the workers is made on the loop thread. While one takes its time, the link to
// the dispatcher goes on taking texts: another connection's request is read (its record is made)
// and waits for the loop, which answers it once the worker is done.
TEST(SessionServiceLoop, ASlowWorkerHoldsTheLoopButNotTheLink) {
    auto gate = std::make_shared<GateWorker>();
    WorkerRoad road(gate);
    ASSERT_TRUE(road.start());
    road.page->send({{"id", "w"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "wait"}}}});
    ASSERT_TRUE(gate->awaitEntered());

    WebClient other(road.road.port, "https://yes.example");
    other.send({{"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}});
    EXPECT_TRUE(kvlt::eventually([&] { return road.road.instance->connections().count() == 2; }));
    gate->release();
    EXPECT_EQ(other.await(0)["msgdata"]["type"], "version");
    EXPECT_EQ(gate->threadCount(), 1u);
}

// A worker that answers each "ping" of a web connection with a "pong" of its number. More pings
// come in while it works, as from a page that keeps sending: each answered ping brings the next
// one, or the first brings all the others at once; each takes the loop the given time. The last
// one holds its call until the test lets it go.
class PingWorker : public kvl::Worker {
  public:
    PingWorker(int last, bool burst, std::int64_t delayMs)
        : last(last), burst(burst), delayMs(delayMs) {}
    std::string name() const override { return "ping"; }
    bool isSupported(const std::string& type) const override { return type == "M_KORVEL"; }
    bool onMessage(const rpc::Message& message, const kvl::AppIdentity& sender) override {
        if (message.getCommand() != "ping")
            return false;
        const int number = message.getMsgData().value("number", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        enqueue(rpc::Message(json{{"id", "pong-" + std::to_string(number)},
                                  {"message", "R_KORVEL"},
                                  {"target", sender.connectionId},
                                  {"msgdata", {{"type", "pong"}}}}));
        const int first = number + 1;
        const int end = burst ? (number == 1 ? last : 0) : std::min(first, last);
        for (int next = first; next <= end; ++next) {
            json text = message.value();
            text["msgdata"]["number"] = next;
            instance.load()->onConnectionMessage(sender.connectionId, text.dump());
        }
        if (number == last) {
            std::unique_lock<std::mutex> lock(mutex);
            // The bound only keeps a failing case from hanging.
            changed.wait_for(lock, std::chrono::milliseconds(kvlt::scaledMs(60000)),
                             [this] { return released; });
        }
        return true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

    std::atomic<kvl::WebSocketServiceImpl*> instance{nullptr};

  private:
    const int last;
    const bool burst;
    const std::int64_t delayMs;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

// However fast the messages for the loop keep coming, the workers' answers go out between them:
// a round routes the messages that were waiting when it began, for a second at most, before the
// connections' output is sent. The first answer reaches the page while the last ping is still to
// be answered.
TEST(SessionServiceLoop, TheWorkersAnswersGoOutWhileMessagesKeepComing) {
    struct Case {
        const char* name;
        int last;
        bool burst;
        std::int64_t delayMs;
    } cases[] = {{"each ping brings the next", 3, false, 0},
                 {"a burst that takes the loop longer than a second", 8, true, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ping = std::make_shared<PingWorker>(c.last, c.burst, c.delayMs);
        WorkerRoad road(ping);
        ASSERT_TRUE(road.start());
        ping->instance = road.road.instance.get();
        WebClient& palvane = *road.page;
        palvane.send({{"id", "ping"},
                      {"message", "M_KORVEL"},
                      {"msgdata", {{"command", "ping"}, {"number", 1}}}});
        auto pongs = [&] {
            std::vector<std::string> ids;
            for (std::size_t i = 0; i < palvane.count(); ++i) {
                const json reply = palvane.reply(i);
                if (reply.value("msgdata", json::object()).value("type", "") == "pong")
                    ids.push_back(reply.value("id", ""));
            }
            return ids;
        };
        EXPECT_TRUE(kvlt::eventually([&] { return !pongs().empty(); }));
        ping->release();
        std::vector<std::string> expected;
        for (int number = 1; number <= c.last; ++number)
            expected.push_back("pong-" + std::to_string(number));
        EXPECT_TRUE(kvlt::eventually([&] { return pongs() == expected; }))
            << ::testing::PrintToString(pongs());
    }
}

TEST(SessionServiceProduct, TheGuiFacadeIsAnnouncedAndWithdrawnBeforeItGoes) {
    auto script = std::make_shared<kvlt::ScriptedAppGui::Script>();
    std::vector<gui::Gui*> seen;
    kvl::WebSocketServiceOptions options;
    options.appFactory = kvlt::ScriptedAppGui::factory(script);
    options.findPort = [] { return -1; };
    options.credentialsFolder = folders->credentials;
    options.configureLogFile = false;
    options.restartOnLoopFailure = false;
    options.guiChanged = [&seen](gui::Gui* facade) { seen.push_back(facade); };
    {
        kvl::WebSocketServiceImpl instance(options);
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_NE(seen[0], nullptr);
        // What the feedback sender posts reaches the application object on the draining thread.
        seen[0]->showNotification("Failed to send feedback", "later",
                                  kvl::NotificationIcon::Warning);
        seen[0]->processActions();
        EXPECT_EQ(script->count("notification 1 Failed to send feedback: later"), 1u);
    }
    EXPECT_EQ(seen, (std::vector<gui::Gui*>{seen[0], nullptr}));
}

TEST(SessionServiceHelpers, LotusPortPortFileAndWhitelist) {
    EXPECT_EQ(kvl::lotusPortOf(0), 9901);
    EXPECT_EQ(kvl::lotusPortOf(201), 9901);
    EXPECT_EQ(kvl::lotusPortOf(1), 9901);
    EXPECT_EQ(kvl::lotusPortOf(200), 11891);
    EXPECT_EQ(kvl::portFileText(8889, 9901), "websocket:8889;lotus:9901;oiwss:8889");
    const json whitelist = {{"a", true}, {"b", false}, {"c", "yes"}, {"d", 1}};
    EXPECT_EQ(kvl::whitelistDecision(whitelist, "a"), kvl::WhitelistDecision::Allowed);
    EXPECT_EQ(kvl::whitelistDecision(whitelist, "b"), kvl::WhitelistDecision::Blocked);
    EXPECT_EQ(kvl::whitelistDecision(whitelist, "c"), kvl::WhitelistDecision::Unlisted);
    EXPECT_EQ(kvl::whitelistDecision(whitelist, "d"), kvl::WhitelistDecision::Unlisted);
    EXPECT_EQ(kvl::whitelistDecision(whitelist, "e"), kvl::WhitelistDecision::Unlisted);
    EXPECT_EQ(kvl::whitelistDecision(json::array({"a"}), "a"), kvl::WhitelistDecision::Unlisted);
}

TEST(SessionServiceHelpers, LogTextsHideSecrets) {
    const std::string text =
        authorize("palvane").dump().substr(0, authorize("palvane").dump().size() - 1) +
        ",\"headers\":{\"Authorization\":\"Bearer abc\"},\"password\":\"pw\",\"list\":[{\"token\":"
        "\"t\"}]}";
    const std::string shown = kvl::redactedLogText(text);
    for (const char* secret : {"Bearer abc", "\"pw\"", "\"t\"", "pbx.example", "extension"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    EXPECT_NE(shown.find("\"app\":\"palvane\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"command\":\"authorize\""), std::string::npos);
    EXPECT_EQ(kvl::redactedLogText("not json {"), "<10 bytes, not JSON>");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    folders = new Folders;
    ::testing::AddGlobalTestEnvironment(folders);
    const int result = RUN_ALL_TESTS();
    // As a run mode does at its end: the reporter's transfers end before the process does.
    kvl::UsageReporter::stopProcessReporter();
    return result;
}

namespace {

// The first text of the client that satisfies the predicate, once it came.
json awaitMatching(WebClient& client, const std::function<bool(const json&)>& wanted) {
    json found;
    EXPECT_TRUE(kvlt::eventually([&] {
        for (std::size_t i = 0; i < client.count(); ++i)
            if (wanted(client.reply(i))) {
                found = client.reply(i);
                return true;
            }
        return false;
    }));
    return found;
}

TEST_F(SessionService, TheWorkersAnswerThroughTheInstance) {
    // The desktop application's two windows, each its own connection.
    WebClient first(port, "wss://native-app");
    WebClient second(port, "wss://native-app");
    first.send(authorize("native_palvane"));
    second.send(authorize("native_palvane"));
    const auto authorized = [](const json& m) {
        return m.value("id", "") == "auth-native_palvane";
    };
    EXPECT_EQ(statusOf(awaitMatching(first, authorized)), "authorized/");
    EXPECT_EQ(statusOf(awaitMatching(second, authorized)), "authorized/");
    ASSERT_TRUE(kvlt::eventually([&] {
        return script->menu() == std::vector<std::string>{"*Show Palvane", "Exit Palvane"};
    }));
    ASSERT_TRUE(script->click("Show Palvane"));
    for (WebClient* client : {&first, &second}) {
        const json event = awaitMatching(
            *client, [](const json& m) { return m.value("message", "") == "E_NATIVE_APP"; });
        EXPECT_EQ(event["msgdata"], (json{{"type", "action"}, {"action", "showWindow"}}));
    }
    EXPECT_EQ(script->count("icon 4"), 0u);

    // Palvane's contact and Lotus requests reach their workers.
    WebClient web(port, "https://yes.example");
    web.send(authorize("palvane"));
    EXPECT_EQ(statusOf(awaitMatching(
                  web, [](const json& m) { return m.value("id", "") == "auth-palvane"; })),
              "authorized/");
    web.send({{"id", "c1"},
              {"message", "M_PHONEBOOK"},
              {"msgdata", {{"command", "searchcontacts"}, {"searchtext", "anna"}}}});
    web.send({{"id", "l1"}, {"message", "M_LOTUS"}, {"msgdata", {{"command", "getstatus"}}}});
    const json contacts =
        awaitMatching(web, [](const json& m) { return m.value("id", "") == "c1"; });
    EXPECT_EQ(contacts["msgdata"], (json{{"type", "searchcontacts"}, {"contacts", json::array()}}));
    const json lotus = awaitMatching(web, [](const json& m) { return m.value("id", "") == "l1"; });
    EXPECT_EQ(lotus["msgdata"], (json{{"type", "status"}, {"status", "notrunning"}}));
}

// The messages a ws_client.js peer received, parsed.
std::vector<json> nodeReceived(const kvlt::Process& client) {
    std::vector<json> messages;
    std::istringstream in(client.output());
    for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

// The maker's desktop applications as Node ws clients from their own origin: two windows of
// Palvane and one of q-lark. The tray offers per application what its state allows, "Show" and
// "Exit" reach each window of that application and no other, only q-lark changes the tray icon,
// and "Start" runs the installed application.
TEST_F(SessionService, DesktopApplicationsInTheTrayMenu) {
    const std::string programs = folders->dir.path + "/programs";
    kvlt::ScopedEnv programFiles("KORVEL_PROGRAM_FILES", programs);
    const std::string palvaneApp = programs + "/Tavrin Palvane/Tavrin Palvane";
    std::filesystem::create_directories(programs + "/Tavrin Palvane");
    const std::string ran = folders->dir.path + "/palvane.ran";
    std::ofstream(palvaneApp) << "#!/bin/sh\necho \"ran $#\" > '" + ran + "'\n";
    ::chmod(palvaneApp.c_str(), 0755);
    using Labels = std::vector<std::string>;
    EXPECT_EQ(script->menu(), Labels{"Start Palvane"});

    const std::string done = folders->dir.path + "/native.done";
    std::filesystem::remove(done);
    std::map<std::string, std::unique_ptr<kvlt::Process>> clients;
    const auto startClient = [&](const std::string& name, const std::string& app) {
        const json steps = json::array({{{"send", authorize(app).dump()}},
                                        {{"waitMessages", 1}},
                                        {{"waitFile", done}},
                                        {{"sleep", 300}},
                                        {{"close", 1000}}});
        clients[name] = std::make_unique<kvlt::Process>(
            std::vector<std::string>{
                "node", kvlt::dataPath("ws_client.js"), "wss://127.0.0.1:" + std::to_string(port),
                "wss://native-app", folders->credentials + "/wss_ca_certificate.pem", steps.dump()},
            folders->dir.path + "/" + name + ".out",
            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
    };
    // What a client got of one message type, in order; connection statuses come between.
    const auto receivedOf = [&](const std::string& name, const std::string& type) {
        std::vector<json> got = nodeReceived(*clients.at(name));
        got.erase(std::remove_if(got.begin(), got.end(),
                                 [&](const json& m) { return m.value("message", "") != type; }),
                  got.end());
        return got;
    };
    const auto authorized = [&](const std::string& name) {
        return kvlt::eventually([&] {
            const std::vector<json> got = receivedOf(name, "R_KORVEL");
            return !got.empty() && got[0]["msgdata"].value("status", "") == "authorized";
        });
    };
    startClient("palvane1", "native_palvane");
    startClient("palvane2", "native_palvane");
    ASSERT_TRUE(authorized("palvane1")) << clients["palvane1"]->output();
    ASSERT_TRUE(authorized("palvane2")) << clients["palvane2"]->output();
    EXPECT_TRUE(kvlt::eventually([&] {
        return script->menu() == Labels{"*Show Palvane", "Exit Palvane"};
    })) << ::testing::PrintToString(script->menu());
    EXPECT_EQ(script->count("icon 4"), 0u);
    startClient("qlark", "native_q-lark");
    ASSERT_TRUE(authorized("qlark")) << clients["qlark"]->output();
    EXPECT_TRUE(kvlt::eventually([&] {
        return script->menu() ==
               Labels{"*Show q-lark", "Exit q-lark", "*Show Palvane", "Exit Palvane"};
    })) << ::testing::PrintToString(script->menu());
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 4") == 1; }));

    ASSERT_TRUE(script->click("Show Palvane"));
    ASSERT_TRUE(script->click("Exit q-lark"));
    for (const char* name : {"palvane1", "palvane2", "qlark"})
        EXPECT_TRUE(kvlt::eventually([&] { return !receivedOf(name, "E_NATIVE_APP").empty(); }))
            << clients.at(name)->output();
    std::ofstream(done) << "go";
    for (auto& [name, client] : clients)
        EXPECT_EQ(client->wait(), 0) << client->output();
    const auto action = [&](const std::string& name) {
        const std::vector<json> got = receivedOf(name, "E_NATIVE_APP");
        EXPECT_EQ(got.size(), 1u) << name << ": " << clients.at(name)->output();
        if (got.empty())
            return std::string();
        EXPECT_FALSE(got[0].value("id", "").empty());
        EXPECT_EQ(got[0]["msgdata"]["type"], "action");
        return got[0]["msgdata"].value("action", "");
    };
    EXPECT_EQ(action("palvane1"), "showWindow");
    EXPECT_EQ(action("palvane2"), "showWindow");
    EXPECT_EQ(action("qlark"), "closeApp");

    // All gone: the program's own icon again, and Palvane, installed, can be started.
    EXPECT_TRUE(kvlt::eventually([&] { return script->menu() == Labels{"Start Palvane"}; }))
        << ::testing::PrintToString(script->menu());
    EXPECT_TRUE(kvlt::eventually([&] { return script->count("icon 3") == 1; }))
        << ::testing::PrintToString(script->snapshot());
    EXPECT_EQ(script->count("icon 4"), 1u);
    ASSERT_TRUE(script->click("Start Palvane"));
    EXPECT_TRUE(kvlt::eventually([&] { return kvlt::readText(ran) == "ran 0\n"; }));
}

}  // namespace

namespace {

// A ws_client.js peer of the relayed instance, from its own origin, running the steps.
std::unique_ptr<kvlt::Process> nodeClient(int port, const std::string& name,
                                          const std::string& origin, const json& steps) {
    return kvlt::startWebClient(folders->dir.path, name, port, origin,
                                folders->credentials + "/wss_ca_certificate.pem", steps);
}

json lastNodeEvent(const kvlt::Process& client, const std::string& kind) {
    return kvlt::lastWebClientEvent(client, kind);
}

// A burst of broadcasts comes in faster than the link to the dispatcher drains, while one of the
// readers does not read at all: the attentive reader gets every message; the paused one gets every
// message once it reads again, or is closed (and the log says why). No queue drops a message.
TEST_F(SessionService, ABurstReachesTheAttentiveReaderWholeWhileAnotherIsPaused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int burst = 1500;
#else
    const int burst = 3000;
#endif
    const std::string resume = folders->dir.path + "/burst.resume";
    std::filesystem::remove(resume);
    auto paused =
        nodeClient(port, "paused", "https://yes.example",
                   json::array({{{"send", authorize("palvane").dump()}},
                                {{"waitMessages", 1}},
                                {{"quiet", true}},
                                {{"pauseUntil", resume}},
                                {{"waitMessages", burst}, {"type", "E_BURST"}, {"within", 60000}},
                                {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return !lastNodeEvent(*paused, "message").is_null(); }))
        << paused->output();

    const json broadcast = kvlt::broadcastRequest("E_BURST", 20000);
    auto attentive =
        nodeClient(port, "attentive", "https://yes.example",
                   json::array({{{"send", authorize("palvane").dump()}},
                                {{"waitMessages", 1}},
                                {{"quiet", true}},
                                {{"send", broadcast.dump()}, {"times", burst}},
                                {{"waitMessages", burst}, {"type", "E_BURST"}, {"within", 120000}},
                                {{"close", 1000}}}));
    EXPECT_EQ(attentive->wait(150000), 0) << attentive->output();
    const json attentiveClose = lastNodeEvent(*attentive, "close");
    EXPECT_EQ(attentiveClose["types"].value("E_BURST", 0), burst) << attentive->output();

    std::ofstream(resume) << "go";
    EXPECT_EQ(paused->wait(90000), 0) << paused->output();
    const json pausedClose = lastNodeEvent(*paused, "close");
    if (pausedClose["code"] == 1000) {
        EXPECT_EQ(pausedClose["types"].value("E_BURST", 0), burst) << pausedClose;
    } else {
        EXPECT_NE(capture.text().find("peer does not read"), std::string::npos) << pausedClose;
    }
    EXPECT_EQ(capture.text().find("dropped message"), std::string::npos);
}

}  // namespace

namespace {

// Pages of an origin nobody allowed flood the endpoint, one with texts of 31 MB, one with 200 of
// 1 MB: each is closed (1009, 1008) and logged, and an admitted application keeps its connection
// and its answers all along, since the link to the instance, which every application of the
// session shares, is never closed for what another peer sends.
TEST_F(SessionService, AForeignPageThatFloodsIsClosedAndTheAdmittedOnesStay) {
    const std::string flooding = folders->dir.path + "/flooding";
    const std::string done = folders->dir.path + "/flood.done";
    std::filesystem::remove(flooding);
    std::filesystem::remove(done);
    const json version = {
        {"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}};
    auto admitted =
        nodeClient(port, "admitted", "https://yes.example",
                   json::array({{{"send", authorize("palvane").dump()}},
                                {{"waitMessages", 1}, {"type", "R_KORVEL"}},
                                {{"waitFile", flooding}},
                                {{"send", version.dump()}},
                                {{"waitMessages", 2}, {"type", "R_KORVEL"}, {"within", 60000}},
                                {{"waitFile", done}},
                                {{"send", version.dump()}},
                                {{"waitMessages", 3}, {"type", "R_KORVEL"}, {"within", 60000}},
                                {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] {
        const json got = lastNodeEvent(*admitted, "message");
        return !got.is_null();
    })) << admitted->output();

    const auto padded = [&](std::size_t bytes) {
        json text = version;
        text["msgdata"]["pad"] = "";
        const std::size_t frame = text.dump().size();
        text["msgdata"]["pad"] = std::string(bytes - frame, 'f');
        return text.dump();
    };
    auto large =
        nodeClient(port, "large", "https://foreign.example",
                   json::array({{{"send", padded(31000000)}, {"times", 3}}, {{"sleep", 120000}}}));
    auto many =
        nodeClient(port, "many", "https://foreign.example",
                   json::array({{{"send", padded(1000000)}, {"times", 200}}, {{"sleep", 120000}}}));
    std::ofstream(flooding) << "go";
    const auto floodStart = std::chrono::steady_clock::now();
    EXPECT_EQ(large->wait(120000), 0) << large->output();
    EXPECT_EQ(many->wait(120000), 0) << many->output();
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    // Closed by the endpoint, each page reading why (1009 for the text too long, 1008 for too
    // much), though it was still sending, after no more than what a page may send before it is
    // admitted went on: no text of 31 MB, some of the texts of 1 MB (4 MiB at once, then 1 MiB
    // for each second the flood lasted, which is long on a slow machine).
    EXPECT_EQ(lastNodeEvent(*large, "close").value("code", 0), 1009) << large->output();
    EXPECT_EQ(lastNodeEvent(*many, "close").value("code", 0), 1008) << many->output();
    EXPECT_EQ(lastNodeEvent(*large, "close").value("received", -1), 0);
    EXPECT_LE(lastNodeEvent(*many, "close").value("received", -1),
              5 + static_cast<int>(floodSeconds * 1.05))
        << floodSeconds << " s";
    std::ofstream(done) << "go";

    EXPECT_EQ(admitted->wait(120000), 0) << admitted->output();
    const json close = lastNodeEvent(*admitted, "close");
    EXPECT_EQ(close["code"], 1000) << admitted->output();
    EXPECT_EQ(close["types"].value("R_KORVEL", 0), 3) << admitted->output();
    const std::string log = capture.text();
    EXPECT_NE(log.find("a text over the bound of 1048576 bytes, closed 1009"), std::string::npos);
    EXPECT_NE(log.find("not admitted, its origin sends more than"), std::string::npos);
    EXPECT_EQ(log.find("peer does not read"), std::string::npos);
}

}  // namespace

namespace {

// Twenty connections of an origin nobody admitted flood the endpoint, each sending what one
// connection alone was allowed before admission, closing and coming again every half second:
// the admitted page's answers keep coming all the while, and the origin as a whole gets no more
// through than its one allowance (a connection that comes again brings no fresh burst).
TEST_F(SessionService, AnAdmittedPageIsAnsweredWhileAForeignOriginFloodsAndReconnects) {
    const std::string flooding = folders->dir.path + "/reconnecting.flooding";
    std::filesystem::remove(flooding);
    const json version = {
        {"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}};
    constexpr int kAsks = 10;
    json steps = json::array({{{"send", authorize("palvane").dump()}},
                              {{"waitMessages", 1}, {"type", "R_KORVEL"}},
                              {{"waitFile", flooding}}});
    for (int n = 1; n <= kAsks; ++n) {
        steps.push_back({{"send", version.dump()}});
        steps.push_back({{"waitMessages", n + 1}, {"type", "R_KORVEL"}, {"within", 60000}});
        steps.push_back({{"sleep", 200}});
    }
    steps.push_back({{"close", 1000}});
    auto page = nodeClient(port, "page", "https://yes.example", steps);
    ASSERT_TRUE(kvlt::eventually([&] { return !lastNodeEvent(*page, "message").is_null(); }))
        << page->output();

    constexpr std::size_t kTextBytes = 256 * 1024;
    kvlt::Process flood(
        {"node", kvlt::dataPath("foreign_flood.js"), "wss://127.0.0.1:" + std::to_string(port),
         folders->credentials + "/wss_ca_certificate.pem", "https://foreign.example", "20",
         std::to_string(kTextBytes), "100", "500"},
        folders->dir.path + "/reconnecting.out",
        std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
    ASSERT_TRUE(kvlt::eventually([&] { return flood.outputContains("flooding"); }))
        << flood.output();
    const auto floodStart = std::chrono::steady_clock::now();
    std::ofstream(flooding) << "go";

    EXPECT_EQ(page->wait(120000), 0) << page->output();
    const json close = lastNodeEvent(*page, "close");
    EXPECT_EQ(close["code"], 1000) << page->output();
    EXPECT_EQ(close["types"].value("R_KORVEL", 0), kAsks + 1) << page->output();
    ASSERT_TRUE(kvlt::eventually([&] { return lastNodeEvent(flood, "counts").is_object(); }))
        << flood.output();
    const json counts = lastNodeEvent(flood, "counts");
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    flood.kill();
    // 4 MiB at once and 1 MiB a second of texts of 256 KiB for the origin, whatever its
    // connections do; every connection alone was allowed as much.
    EXPECT_GT(counts.value("opened", 0), 20) << counts;
    EXPECT_LE(counts.value("received", -1), 16 + static_cast<int>(4 * floodSeconds * 1.05) + 1)
        << counts << " in " << floodSeconds << " s";
}

}  // namespace

namespace {

class SessionServiceSmallQueues : public SessionService {
  protected:
    void configure(kvlt::RelayedInstance& relayed) override {
        relayed.serviceOptions.outgoingByteLimit = std::size_t(1) << 20;
    }
};

// A message that would take a connection's queue in the instance past its bound is not dropped
// unseen: the instance logs it and has the dispatcher close that connection, whose page learns it
// by the close; the other connections go on. (The receiver takes texts whole: to an application
// that joins chunks the message would go out in chunks as the connection drains.)
TEST_F(SessionServiceSmallQueues, AConnectionWhoseQueuePassesItsBoundIsClosed) {
    const std::string ready = folders->dir.path + "/receiver.ready";
    const json big = kvlt::broadcastRequest("E_BIG", std::size_t(1) << 20);
    auto receiver = nodeClient(
        port, "receiver", "https://yes.example",
        json::array(
            {{{"send", authorize("zelvio").dump()}}, {{"waitMessages", 1}}, {{"sleep", 120000}}}));
    // The viewer broadcasts (it is no broadcast target itself) once the receiver is authorized.
    auto other = nodeClient(
        port, "other", "https://yes.example",
        json::array(
            {{{"send", authorize("cdrview").dump()}},
             {{"waitMessages", 1}},
             {{"waitFile", ready}},
             {{"send", big.dump()}},
             {{"waitFile", folders->dir.path + "/big.sent"}},
             {{"send",
               json{{"id", "v"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}}
                   .dump()}},
             {{"waitMessages", 2}, {"type", "R_KORVEL"}, {"within", 60000}},
             {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return receiver->outputContains("\"event\":\"message\""); }))
        << receiver->output();
    std::ofstream(ready) << "go";
    EXPECT_EQ(receiver->wait(120000), 0) << receiver->output();
    const json closed = lastNodeEvent(*receiver, "close");
    EXPECT_EQ(closed["code"], 1008) << receiver->output();
    EXPECT_EQ(closed["reason"], "output queue full") << receiver->output();
    EXPECT_EQ(closed["types"].value("E_BIG", 0), 0);
    EXPECT_NE(capture.text().find("is full: 0 bytes queued, 'E_BIG' of "), std::string::npos);

    std::ofstream(folders->dir.path + "/big.sent") << "go";
    EXPECT_EQ(other->wait(120000), 0) << other->output();
    EXPECT_EQ(lastNodeEvent(*other, "close")["code"], 1000) << other->output();
    EXPECT_EQ(lastNodeEvent(*other, "close")["types"].value("R_KORVEL", 0), 2) << other->output();
}

}  // namespace
