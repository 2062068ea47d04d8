#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/FakeSession.h"
#include "fakes/FakeWorker.h"
#include "support/LogCapture.h"
#include "workers/user/UserActivityWorker.h"

using kvlt::errorReply;
using kvlt::FakeSession;
using kvlt::FakeWorker;
using kvlt::kExtension;
using kvlt::kPorva;
using kvlt::kQLark;
using kvlt::kWeb;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

json message(const std::string& type, const std::string& source, json msgdata = json::object(),
             const std::string& id = "m-1") {
    return {{"message", type}, {"id", id}, {"source", source}, {"msgdata", std::move(msgdata)}};
}

class ParserRouting : public ::testing::Test {
  protected:
    ParserRouting() {
        session.workers.add(headset);
        session.workers.add(korvel);
        session.workers.add(sharing);
    }

    // What the workers were offered, in order, and the replies they queued dropped.
    Strings workerCalls() {
        Strings all;
        for (const auto& worker : {headset, korvel, sharing})
            for (const std::string& call : worker->takeCalls())
                all.push_back(worker->name() + ": " + call);
        rpc::Message dropped;
        while (session.workers.takeMessage(dropped)) {
        }
        return all;
    }

    FakeSession session;
    std::shared_ptr<FakeWorker> headset =
        std::make_shared<FakeWorker>("headset", std::set<std::string>{"M_HEADSET"});
    std::shared_ptr<FakeWorker> korvel =
        std::make_shared<FakeWorker>("korvel", std::set<std::string>{"M_KORVEL"});
    std::shared_ptr<FakeWorker> sharing =
        std::make_shared<FakeWorker>("sharing", std::set<std::string>{"M_SCREEN_SHARING"});
};

TEST_F(ParserRouting, MalformedAndUnknownSendersGetNoReply) {
    session.connect("wss:1", kWeb);
    kvlt::CoutCapture log;

    // No readable type: dropped, one usage event, no reply.
    session.route({{"id", "x"}, {"source", "wss:1"}});
    session.route({{"message", 5}, {"source", "wss:1"}});
    EXPECT_TRUE(session.taken("wss:1").empty());
    EXPECT_EQ(session.usage.takeErrorTypes(), (Strings{"noMessageType", "noMessageType"}));

    // A pipe message that is no pipe type.
    session.route(message("M_KORVEL", "pipe:7", {{"command", "getversion"}}));
    EXPECT_NE(log.text().find("Unknown PIPE message type: 'M_KORVEL'"), std::string::npos);
    EXPECT_EQ(session.usage.takeErrorTypes(), Strings{"wrongPipeMessageType"});

    // An unknown connection: dropped without a reply or a usage event.
    session.route(message("M_KORVEL", "wss:99", {{"command", "getversion"}}));
    EXPECT_NE(log.text().find("couldn't find connection info for this source, connId: wss:99"),
              std::string::npos);
    EXPECT_TRUE(session.usage.take().empty());
    EXPECT_TRUE(workerCalls().empty());
}

TEST_F(ParserRouting, PipeCommandLineNeedsNoConnectionRecord) {
    session.connect("wss:1", kWeb);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
    workerCalls();  // the fake M_KORVEL worker also took the authorization

    session.route(
        {{"message", "M_CMDARGS"}, {"source", "pipe:7"}, {"msgdata", {{"args", {"tel:123"}}}}});
    session.deliver();
    const auto events = session.taken("wss:1");
    ASSERT_EQ(events.size(), 1u) << json(events).dump();
    EXPECT_EQ(events[0]["message"], "E_KORVEL");
    EXPECT_EQ(events[0]["msgdata"],
              (json{{"type", "hotkey"}, {"action", "call"}, {"number", "123"}}));
}

TEST_F(ParserRouting, QueryCommandsNeedNoAuthorizationStateChangesDo) {
    session.connect("wss:1", kWeb, false);  // the user has not answered yet

    session.route(FakeSession::command("wss:1", "AUTHORIZE", {{"msgdata", {{"app", "zelvio"}}}}));
    auto replies = session.taken("wss:1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["msgdata"],
              (json{{"type", "authorize"}, {"status", "rejected"}, {"reason", "notallowed"}}));

    const struct {
        std::string command;
    } refused[] = {{"execute"}, {"nosuchcommand"}, {"sendbroadcast"}};
    for (const auto& c : refused) {
        session.route(
            FakeSession::command("wss:1", c.command, {{"app", "true"}}, "r-" + c.command));
        EXPECT_EQ(session.taken("wss:1"),
                  std::vector<json>{errorReply("r-" + c.command, "access_denied")})
            << c.command;
        EXPECT_EQ(session.usage.takeErrorTypes(), Strings{"commandIsNotAllowed"}) << c.command;
    }

    // Authorized Palvane may run its state-changing commands, but not unknown ones.
    session.connect("wss:2", kWeb);
    ASSERT_EQ(session.authorize("wss:2", FakeSession::palvane())["status"], "authorized");
    session.usage.take();
    session.route(FakeSession::command("wss:2", "nosuchcommand", {}, "r2"));
    EXPECT_EQ(session.taken("wss:2"), std::vector<json>{errorReply("r2", "access_denied")});
    EXPECT_EQ(session.usage.takeErrorTypes(), Strings{"commandIsNotAllowed"});
    session.route(FakeSession::command(
        "wss:2", "setconfig", {{"msgdata", {{"activityDetection", {{"interval", 7}}}}}}, "r3"));
    EXPECT_TRUE(session.taken("wss:2").empty());
    EXPECT_EQ(session.settings->get("activityDetection", nullptr)["interval"], 7);

    // A missing command.
    session.route(message("M_KORVEL", "wss:2", {{"cmd", "getversion"}}, "r4"));
    EXPECT_EQ(session.taken("wss:2"), std::vector<json>{errorReply("r4", "missing_command_field")});
}

TEST_F(ParserRouting, PalvaneMaySwitchActivityDetectionBeforeApproval) {
    session.connect("wss:1", kWeb, false);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["reason"], "notallowed");
    session.route(FakeSession::command(
        "wss:1", "setconfig",
        {{"msgdata", {{"activityDetection", {{"enable", true}, {"interval", 5}}}}}}));
    EXPECT_TRUE(session.taken("wss:1").empty());
    EXPECT_EQ(session.settings->get("activityDetection", nullptr)["interval"], 5);

    session.route(FakeSession::command(
        "wss:1", "setconfig",
        {{"msgdata", {{"activityDetection", {{"enable", false}}}, {"log_level", 0}}}}, "two"));
    EXPECT_EQ(session.taken("wss:1"), std::vector<json>{errorReply("two", "access_denied")});
    EXPECT_EQ(session.settings->get("activityDetection", nullptr)["interval"], 5);

    // Not from an origin the user blocked.
    auto blocked = session.connect("wss:2", kWeb, false);
    blocked->setBlocked();
    ASSERT_EQ(session.authorize("wss:2", FakeSession::palvane())["reason"], "blocked");
    session.route(FakeSession::command(
        "wss:2", "setconfig", {{"msgdata", {{"activityDetection", {{"interval", 9}}}}}}, "b"));
    EXPECT_EQ(session.taken("wss:2"), std::vector<json>{errorReply("b", "access_denied")});
    EXPECT_EQ(session.settings->get("activityDetection", nullptr)["interval"], 5);
}

// Before it has authorized, Palvane may set its hotkeys and switch activity detection from an
// origin the user allowed or one of the maker's; a page of any other origin that declares itself
// Palvane is refused as for any other state-changing command.
TEST_F(ParserRouting, OnlyAllowedAndMakerOriginsUsePalvanesExceptionBeforeAuthorization) {
    struct Case {
        std::string name;
        std::string origin;
        bool allowed;
        bool runs;
    };
    const Case cases[] = {
        {"the maker's web origin, awaiting the user", kWeb, false, true},
        {"an origin the user allowed", "https://crm.example", true, true},
        {"a foreign origin", "https://evil.example", false, false},
        {"a foreign origin's subdomain look-alike", "https://web.tavrin.example.evil.example",
         false, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "wss:" + std::to_string(++n);
        auto record = session.connect(id, c.origin, c.allowed);
        // The attacker's road: an "authorize" as Palvane, refused while the origin is not allowed.
        if (c.allowed)
            record->setApplication(kvl::ApplicationType::PALVANE, json{{"name", "palvane"}});
        else
            ASSERT_EQ(session.authorize(id, FakeSession::palvane())["reason"], "notallowed")
                << c.name;
        ASSERT_FALSE(record->isAuthorized()) << c.name;
        ASSERT_EQ(record->getApplicationType(), kvl::ApplicationType::PALVANE) << c.name;
        session.usage.take();

        // A hotkey list that is not an object: the handler, when it runs, refuses it itself.
        session.route(FakeSession::command(id, "sethotkey", {{"hotkeys", "ctrl+c"}}, "h"));
        EXPECT_EQ(session.taken(id), std::vector<json>{errorReply(
                                         "h", c.runs ? "invalid_hotkeys_field" : "access_denied")})
            << c.name;
        const int interval = 10 + n;
        session.route(FakeSession::command(
            id, "setconfig",
            {{"msgdata", {{"activityDetection", {{"enable", true}, {"interval", interval}}}}}},
            "s"));
        const json stored = session.settings->get("activityDetection", json::object());
        if (c.runs) {
            EXPECT_TRUE(session.taken(id).empty()) << c.name;
            EXPECT_EQ(stored.value("interval", 0), interval) << c.name;
        } else {
            EXPECT_EQ(session.taken(id), std::vector<json>{errorReply("s", "access_denied")})
                << c.name;
            EXPECT_NE(stored.value("interval", 0), interval) << c.name;
        }
        const Strings refused = {"commandIsNotAllowed", "commandIsNotAllowed"};
        EXPECT_EQ(session.usage.takeErrorTypes(), c.runs ? Strings{} : refused) << c.name;
    }
}

// An empty command is no command the parser knows, and it refuses it as it refuses any unknown
// state-changing command; the user-activity worker, to which the parser still offers an
// authorized Palvane's "M_KORVEL", answers a missing or empty command itself.
TEST(ParserRoutingActivityWorker, MissingAndEmptyCommandsAreAnsweredByParserAndWorker) {
    FakeSession session;
    session.workers.add(std::make_shared<kvl::UserActivityWorker>(session.settings.get(),
                                                                  [] { return std::uint32_t{0}; }));
    session.connect("wss:1", kWeb);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
    session.deliver();
    session.taken("wss:1");
    session.usage.take();

    struct Case {
        std::string name;
        json msgdata;
        std::string parserReason;
    };
    const Case cases[] = {
        {"empty", {{"command", ""}}, "access_denied"},
        {"missing", {{"cmd", "ready"}}, "missing_command_field"},
    };
    for (const Case& c : cases) {
        session.route(message("M_KORVEL", "wss:1", c.msgdata, c.name));
        session.deliver();
        EXPECT_EQ(session.taken("wss:1"),
                  (std::vector<json>{errorReply(c.name, c.parserReason),
                                     errorReply(c.name, "missing_command_field")}))
            << c.name;
    }
}

TEST_F(ParserRouting, CommandsWithoutDispatcherHandlerGoToTheWorkers) {
    session.connect("wss:1", kWeb);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
    workerCalls();

    session.route(FakeSession::command("wss:1", "httpresponse", {}, "h1"));
    EXPECT_EQ(workerCalls(), Strings{"korvel: message M_KORVEL from wss:1"});
    EXPECT_TRUE(session.taken("wss:1").empty());

    korvel->handles = false;
    session.route(FakeSession::command("wss:1", "httpresponse", {}, "h2"));
    EXPECT_EQ(session.taken("wss:1"), std::vector<json>{errorReply("h2", "unprocessed")});
    EXPECT_EQ(session.usage.takeErrorTypes(), Strings{"unprocessedMessage"});

    // A dispatcher command that an allowed application also offers to the workers.
    korvel->handles = true;
    session.route(FakeSession::command("wss:1", "getconnectioncount", {}, "c"));
    workerCalls();
    const auto replies = session.taken("wss:1");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["msgdata"]["type"], "connectioncount");
}

TEST_F(ParserRouting, UnauthorizedConnectionsReachOnlyTheirExceptions) {
    struct Case {
        std::string name;
        std::string origin;
        bool allowed;
        bool blocked;
        std::string declared;  // the app of a refused "authorize", or none
        std::string type;
        bool reachesWorker;
        std::string reason;  // of the error reply, empty for none
    };
    const Case cases[] = {
        {"blocked, not declared", kWeb, false, true, "", "M_HEADSET", false, "origin_blocked"},
        {"awaiting answer", kWeb, false, false, "", "M_HEADSET", false, "unprocessed"},
        {"awaiting, declared palvane", kWeb, false, false, "palvane", "M_HEADSET", true, ""},
        {"awaiting, declared zelvio", kWeb, false, false, "zelvio", "M_HEADSET", true, ""},
        {"allowed, declared palvane", kWeb, true, false, "", "M_HEADSET", false, "unprocessed"},
        {"blocked, declared palvane", kWeb, false, true, "palvane", "M_HEADSET", false,
         "origin_blocked"},
        {"awaiting, declared cdrview", kWeb, false, false, "cdrview", "M_HEADSET", false,
         "unprocessed"},
        {"porva sharing", kPorva, false, false, "", "M_SCREEN_SHARING", true, ""},
        {"blocked porva sharing", kPorva, false, true, "", "M_SCREEN_SHARING", false,
         "origin_blocked"},
        {"porva headset", kPorva, false, false, "", "M_HEADSET", false, "unprocessed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "wss:" + std::to_string(++n);
        auto record = session.connect(id, c.origin, c.allowed);
        if (c.blocked)
            record->setBlocked();
        if (!c.declared.empty()) {
            record->setApplication(c.declared == "palvane"  ? kvl::ApplicationType::PALVANE
                                   : c.declared == "zelvio" ? kvl::ApplicationType::ZELVIO
                                                            : kvl::ApplicationType::CDRVIEW,
                                   json{{"name", c.declared}});
        }
        session.route(message(c.type, id));
        const Strings calls = workerCalls();
        EXPECT_EQ(!calls.empty(), c.reachesWorker) << c.name;
        const auto replies = session.taken(id);
        if (c.reason.empty())
            EXPECT_TRUE(replies.empty()) << c.name;
        else
            EXPECT_EQ(replies, std::vector<json>{errorReply("m-1", c.reason)}) << c.name;
        const Strings usage = session.usage.takeErrorTypes();
        EXPECT_EQ(usage, c.reason == "unprocessed" ? Strings{"unprocessedMessage"} : Strings{})
            << c.name;
    }
}

TEST_F(ParserRouting, AuthorizedConnectionsByRole) {
    session.connect("wss:1", kWeb);
    ASSERT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
    session.connect("wss:2", kQLark);
    ASSERT_EQ(session.authorize("wss:2", {{"app", "q-lark"}})["status"], "authorized");
    session.connect("wss:3", "wss://outlook");
    ASSERT_EQ(session.authorize("wss:3", {{"app", "int_outlook_addin"}})["status"], "authorized");
    session.connect("wss:4", kWeb);
    ASSERT_EQ(session.authorize("wss:4", {{"app", "app_crm"}})["status"], "authorized");
    session.connect("wss:5", kExtension);
    ASSERT_EQ(session.authorize("wss:5", {{"app", "app_q_lark_helper"}})["status"], "authorized");
    for (const char* id : {"wss:1", "wss:2", "wss:3", "wss:4", "wss:5"})
        session.taken(id);
    session.usage.take();
    workerCalls();

    // Palvane relays to an application by name, unchanged and without a reply.
    session.route(message("M_APP_OUTLOOK_ADDIN", "wss:1", {{"x", 1}}, "relay"));
    auto relayed = session.taken("wss:3");
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0]["message"], "M_APP_OUTLOOK_ADDIN");
    EXPECT_EQ(relayed[0]["msgdata"], (json{{"x", 1}}));
    EXPECT_TRUE(session.taken("wss:1").empty());
    session.route(message("M_APP_NOBODY", "wss:1"));
    EXPECT_TRUE(session.taken("wss:1").empty());

    // Relays reach authorized connections only: not one that merely declared the name in a
    // refused "authorize", nor (for an empty name) the connections that never declared any.
    auto claimed = session.connect("wss:6", kWeb, false);
    ASSERT_EQ(session.authorize("wss:6", {{"app", "int_outlook_addin"}})["reason"], "notallowed");
    ASSERT_EQ(claimed->getAppIdentity().name, "outlook_addin");
    session.connect("wss:7", kWeb, false);
    session.route(message("M_APP_OUTLOOK_ADDIN", "wss:1", {{"x", 2}}, "relay2"));
    session.route(message("M_APP_", "wss:1", {}, "nameless"));
    EXPECT_EQ(kvlt::idsOf(session.taken("wss:3")), Strings{"relay2"});
    EXPECT_TRUE(session.taken("wss:6").empty());
    EXPECT_TRUE(session.taken("wss:7").empty());
    EXPECT_TRUE(session.taken("wss:1").empty());

    // An OTHER application may not relay.
    session.route(message("M_APP_OUTLOOK_ADDIN", "wss:4", {}, "o"));
    EXPECT_EQ(session.taken("wss:4"), std::vector<json>{errorReply("o", "access_denied")});
    EXPECT_EQ(session.usage.takeErrorTypes(), Strings{"workersNotAllowed"});
    EXPECT_TRUE(session.taken("wss:3").empty());

    // Answers of OTHER applications go to their main application only.
    session.route(message("R_CRM", "wss:4", {}, "r4"));
    session.route(message("E_HELPER", "wss:5", {}, "r5"));
    auto toPalvane = session.taken("wss:1");
    auto toQLark = session.taken("wss:2");
    ASSERT_EQ(toPalvane.size(), 1u);
    EXPECT_EQ(toPalvane[0]["id"], "r4");
    ASSERT_EQ(toQLark.size(), 1u);
    EXPECT_EQ(toQLark[0]["id"], "r5");
    EXPECT_TRUE(session.taken("wss:4").empty());
    EXPECT_TRUE(session.taken("wss:5").empty());

    // RTP proxy requests are not supported; types outside the application's list are refused.
    session.route(message("M_RTP_PROXY", "wss:1", {}, "rtp"));
    EXPECT_EQ(session.taken("wss:1"), std::vector<json>{errorReply("rtp", "unsuppoted")});
    session.route(message("M_CDR_VIEW", "wss:1", {}, "cdr"));
    EXPECT_EQ(session.taken("wss:1"), std::vector<json>{errorReply("cdr", "access_denied")});
    EXPECT_EQ(session.usage.takeErrorTypes(), Strings{"workersNotAllowed"});

    // Allowed types reach the workers.
    session.route(message("M_HEADSET", "wss:2", {}, "hs"));
    EXPECT_EQ(workerCalls(), Strings{"headset: message M_HEADSET from wss:2"});
    EXPECT_TRUE(session.taken("wss:2").empty());
}

TEST_F(ParserRouting, DispatcherAndWatchdogMessages) {
    session.connect("wss:1", kWeb);
    session.connect("wss:2", kWeb);
    session.connect("wss:9", "wss://watchdog");

    session.route({{"message", "M_DISPATCHER"},
                   {"source", "wss:1"},
                   {"origin", "wss://dispatcher"},
                   {"msgdata", {{"command", "other"}}}});
    EXPECT_NE(session.connections.getConnection("wss:1"), nullptr);
    // The dispatcher holds and lets go a connection's queue; a web text cannot.
    const auto notice = [&](const char* command, const char* origin) {
        session.route({{"message", "M_DISPATCHER"},
                       {"source", "wss:1"},
                       {"origin", origin},
                       {"msgdata", {{"command", command}}}});
        return session.connections.getConnection("wss:1")->isHeld();
    };
    EXPECT_FALSE(notice("full", "https://app.example"));
    EXPECT_TRUE(notice("Full", "wss://dispatcher"));
    EXPECT_TRUE(notice("drained", "https://app.example"));
    EXPECT_FALSE(notice("drained", "wss://dispatcher"));
    session.route({{"message", "M_DISPATCHER"},
                   {"source", "wss:1"},
                   {"origin", "wss://dispatcher"},
                   {"msgdata", {{"command", "Disconnected"}}}});
    EXPECT_EQ(session.connections.getConnection("wss:1"), nullptr);
    session.route({{"message", "M_DISPATCHER"},
                   {"source", "wss:2"},
                   {"origin", "dispatcher"},
                   {"msgdata", {{"command", "disconnected"}}}});
    EXPECT_EQ(session.connections.getConnection("wss:2"), nullptr);

    session.route(message("M_WATCHDOG", "wss:9", {}, "w"));
    const json ok = {{"id", "w"}, {"message", "R_KORVEL"}, {"msgdata", {{"status", "ok"}}}};
    EXPECT_EQ(session.taken("wss:9"), std::vector<json>{ok});
}

TEST_F(ParserRouting, UsageErrorEventsCarryNoPayload) {
    session.connect("wss:1", kWeb, false);
    session.route(
        FakeSession::command("wss:1", "execute", {{"app", "secret-command --token=abc"}}, "e1"));
    const auto records = session.usage.take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].errorType, "commandIsNotAllowed");
    EXPECT_EQ(
        records[0].data["message"],
        (json{{"id", "e1"}, {"message", "M_KORVEL"}, {"source", "wss:1"}, {"command", "execute"}}));
    EXPECT_EQ(records[0].data.dump().find("secret"), std::string::npos);
    EXPECT_EQ(records[0].data["allowed"], false);
    EXPECT_EQ(records[0].data["blocked"], false);
    EXPECT_EQ(records[0].data["originType"], 1);
}

TEST(ParserPrefixes, StartsWithAnyComparesTheSetsLength) {
    const kvl::Parser::PrefixSet relay = {"M_APP_", "R_APP_", "E_APP_"};
    EXPECT_TRUE(kvl::Parser::startsWithAny("M_APP_OUTLOOK", relay));
    EXPECT_FALSE(kvl::Parser::startsWithAny("M_APP", relay));
    EXPECT_FALSE(kvl::Parser::startsWithAny("M_APPS_X", relay));
    EXPECT_TRUE(kvl::Parser::startsWithAny("R_", {"R_", "E_"}));
    EXPECT_FALSE(kvl::Parser::startsWithAny("", {"R_", "E_"}));
}

}  // namespace
