#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/FakeSession.h"
#include "fakes/FakeWorker.h"
#include "support/LogCapture.h"

using kvl::ApplicationType;
using kvlt::FakeSession;
using kvlt::FakeWorker;
using kvlt::kQLark;
using kvlt::kWeb;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

TEST(ApplicationTypes, NamesAreClassifiedAndShortened) {
    const struct {
        std::string name;
        ApplicationType type;
        std::string shortened;
    } cases[] = {
        {"palvane", ApplicationType::PALVANE, "palvane"},
        {"app_palvane", ApplicationType::PALVANE, "palvane"},
        {"q-lark", ApplicationType::Q_LARK, "q-lark"},
        {"zelvio", ApplicationType::ZELVIO, "zelvio"},
        {"app_crm", ApplicationType::OTHER_APPLICATION, "crm"},
        {"app_q_lark_helper", ApplicationType::Q_LARK_OTHER_APPLICATION, "q_lark_helper"},
        {"int_outlook_sync", ApplicationType::INTEGRATION, "outlook_sync"},
        {"int_outlook", ApplicationType::INT_OUTLOOK, "int_outlook"},
        {"porva", ApplicationType::PORVA, "porva"},
        {"cdrview", ApplicationType::CDRVIEW, "cdrview"},
        {"native_palvane", ApplicationType::NATIVE_APP, "native_palvane"},
        {"native_q-lark", ApplicationType::NATIVE_APP, "native_q-lark"},
        {"int_native_q-lark", ApplicationType::NATIVE_APP, "native_q-lark"},
        {"somebody", ApplicationType::UNKNOWN, "somebody"},
        {"", ApplicationType::UNKNOWN, ""},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        EXPECT_EQ(kvl::applicationTypeOf(name), c.type) << c.name;
        EXPECT_EQ(name, c.shortened) << c.name;
    }
}

TEST(ApplicationTypes, LinksLeaveOutTheSchemesOwnPort) {
    EXPECT_EQ(kvl::makeAppLink("palvane", "pbx.example", 443, true), "https://pbx.example/palvane");
    EXPECT_EQ(kvl::makeAppLink("palvane", "pbx.example", 80, false), "http://pbx.example/palvane");
    EXPECT_EQ(kvl::makeAppLink("palvane", "pbx.example", 0, true), "https://pbx.example/palvane");
    EXPECT_EQ(kvl::makeAppLink("palvane", "pbx.example", 8443, true),
              "https://pbx.example:8443/palvane");
    EXPECT_EQ(kvl::makeAppLink("palvane", "pbx.example", 443, false),
              "http://pbx.example:443/palvane");
    EXPECT_EQ(kvl::makeAppLink("palvane", "", 443, true), "");
}

class Authorization : public ::testing::Test {
  protected:
    Authorization() { session.workers.add(worker); }

    json storedApps() {
        session.settings->flush();
        return json::parse(kvlt::readFile(session.settingsPath)).value("authorizedApps", json());
    }

    FakeSession session;
    std::shared_ptr<FakeWorker> worker = std::make_shared<FakeWorker>("observer");
};

TEST_F(Authorization, RefusalsNameTheirReason) {
    struct Case {
        std::string name;
        std::string origin;
        bool allowed;
        bool blocked;
        json auth;
        std::string reason;
        std::string usageError;
    };
    const Case cases[] = {
        {"awaiting the user", kWeb, false, false, FakeSession::palvane(), "notallowed", ""},
        {"blocked by the user", kWeb, false, true, FakeSession::palvane(), "blocked", ""},
        {"q-lark from a web host",
         kWeb,
         true,
         false,
         {{"app", "q-lark"}},
         "notallowedapp",
         "notAllowedApp"},
        {"unknown name",
         kWeb,
         true,
         false,
         {{"app", "somebody"}},
         "notallowedapp",
         "notAllowedApp"},
        {"int_outlook",
         "wss://outlook",
         true,
         false,
         {{"app", "int_outlook"}},
         "notallowedapp",
         "notAllowedApp"},
        {"no auth data", kWeb, true, false, json(), "notallowedapp", "notAllowedApp"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "wss:" + std::to_string(++n);
        auto record = session.connect(id, c.origin, c.allowed);
        if (c.blocked)
            record->setBlocked();
        EXPECT_EQ(session.authorize(id, c.auth),
                  (json{{"type", "authorize"}, {"status", "rejected"}, {"reason", c.reason}}))
            << c.name;
        EXPECT_EQ(session.usage.takeErrorTypes(),
                  c.usageError.empty() ? Strings{} : Strings{c.usageError})
            << c.name;
        EXPECT_FALSE(record->isAuthorized()) << c.name;
    }
    // A refused "authorize" still records what was declared.
    auto refused = session.connections.getConnection("wss:1");
    EXPECT_EQ(refused->getApplicationType(), ApplicationType::PALVANE);
    EXPECT_EQ(refused->getAppIdentity().name, "palvane");
    EXPECT_TRUE(worker->takeCalls().empty());
    EXPECT_TRUE(session.dispatcher->applications().getSettings().empty());
}

TEST_F(Authorization, AuthorizedApplicationIsAnnouncedAndRemembered) {
    session.connect("wss:1", kWeb);
    session.connect("wss:2", kWeb);
    session.connect("wss:3", "wss://native-app");
    ASSERT_EQ(session.authorize("wss:3", {{"app", "native_palvane"}})["status"], "authorized");
    session.taken("wss:2");
    worker->takeCalls();
    session.usage.take();

    json auth = FakeSession::palvane("PBX.Example", 8443, true, "201");
    auth["app"] = "Palvane";
    EXPECT_EQ(session.authorize("wss:1", auth, "a1"),
              (json{{"type", "authorize"}, {"status", "authorized"}}));

    const auto record = session.connections.getConnection("wss:1");
    EXPECT_TRUE(record->isAuthorized());
    EXPECT_TRUE(record->isMain());
    const kvl::AppIdentity identity = record->getAppIdentity();
    EXPECT_EQ(identity.name, "palvane");
    EXPECT_EQ(identity.host, "pbx.example");
    EXPECT_EQ(identity.version, "7.1");
    EXPECT_EQ(identity.authData, auth);
    EXPECT_EQ(worker->takeCalls(), Strings{"connected wss:1 palvane"});

    const auto usage = session.usage.take();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].eventId, 9);

    // The other connections hear of it, native applications and the sender do not.
    const auto events = session.taken("wss:2");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "E_KORVEL");
    EXPECT_EQ(events[0]["msgdata"]["type"], "connectionstatus");
    EXPECT_EQ(events[0]["msgdata"]["connected"]["palvane"], json::array({auth}));
    EXPECT_FALSE(events[0]["msgdata"].contains("disconnected"));
    EXPECT_TRUE(session.taken("wss:3").empty());

    const json stored = storedApps();
    ASSERT_TRUE(stored.contains("palvane"));
    EXPECT_EQ(stored["palvane"]["link"], "https://pbx.example:8443/palvane");
    EXPECT_EQ(stored["palvane"]["host"], "pbx.example");
    EXPECT_EQ(stored["palvane"]["port"], 8443);
    EXPECT_EQ(stored["palvane"]["secure"], true);
    EXPECT_EQ(stored["palvane"]["version"], "7.1");
    EXPECT_GT(stored["palvane"]["lastConnect"].get<std::int64_t>(), 1600000000);
}

TEST_F(Authorization, RefusedReauthorizationKeepsTheGrantedApplication) {
    // A browser extension may be an OTHER application, never Palvane.
    const auto record = session.connect("wss:1", kvlt::kExtension);
    ASSERT_EQ(session.authorize("wss:1", {{"app", "app_helper"}})["status"], "authorized");
    const struct {
        json auth;
        std::string reason;
    } refused[] = {
        {{{"app", "somebody"}}, "notallowedapp"},
        {{{"app", "zelvio"}}, "notallowedapp"},
        {FakeSession::palvane(), "notallowedapp"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(session.authorize("wss:1", c.auth)["reason"], c.reason) << c.auth.dump();
        EXPECT_TRUE(record->isAuthorized());
        EXPECT_EQ(record->getApplicationType(), ApplicationType::OTHER_APPLICATION);
        EXPECT_EQ(record->getAppIdentity().name, "helper");
    }
    // Still without the rights of Palvane, the type it last declared.
    session.route(FakeSession::command("wss:1", "execute", {{"app", "true"}}, "x"));
    EXPECT_EQ(session.taken("wss:1"), std::vector<json>{kvlt::errorReply("x", "access_denied")});

    // A granted one replaces it.
    ASSERT_EQ(session.authorize("wss:1", {{"app", "app_q_lark_helper"}})["status"], "authorized");
    EXPECT_EQ(record->getApplicationType(), ApplicationType::Q_LARK_OTHER_APPLICATION);
    EXPECT_EQ(record->getAppIdentity().name, "q_lark_helper");
    EXPECT_TRUE(record->isMain());
}

TEST_F(Authorization, IntegrationsAndQLark) {
    kvlt::CoutCapture log;
    session.connect("wss:1", "wss://outlook");
    EXPECT_EQ(session.authorize("wss:1", {{"app", "int_outlook_sync"}})["status"], "authorized");
    EXPECT_EQ(session.connections.getConnection("wss:1")->getAppIdentity().name, "outlook_sync");
    EXPECT_EQ(log.text().find("couldn't get"), std::string::npos);

    session.connect("wss:2", kQLark);
    EXPECT_EQ(session.authorize("wss:2", {{"app", "q-lark"}, {"version", "2"}})["status"],
              "authorized");
    EXPECT_NE(log.text().find("couldn't get 'pbx' field"), std::string::npos);
    EXPECT_EQ(storedApps()["q-lark"]["link"], kQLark);
}

TEST_F(Authorization, MainConnectionMovesAndRecordFollowsTheLastOne) {
    session.connect("wss:1", kWeb);
    session.connect("wss:2", kWeb);
    session.connect("wss:3", kWeb);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
    const auto first = session.connections.getConnection("wss:1");
    const auto second = session.connections.getConnection("wss:2");
    const auto application = session.dispatcher->applications().getApplication("palvane");
    ASSERT_NE(application, nullptr);
    const std::int64_t connectedAt = application->lastConnect;

    json newer = FakeSession::palvane();
    newer["version"] = "8.0";
    ASSERT_EQ(session.authorize("wss:2", newer)["status"], "authorized");
    EXPECT_FALSE(first->isMain());
    EXPECT_TRUE(second->isMain());
    EXPECT_EQ(application->version, "7.1");  // connected already: not refreshed
    EXPECT_EQ(application->lastConnect, connectedAt);

    // "ready" on the older connection changes nothing; on the main one it marks the record.
    session.route(FakeSession::command("wss:1", "ready"));
    EXPECT_FALSE(application->ready);
    session.route(FakeSession::command("wss:2", "ready"));
    EXPECT_TRUE(application->ready);
    EXPECT_TRUE(session.taken("wss:2").empty());
    session.taken("wss:3");
    worker->takeCalls();

    // Closing the newer main one makes the older main; the record stays connected.
    session.dispatcher->onDisconnected("wss:2");
    EXPECT_TRUE(first->isMain());
    EXPECT_TRUE(application->connected);
    EXPECT_TRUE(application->ready);
    EXPECT_EQ(worker->takeCalls(), Strings{"disconnected wss:2 ''"});
    EXPECT_TRUE(session.taken("wss:3").empty());

    session.dispatcher->onDisconnected("wss:1");
    EXPECT_FALSE(application->connected);
    EXPECT_FALSE(application->ready);
    EXPECT_EQ(worker->takeCalls(), Strings{"disconnected wss:1 'palvane'"});
    const auto events = session.taken("wss:3");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["msgdata"]["disconnected"]["palvane"],
              json::array({FakeSession::palvane()}));
    EXPECT_EQ(events[0]["msgdata"]["connected"], json::object());
}

TEST_F(Authorization, AuthorizedAppsSurviveARestart) {
    session.connect("wss:1", kWeb);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
    session.dispatcher->onDisconnected("wss:1");

    // A new service on the same settings file: a new process reading what the last one saved.
    session.restart();
    const auto application = session.dispatcher->applications().getApplication("palvane");
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(application->link, "https://pbx.example/palvane");
    EXPECT_EQ(application->version, "7.1");
    EXPECT_FALSE(application->connected);

    FakeSession other(session.settingsPath);
    const auto loaded = other.dispatcher->applications().getApplication("palvane");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->host, "pbx.example");
}

TEST_F(Authorization, MalformedStoredAppsLoadNothing) {
    kvlt::CoutCapture log;
    session.settings->set("authorizedApps", json{{"palvane", "x"}});
    session.dispatcher->loadAuthSettings();
    EXPECT_NE(log.text().find("parsing authorized apps data"), std::string::npos);
    EXPECT_EQ(session.dispatcher->applications().getApplication("palvane"), nullptr);

    session.settings->set("authorizedApps", json::array());
    session.dispatcher->loadAuthSettings();
    EXPECT_NE(log.text().find("no authorized apps stored"), std::string::npos);
}

TEST_F(Authorization, MissingConnectionRecordThrows) {
    EXPECT_THROW(
        session.dispatcher->authorize(rpc::Message(FakeSession::command("wss:77", "authorize"))),
        std::runtime_error);
    EXPECT_THROW(session.dispatcher->ready(rpc::Message(FakeSession::command("wss:77", "ready"))),
                 std::runtime_error);
}

}  // namespace
