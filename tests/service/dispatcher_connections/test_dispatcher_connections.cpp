#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "service/dispatcher/DispatcherConnections.h"

using dis::BACKEND;
using dis::DispatcherConnections;
using dis::NOT_FOUND;
using dis::OriginKind;
using dis::WATCHDOG;
using dis::WEB;
using json = nlohmann::json;

namespace {

// A table with an open backend "wss:1" in session 2 and open web connections "wss:2" (session 2)
// and "wss:3" (session 3).
struct Table : ::testing::Test {
    DispatcherConnections table;

    void addOpen(const std::string& id, const std::string& origin, int64_t session) {
        table.add(id, origin, session);
        table.setOpened(id);
    }
    void SetUp() override {
        addOpen("wss:1", "wss://korvel", 2);
        addOpen("wss:2", "https://app.example", 2);
        addOpen("wss:3", "https://app.example", 3);
    }
};

json parsed(const std::string& text) {
    return json::parse(text);
}

}  // namespace

TEST(OriginKindTest, OnlyExactTrustedOriginsAreSpecial) {
    struct Case {
        const char* origin;
        OriginKind kind;
    } cases[] = {
        {"wss://watchdog", WATCHDOG},
        {"wss://korvel", BACKEND},
        {"WSS://WATCHDOG", WEB},
        {"wss://korvel/", WEB},
        {"", WEB},
        {"wss://outlook", WEB},
        {"https://korvel.example", WEB},
        {" wss://korvel", WEB},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dis::originKind(c.origin), c.kind) << c.origin;
    }
}

TEST_F(Table, FlagOperationsReportTheKindFound) {
    table.add("wss:9", "wss://watchdog", 0);
    EXPECT_EQ(table.setOpened("wss:9"), WATCHDOG);
    EXPECT_EQ(table.setClosed("wss:1"), BACKEND);
    EXPECT_EQ(table.setClosed("wss:2"), WEB);
    EXPECT_EQ(table.setOpened("wss:77"), NOT_FOUND);
    EXPECT_EQ(table.pushIncoming("wss:77", "{}"), NOT_FOUND);
    EXPECT_EQ(table.size(), 4u);  // flags never remove
}

TEST_F(Table, WebTextsGetTheirSourceAndRecordedOriginAndReachTheirBackend) {
    EXPECT_EQ(
        table.pushIncoming("wss:2", R"({"message":"m_korvel","source":"wss:1","origin":"x"})"),
        WEB);
    EXPECT_EQ(table.pushIncoming("wss:2", "not json"), WEB);   // dropped, connection stays
    table.pushIncoming("wss:3", R"({"message":"M_KORVEL"})");  // session 3 has no backend
    auto out = table.routeMessages();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out["wss:1"].size(), 1u);
    json text = parsed(out["wss:1"][0]);
    EXPECT_EQ(text["source"], "wss:2");
    EXPECT_EQ(text["origin"], "https://app.example");
    EXPECT_EQ(text["message"], "M_KORVEL");

    // Session 3's text waits for its backend, which is validated later and opens.
    table.add("wss:4", "wss://korvel", 3);
    EXPECT_TRUE(table.routeMessages().empty());
    table.setOpened("wss:4");
    out = table.routeMessages();
    ASSERT_EQ(out["wss:4"].size(), 1u);
    EXPECT_EQ(parsed(out["wss:4"][0])["source"], "wss:3");
}

TEST_F(Table, TextsBeforeOpenAreRelayedInOrderOnceOpen) {
    table.add("wss:5", "https://b.example", 2);
    table.pushIncoming("wss:5", R"({"n":1})");
    table.pushIncoming("wss:5", R"({"n":2})");
    EXPECT_TRUE(table.routeMessages().empty());
    table.setOpened("wss:5");
    auto out = table.routeMessages();
    ASSERT_EQ(out["wss:1"].size(), 2u);
    EXPECT_EQ(parsed(out["wss:1"][0])["n"], 1);
    EXPECT_EQ(parsed(out["wss:1"][1])["n"], 2);
}

TEST_F(Table, BackendRepliesGoByTheirSourceWithinTheSessionOnly) {
    addOpen("wss:6", "https://other.example", 2);
    table.pushIncoming("wss:1", R"({"message":"r_korvel","source":"wss:2","target":"t"})");
    table.pushIncoming("wss:1", R"({"message":"R_KORVEL","source":"wss:6"})");
    table.pushIncoming("wss:1", R"({"message":"R_KORVEL","source":"wss:3"})");  // session 3
    table.pushIncoming("wss:1", "{broken");
    auto out = table.routeMessages();
    ASSERT_EQ(out.size(), 2u);
    json reply = parsed(out["wss:2"].at(0));
    EXPECT_FALSE(reply.contains("source"));
    EXPECT_EQ(reply["message"], "R_KORVEL");
    EXPECT_EQ(reply["target"], "t");
    EXPECT_EQ(out["wss:6"].size(), 1u);
    // wss:3 exists, so no placeholder: nothing is announced.
    EXPECT_TRUE(table.takeClosedWebConnections().empty());
    DispatcherConnections::Connection record;
    OriginKind kind;
    ASSERT_TRUE(table.find("wss:3", record, kind));
    EXPECT_FALSE(record.closed);
}

// What the backend reads of a web text is the object the text held, with the connection's id and
// recorded origin as "source" and "origin", whatever the text's shape.
// Whatever members of its own a text has, the dispatcher's "origin" and "source" come last, where
// the instance reads them without parsing the text.
TEST_F(Table, WebTextsReachTheBackendAsTheObjectTheyHeldWithSourceAndOrigin) {
    const json added = {{"origin", "https://app.example"}, {"source", "wss:2"}};
    struct Case {
        std::string text;
        json expected;
    } cases[] = {
        {R"({"message":"m_korvel","n":1})", {{"message", "M_KORVEL"}, {"n", 1}}},
        {" {\"n\":2} \n", {{"n", 2}}},
        {std::string("{\"n\":3}\0{\"source\":\"wss:9\"}", 26), {{"n", 3}}},
        {"{}", json::object()},
        {R"({"n":5,"source":"wss:9","origin":"https://forged.example"})", {{"n", 5}}},
        {R"({"type":"t","source":"wss:9","zz":{"source":"wss:8"}})",
         {{"type", "t"}, {"zz", {{"source", "wss:8"}}}}},
        {R"({"s":"x\",\"source\":\"wss:7\"}","t":"OUTLOOK_SYNC"})",
         {{"s", R"(x","source":"wss:7"})"}, {"t", "OUTLOOK_SYNC"}}},
    };
    for (const Case& c : cases) {
        table.pushIncoming("wss:2", c.text);
        auto out = table.routeMessages();
        ASSERT_EQ(out["wss:1"].size(), 1u) << c.text;
        json expected = c.expected;
        expected.update(added);
        EXPECT_EQ(rpc::Message(out["wss:1"][0]).value(), rpc::Message(expected).value()) << c.text;
        std::string origin;
        std::string source;
        EXPECT_TRUE(dis::readRelayedMembers(out["wss:1"][0], origin, source)) << out["wss:1"][0];
        EXPECT_EQ(origin, "https://app.example") << c.text;
        EXPECT_EQ(source, "wss:2") << c.text;
    }
}

// A reply as the instance writes it (its outgoing form, then "source") goes on as it was written
// without "source"; any other shape is read whole.
TEST_F(Table, BackendRepliesLoseTheirSourceAndKeepTheRestAsWritten) {
    struct Case {
        const char* text;
        const char* relayed;  // to wss:2; null: nothing reaches it
    } cases[] = {
        {R"({"id":"1","message":"R_KORVEL","msgdata":{"a":"b"},"source":"wss:2"})",
         R"({"id":"1","message":"R_KORVEL","msgdata":{"a":"b"}})"},
        {R"({"source":"wss:2"})", "{}"},
        {R"({"id":"3","msgdata":{"origin":"wss://korvel"},"source":"wss:2"})",
         R"({"id":"3","msgdata":{"origin":"wss://korvel"}})"},
        {R"({"id":"4","msgdata":{"x":1},"source":"wss:2" })", R"({"id":"4","msgdata":{"x":1}})"},
        {R"({"id":"5","msgdata":{"source":"wss:2"}})", nullptr},
    };
    for (const Case& c : cases) {
        table.pushIncoming("wss:1", c.text);
        auto out = table.routeMessages();
        if (c.relayed == nullptr) {
            EXPECT_TRUE(out.empty()) << c.text;
        } else {
            ASSERT_EQ(out["wss:2"].size(), 1u) << c.text;
            EXPECT_EQ(out["wss:2"][0], c.relayed) << c.text;
        }
        table.takeClosedWebConnections();
    }
}

TEST_F(Table, ReplyToAnUnknownIdLeavesAPlaceholderThatIsAnnounced) {
    struct Case {
        const char* text;
        const char* announced;
    } cases[] = {{R"({"message":"R_KORVEL"})", ""},
                 {R"({"message":"R_KORVEL","source":7})", ""},
                 {R"({"message":"R_KORVEL","source":"wss:404"})", "wss:404"}};
    for (const Case& c : cases) {
        table.pushIncoming("wss:1", c.text);
        EXPECT_TRUE(table.routeMessages().empty()) << c.text;
        auto closed = table.takeClosedWebConnections();
        ASSERT_EQ(closed["wss:1"], std::vector<std::string>{c.announced}) << c.text;
        EXPECT_TRUE(table.takeClosedWebConnections().empty());
    }
}

TEST_F(Table, ClosedWebConnectionsAreAnnouncedToTheOpenBackendsOfTheirSession) {
    table.setClosed("wss:2");
    table.setClosed("wss:3");  // no backend: removed silently
    auto closed = table.takeClosedWebConnections();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed["wss:1"], std::vector<std::string>{"wss:2"});
    OriginKind kind;
    DispatcherConnections::Connection record;
    EXPECT_FALSE(table.find("wss:2", record, kind));
    EXPECT_FALSE(table.find("wss:3", record, kind));
}

TEST_F(Table, ANewerBackendSupersedesAndOrphansTheSessionsWebConnections) {
    table.add("wss:7", "wss://korvel", 2);
    DispatcherConnections::Connection record;
    OriginKind kind;
    ASSERT_TRUE(table.find("wss:1", record, kind));
    EXPECT_TRUE(record.closed);
    // The closed backend no longer routes.
    table.pushIncoming("wss:2", R"({"x":1})");
    EXPECT_TRUE(table.routeMessages().empty());
    EXPECT_EQ(table.takeOrphanedWebConnections(), std::vector<std::string>{"wss:2"});
    EXPECT_FALSE(table.find("wss:1", record, kind));
    EXPECT_TRUE(table.takeOrphanedWebConnections().empty());
}

// The superseded backend's connection is still open at the transport: it is handed out once to be
// closed. A backend that had closed itself is not, nor is one of another session.
TEST_F(Table, SupersededBackendsThatAreStillOpenAreHandedOutToBeClosed) {
    addOpen("wss:5", "wss://korvel", 3);
    table.add("wss:6", "wss://korvel", 4);
    table.setClosed("wss:6");
    table.add("wss:7", "wss://korvel", 2);
    table.add("wss:8", "wss://korvel", 4);
    EXPECT_EQ(table.takeDisplacedBackends(), std::vector<std::string>{"wss:1"});
    EXPECT_TRUE(table.takeDisplacedBackends().empty());
    table.add("wss:9", "wss://korvel", 2);
    EXPECT_EQ(table.takeDisplacedBackends(), std::vector<std::string>{"wss:7"});
}

// The web connections that are not closed, counted as a whole and within one session: all of the
// session's, those of an origin and those of a peer process (uid and pid together: the same pid of
// another user is another process, and an unknown one is none). Another session's connections of
// the same origin count only in the whole.
TEST_F(Table, WebConnectionsAreCountedPerSessionByOriginAndByPeerProcess) {
    table.add("wss:4", "https://a.example", 2, false, {1000, 40});
    table.add("wss:5", "https://b.example", 2, false, {1000, 40});
    table.add("wss:6", "https://a.example", 2, false, {1001, 40});
    table.add("wss:7", "https://c.example", 2, false, {1000, 40});
    table.setClosed("wss:7");
    table.add("wss:8", "https://a.example", 3, false, {1001, 41});
    struct Case {
        std::int64_t session;
        const char* origin;
        dis::PeerProcess peer;
        std::size_t ofSession, ofOrigin, ofProcess;
    } cases[] = {{2, "https://a.example", {1000, 40}, 4, 2, 2},
                 {3, "https://a.example", {1001, 41}, 2, 1, 1},
                 {2, "https://app.example", {1001, 40}, 4, 1, 1},
                 {3, "https://app.example", {}, 2, 1, 0},
                 {4, "https://a.example", {1000, 40}, 0, 0, 0}};
    for (const Case& c : cases) {
        const DispatcherConnections::WebCount count =
            table.countWebConnections(c.session, c.origin, c.peer);
        EXPECT_EQ(count.all, 6u) << c.session << " " << c.origin;
        EXPECT_EQ(count.ofSession, c.ofSession) << c.session << " " << c.origin;
        EXPECT_EQ(count.ofOrigin, c.ofOrigin) << c.session << " " << c.origin;
        EXPECT_EQ(count.ofProcess, c.ofProcess)
            << c.session << " " << c.origin << " " << c.peer.pid;
    }
}

TEST_F(Table, BackendGoneDropsItsWebConnectionsOnly) {
    table.setClosed("wss:1");
    EXPECT_EQ(table.takeOrphanedWebConnections(), std::vector<std::string>{"wss:2"});
}

TEST_F(Table, WatchdogTextsAreTakenWhileOpenAndDroppedWhenClosed) {
    table.add("wss:8", "wss://watchdog", 0);
    table.pushIncoming("wss:8", "ping");  // not JSON: kept unchanged
    EXPECT_TRUE(table.takeWatchdogMessages().empty());
    table.setOpened("wss:8");
    table.pushIncoming("wss:8", R"({"message":"M_WATCHDOG"})");
    auto out = table.takeWatchdogMessages();
    EXPECT_EQ(out["wss:8"], (std::vector<std::string>{"ping", R"({"message":"M_WATCHDOG"})"}));
    EXPECT_TRUE(table.takeWatchdogMessages().empty());
    table.pushIncoming("wss:8", "late");
    table.setClosed("wss:8");
    EXPECT_TRUE(table.takeWatchdogMessages().empty());
    OriginKind kind;
    DispatcherConnections::Connection record;
    EXPECT_FALSE(table.find("wss:8", record, kind));
}

// The names under which the per-session instance would take a connection for the Outlook
// synchronisation program, and texts that come close.
TEST(SyncProgramClaim, IsReadAsThePerSessionInstanceReadsAnAuthorization) {
    auto authorize = [](const json& app, const char* command = "authorize",
                        const char* type = "M_KORVEL") {
        return json{{"id", "a1"},
                    {"message", type},
                    {"msgdata", {{"command", command}, {"msgdata", {{"app", app}}}}}};
    };
    struct Case {
        json text;
        bool claims;
    } cases[] = {
        {authorize("int_outlook_sync"), true},
        {authorize("INT_Outlook_SYNC"), true},
        {authorize("app_outlook_sync"), true},
        {authorize("outlook_sync"), true},
        {authorize("int_outlook_sync", "AuthoRize"), true},
        {authorize("int_outlook_presence"), false},
        {authorize("int_outlook_addin"), false},
        {authorize("int_outlook"), false},
        {authorize("app_q_lark_outlook_sync"), false},
        {authorize("int_outlook_sync "), false},
        {authorize("int_int_outlook_sync"), false},
        {authorize(7), false},
        {authorize("int_outlook_sync", "ready"), false},
        {authorize("int_outlook_sync", "authorize", "M_Korvel"), false},
        {authorize("int_outlook_sync", "authorize", "E_KORVEL"), false},
        {json{{"message", "M_KORVEL"},
              {"msgdata", {{"command", "authorize"}, {"msgdata", "int_outlook_sync"}}}},
         false},
        {json{{"message", "M_KORVEL"}, {"msgdata", {{"command", "authorize"}}}}, false},
        {json{{"message", "M_KORVEL"}, {"msgdata", "authorize"}}, false},
        {json::array(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dis::claimsSyncProgram(c.text), c.claims) << c.text.dump();
    }
}

TEST_F(Table, OnlyTheSyncProgramsConnectionAuthorizesUnderItsName) {
    const std::string claim = R"({"id":"a1","message":"M_KORVEL","msgdata":{"command":"authorize",)"
                              R"("msgdata":{"app":"int_outlook_sync"}}})";
    addOpen("wss:4", "wss://outlook", 2);
    table.add("wss:5", "wss://outlook", 2, true);
    table.setOpened("wss:5");
    table.add("wss:6", "wss://outlook", 2);  // not open yet

    // Another program's claim is answered here and never reaches the backend; its connection
    // stays and may authorize as another application.
    EXPECT_EQ(table.pushIncoming("wss:4", claim), WEB);
    table.pushIncoming("wss:4", R"({"message":"M_KORVEL","msgdata":{"command":"authorize",)"
                                R"("msgdata":{"app":"int_outlook_presence"}}})");
    table.pushIncoming("wss:5", claim);
    table.pushIncoming("wss:6", claim);
    auto out = table.routeMessages();
    ASSERT_EQ(out["wss:4"].size(), 1u);
    EXPECT_EQ(
        parsed(out["wss:4"][0]),
        (json{{"id", "a1"},
              {"message", "R_KORVEL"},
              {"msgdata",
               {{"status", "rejected"}, {"reason", "notallowedapp"}, {"type", "authorize"}}}}));
    ASSERT_EQ(out["wss:1"].size(), 2u);
    EXPECT_EQ(parsed(out["wss:1"][0])["msgdata"]["msgdata"]["app"], "int_outlook_presence");
    EXPECT_EQ(parsed(out["wss:1"][1])["source"], "wss:5");
    EXPECT_EQ(out.count("wss:6"), 0u);

    // A refusal waits for its connection to open, and goes when it closes first.
    table.setOpened("wss:6");
    out = table.routeMessages();
    ASSERT_EQ(out["wss:6"].size(), 1u);
    EXPECT_EQ(parsed(out["wss:6"][0])["msgdata"]["status"], "rejected");
    EXPECT_EQ(out.count("wss:1"), 0u);
    table.pushIncoming("wss:4", R"({"message":"M_KORVEL","msgdata":{"command":"AUTHORIZE",)"
                                R"("msgdata":{"app":"App_Outlook_Sync"}}})");
    table.setClosed("wss:4");
    EXPECT_TRUE(table.routeMessages().empty());
}

// A claim is read as the instance reads it, whatever letter case or escapes spell it: the texts
// that go on unread must be exactly those that cannot claim.
TEST_F(Table, AClaimSpelledWithEscapesOrCapitalsIsRefusedToo) {
    addOpen("wss:4", "wss://outlook", 2);
    const char* claims[] = {
        R"({"message":"m_korvel","msgdata":{"command":"authorize","msgdata":{"app":"INT_OUTLOOK\u005fSYNC"}}})",
        R"({"message":"M_KORVEL","msgdata":{"command":"Authoriz\u0065","msgdata":{"app":"\u006futlook_sync"}}})",
        R"(  {"msgdata":{"msgdata":{"app":"app_Outlook_Sync"},"command":"authorize"},"message":"M_KORVEL"} )",
    };
    for (const char* claim : claims) {
        table.pushIncoming("wss:4", claim);
        auto out = table.routeMessages();
        EXPECT_EQ(out.count("wss:1"), 0u) << claim;
        ASSERT_EQ(out["wss:4"].size(), 1u) << claim;
        EXPECT_EQ(parsed(out["wss:4"][0])["msgdata"]["status"], "rejected");
    }
}

// A web connection whose texts would overfill its inbox (its session has no backend yet) is
// closed rather than losing a text unseen; a watchdog's full inbox drops the newest text.
TEST(TableLimits, AFullInboxClosesItsWebConnection) {
    DispatcherConnections::Limits limits;
    limits.maxInboxTexts = 3;
    DispatcherConnections table(limits);
    table.add("wss:1", "https://a", 4);
    for (int n = 0; n < 10; ++n) {
        table.pushIncoming("wss:1", json{{"n", n}}.dump());
    }
    const auto flow = table.takeFlowChanges();
    ASSERT_EQ(flow.close.size(), 1u);
    EXPECT_EQ(flow.close[0].id, "wss:1");
    EXPECT_EQ(flow.close[0].code, 1008);
    table.add("wss:2", "wss://korvel", 4);
    table.setOpened("wss:1");
    table.setOpened("wss:2");
    EXPECT_TRUE(table.routeMessages().empty());  // a connection being closed sends nothing more
    EXPECT_TRUE(table.takeFlowChanges().close.empty());

    limits.maxInboxTexts = 100;
    limits.maxInboxBytes = 20;
    DispatcherConnections small(limits);
    small.add("wss:1", "wss://watchdog", 0);
    small.setOpened("wss:1");
    small.pushIncoming("wss:1", std::string(15, 'a'));
    small.pushIncoming("wss:1", std::string(15, 'b'));
    small.pushIncoming("wss:1", "ccc");
    EXPECT_EQ(small.takeWatchdogMessages()["wss:1"],
              (std::vector<std::string>{std::string(15, 'a'), "ccc"}));
    EXPECT_TRUE(small.takeFlowChanges().close.empty());
}

namespace {

std::string backendRequestFor(const std::string& command, const std::string& webId) {
    return dis::backendRequest(command, webId, command == "disconnect" ? "output queue full" : "");
}

// A table of the limits with a backend "wss:1" and web connections "wss:2" and "wss:6" of
// session 2 and "wss:3" of session 3, all open.
struct Link : DispatcherConnections {
    explicit Link(const Limits& limits) : DispatcherConnections(limits) {
        for (auto [id, origin, session] :
             {std::tuple{"wss:1", "wss://korvel", 2}, std::tuple{"wss:2", "https://a.example", 2},
              std::tuple{"wss:3", "https://a.example", 3},
              std::tuple{"wss:6", "https://b.example", 2}}) {
            add(id, origin, session);
            setOpened(id);
        }
    }
};

// A backend (wss:1) and three web connections of its session, open, the second of them (wss:3)
// admitted by the backend.
void openWithOneAdmitted(DispatcherConnections& table, const char* foreign, const char* admitted,
                         const char* other) {
    for (auto [id, origin] : {std::pair{"wss:1", "wss://korvel"}, std::pair{"wss:2", foreign},
                              std::pair{"wss:3", admitted}, std::pair{"wss:4", other}}) {
        table.add(id, origin, 2);
        table.setOpened(id);
    }
    table.pushIncoming("wss:1", backendRequestFor("admitted", "wss:3"));
}

std::vector<std::string> closedIds(const DispatcherConnections::FlowChanges& flow) {
    std::vector<std::string> ids;
    for (const auto& closing : flow.close) {
        ids.push_back(closing.id + " " + std::to_string(closing.code) + " " + closing.reason);
    }
    return ids;
}

}  // namespace

// Until its backend admits it, a web connection may send short texts only, and only so many in a
// burst: beyond either it is closed. Once admitted it is bound by neither, and the transport is
// told to raise its bound of texts.
TEST(TableLimits, AConnectionNotAdmittedIsHeldToShortTextsAndAnAllowance) {
    DispatcherConnections::Limits limits;
    limits.unadmittedTextBytes = 100;
    limits.unadmittedBurstTexts = 5;
    limits.unadmittedTextsPerSecond = 1;
    DispatcherConnections table(limits);
    table.add("wss:1", "wss://korvel", 2);
    for (const char* id : {"wss:1", "wss:2", "wss:3", "wss:4"}) {
        if (std::string(id) != "wss:1") {
            table.add(id, "https://foreign.example", 2);
        }
        table.setOpened(id);
    }
    const std::string shortText = R"({"message":"M_KORVEL"})";
    table.pushIncoming("wss:2", json{{"pad", std::string(100, 'p')}}.dump());
    for (int n = 0; n < 6; ++n) {
        table.pushIncoming("wss:3", shortText);
    }
    EXPECT_EQ(closedIds(table.takeFlowChanges()),
              (std::vector<std::string>{"wss:2 1009 text too long before admission",
                                        "wss:3 1008 too much before admission"}));
    // Nothing more of a connection being closed goes on.
    EXPECT_TRUE(table.routeMessages().empty());

    // The backend admits wss:4 (its own requests are not relayed): no bound holds it any more.
    table.pushIncoming("wss:1", backendRequestFor("admitted", "wss:4"));
    table.pushIncoming("wss:1", backendRequestFor("admitted", "wss:9"));  // unknown: logged
    EXPECT_TRUE(table.routeMessages().empty());
    EXPECT_EQ(table.takeFlowChanges().admitted, std::vector<std::string>{"wss:4"});
    table.pushIncoming("wss:4", json{{"pad", std::string(1000, 'p')}}.dump());
    for (int n = 0; n < 20; ++n) {
        table.pushIncoming("wss:4", shortText);
    }
    EXPECT_EQ(table.routeMessages()["wss:1"].size(), 21u);
    EXPECT_TRUE(table.takeFlowChanges().close.empty());
}

// The backend asks for a web connection of its session to be closed; a text of another shape,
// or without the backend's origin, is relayed as any reply, and a request for a connection of
// another session is not followed.
TEST_F(Table, ABackendClosesOnlyTheWebConnectionsOfItsSessionAndOnlyByItsRequest) {
    table.pushIncoming("wss:1", backendRequestFor("disconnect", "wss:3"));  // session 3
    table.pushIncoming(
        "wss:1",
        R"({"message":"M_DISPATCHER","msgdata":{"command":"disconnect"},"source":"wss:2"})");
    table.pushIncoming("wss:1", backendRequestFor("disconnect", "wss:2"));
    auto out = table.routeMessages();
    ASSERT_EQ(out["wss:2"].size(), 1u);
    EXPECT_EQ(parsed(out["wss:2"][0])["message"], "M_DISPATCHER");
    EXPECT_EQ(closedIds(table.takeFlowChanges()),
              (std::vector<std::string>{"wss:2 1008 output queue full"}));
}

// The link to a backend: while it holds its high-water mark the session's admitted web
// connections are not read, below its low-water mark they are read again, and a text that would
// take it past its bound closes its sender instead of the backend's link.
TEST_F(Table, TheLinkToABackendPausesItsSessionAndClosesTheSenderThatWouldOverfillIt) {
    DispatcherConnections::Limits limits;
    limits.backendHighWater = 1000;
    limits.backendLowWater = 500;
    limits.backendBound = 3000;
    Link link(limits);
    std::size_t held = 0;
    const auto backlog = [&](const std::string& id) { return id == "wss:1" ? held : 0; };
    // About 440 bytes once "source" and "origin" are added.
    const std::string text = json{{"pad", std::string(380, 'p')}}.dump();
    for (const char* admitted : {"wss:2", "wss:6"})
        link.pushIncoming("wss:1", backendRequestFor("admitted", admitted));
    EXPECT_TRUE(link.routeMessages(backlog).empty());
    EXPECT_EQ(link.takeFlowChanges().admitted, (std::vector<std::string>{"wss:2", "wss:6"}));

    link.pushIncoming("wss:2", text);
    EXPECT_EQ(link.routeMessages(backlog)["wss:1"].size(), 1u);
    EXPECT_TRUE(link.takeFlowChanges().pause.empty());

    held = 700;
    link.pushIncoming("wss:2", text);
    EXPECT_EQ(link.routeMessages(backlog)["wss:1"].size(), 1u);
    auto flow = link.takeFlowChanges();
    EXPECT_EQ(flow.pause, (std::vector<std::string>{"wss:2", "wss:6"}));

    held = 2700;
    link.pushIncoming("wss:2", text);
    EXPECT_TRUE(link.routeMessages(backlog).empty());
    flow = link.takeFlowChanges();
    EXPECT_EQ(closedIds(flow),
              (std::vector<std::string>{"wss:2 1008 the link to the instance is full"}));
    EXPECT_TRUE(flow.pause.empty());

    held = 100;
    EXPECT_TRUE(link.routeMessages(backlog).empty());
    EXPECT_EQ(link.takeFlowChanges().resume, std::vector<std::string>{"wss:6"});
}

// A web connection that holds the high-water mark unsent, counting what is routed to it now, is
// told to its backend as full, to keep what it has for it, and once below the low-water mark as
// drained; the link from the backend is read all the while, and what was read goes to every
// connection of the session. One that stays full and takes nothing of its output for the stall
// time is closed. Only one that holds the pause mark all the same stops the reading of the link,
// until it holds less than the high-water mark.
TEST(TableLimits, ABackendIsToldWhenAWebConnectionIsFullOrDrainedAndOneThatStallsIsClosed) {
    DispatcherConnections::Limits limits;
    limits.webHighWater = 1000;
    limits.webLowWater = 400;
    limits.webPauseMark = 3000;
    limits.webStallMs = 100;
    Link link(limits);
    std::size_t held = 0;  // what the transport holds for wss:2
    const auto backlog = [&](const std::string& id) { return id == "wss:2" ? held : 0; };
    const auto reply = [&](const std::string& webId) {
        link.pushIncoming(
            "wss:1", json{{"id", "r"}, {"pad", std::string(576, 'p')}, {"source", webId}}.dump());
    };
    constexpr kvl::TimePoint kMs = 1000000;
    using Ids = std::vector<std::string>;
    // The notices to the backend, as "command source", and the flow changes.
    const auto notices = [](DispatcherConnections::TextLists& out) {
        Ids told;
        for (const std::string& text : out["wss:1"]) {
            const json notice = parsed(text);
            EXPECT_EQ(notice["message"], "M_DISPATCHER");
            EXPECT_EQ(notice["origin"], "wss://dispatcher");
            told.push_back(notice["msgdata"]["command"].get<std::string>() + " " +
                           notice["source"].get<std::string>());
        }
        out.erase("wss:1");
        return told;
    };
    const auto flowOf = [&] {
        const DispatcherConnections::FlowChanges flow = link.takeFlowChanges();
        return std::tuple{flow.pause, flow.resume, closedIds(flow)};
    };
    const std::tuple<Ids, Ids, Ids> none;

    reply("wss:2");
    auto out = link.routeMessages(backlog, 0);
    EXPECT_EQ(out["wss:2"].size(), 1u);
    EXPECT_EQ(notices(out), Ids{});
    EXPECT_EQ(flowOf(), none);
    held = 600;
    reply("wss:2");
    out = link.routeMessages(backlog, 1 * kMs);
    EXPECT_EQ(out["wss:2"].size(), 1u);
    EXPECT_EQ(notices(out), Ids{"full wss:2"});
    EXPECT_EQ(flowOf(), none);
    // What was read goes on, to the full connection as to the others, and the link is read.
    reply("wss:6");
    reply("wss:2");
    held = 1200;
    out = link.routeMessages(backlog, 2 * kMs);
    EXPECT_EQ(out["wss:6"].size(), 1u);
    EXPECT_EQ(out["wss:2"].size(), 1u);
    EXPECT_EQ(notices(out), Ids{});
    EXPECT_EQ(flowOf(), none);
    // Taking some of it restarts the stall time.
    held = 1100;
    EXPECT_TRUE(link.routeMessages(backlog, 90 * kMs).empty());
    EXPECT_TRUE(link.routeMessages(backlog, 189 * kMs).empty());
    EXPECT_EQ(flowOf(), none);
    held = 300;
    out = link.routeMessages(backlog, 200 * kMs);
    EXPECT_EQ(notices(out), Ids{"drained wss:2"});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(flowOf(), none);

    // Past the pause mark (texts that were on their way) the link waits, and it is read again
    // below the high-water mark, the connection still full.
    held = 900;
    reply("wss:2");
    out = link.routeMessages(backlog, 300 * kMs);
    EXPECT_EQ(notices(out), Ids{"full wss:2"});
    EXPECT_EQ(flowOf(), none);
    held = 3000;
    reply("wss:2");
    EXPECT_EQ(link.routeMessages(backlog, 310 * kMs)["wss:2"].size(), 1u);
    EXPECT_EQ(flowOf(), (std::tuple{Ids{"wss:1"}, Ids{}, Ids{}}));
    held = 1500;
    EXPECT_TRUE(link.routeMessages(backlog, 320 * kMs).empty());
    EXPECT_EQ(flowOf(), none);
    held = 990;
    EXPECT_TRUE(link.routeMessages(backlog, 330 * kMs).empty());
    EXPECT_EQ(flowOf(), (std::tuple{Ids{}, Ids{"wss:1"}, Ids{}}));

    // Full and taking nothing for the stall time: closed, without what is routed to it now.
    held = 1500;
    reply("wss:2");
    reply("wss:6");
    out = link.routeMessages(backlog, 430 * kMs);
    EXPECT_EQ(out.count("wss:2"), 0u);
    EXPECT_EQ(out["wss:6"].size(), 1u);
    EXPECT_EQ(notices(out), Ids{});
    EXPECT_EQ(flowOf(), (std::tuple{Ids{}, Ids{}, Ids{"wss:2 1008 output queue full"}}));
    // A connection being closed gets nothing more, and holds nothing.
    reply("wss:2");
    EXPECT_TRUE(link.routeMessages(backlog, 431 * kMs).empty());
    EXPECT_EQ(flowOf(), none);
}

// The transport's thread only takes the texts of connections not admitted: their length and
// allowance are applied at once, the connection is not read, and nothing of them reaches the
// backend until the relay read them, in the order they came; an admitted connection's text is not
// taken this way, unless earlier texts of the connection still wait to be read.
TEST(TableLimits, TextsNotAdmittedAreReadOffTheTransportsThreadAndTheirSenderWaits) {
    DispatcherConnections::Limits limits;
    limits.unadmittedBurstTexts = 3;
    limits.unadmittedTextsPerSecond = 1;
    DispatcherConnections table(limits);
    openWithOneAdmitted(table, "https://foreign.example", "https://app.example",
                        "https://other.example");
    EXPECT_TRUE(table.routeMessages().empty());
    table.takeFlowChanges();
    const auto text = [](int n) { return json{{"message", "M_KORVEL"}, {"n", n}}.dump(); };

    EXPECT_FALSE(table.deferIncoming("wss:3", text(0)));
    EXPECT_FALSE(table.readDeferredIncoming());
    for (int n = 1; n <= 2; ++n) {
        EXPECT_TRUE(table.deferIncoming("wss:2", text(n)));
    }
    for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(table.deferIncoming("wss:4", text(n)));
    }
    auto flow = table.takeFlowChanges();
    EXPECT_EQ(flow.pause, (std::vector<std::string>{"wss:2", "wss:4"}));
    EXPECT_EQ(closedIds(flow), (std::vector<std::string>{"wss:4 1008 too much before admission"}));
    EXPECT_TRUE(table.routeMessages().empty());
    EXPECT_TRUE(table.takeFlowChanges().resume.empty());

    // The backend admits wss:2 while its texts wait: its next one waits behind them.
    table.pushIncoming("wss:1", backendRequestFor("admitted", "wss:2"));
    EXPECT_TRUE(table.deferIncoming("wss:2", text(3)));
    EXPECT_TRUE(table.routeMessages().empty());

    EXPECT_TRUE(table.readDeferredIncoming());
    EXPECT_FALSE(table.readDeferredIncoming());
    const auto out = table.routeMessages();
    ASSERT_EQ(out.count("wss:1"), 1u);
    ASSERT_EQ(out.at("wss:1").size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const json relayed = parsed(out.at("wss:1")[n - 1]);
        EXPECT_EQ(relayed["n"], n);
        EXPECT_EQ(relayed["source"], "wss:2");
        EXPECT_EQ(relayed["origin"], "https://foreign.example");
    }
    EXPECT_EQ(table.takeFlowChanges().resume, std::vector<std::string>{"wss:2"});
    EXPECT_FALSE(table.deferIncoming("wss:2", text(4)));
}

// What connections not admitted may send is their origin's in their session: connections of one
// origin share it, one that closes and comes again finds it as it was, and another origin or
// another session has its own.
TEST(TableLimits, TheAllowanceBeforeAdmissionIsTheOriginsAndAReconnectDoesNotRefillIt) {
    DispatcherConnections::Limits limits;
    limits.unadmittedBurstTexts = 5;
    limits.unadmittedTextsPerSecond = 0;
    DispatcherConnections table(limits);
    for (auto [id, origin, session] :
         {std::tuple{"wss:1", "wss://korvel", 2}, std::tuple{"wss:2", "https://foreign.example", 2},
          std::tuple{"wss:3", "https://foreign.example", 2}}) {
        table.add(id, origin, session);
        table.setOpened(id);
    }
    const std::string text = R"({"message":"M_KORVEL"})";
    for (int n = 0; n < 3; ++n)
        table.pushIncoming("wss:2", text);
    for (int n = 0; n < 3; ++n)
        table.pushIncoming("wss:3", text);
    EXPECT_EQ(closedIds(table.takeFlowChanges()),
              std::vector<std::string>{"wss:3 1008 too much before admission"});
    EXPECT_EQ(table.routeMessages()["wss:1"].size(), 3u);  // what wss:3 sent went with it

    // The closed ones come again: nothing more of that origin goes on.
    table.setClosed("wss:2");
    table.setClosed("wss:3");
    table.takeClosedWebConnections();
    for (auto [id, origin, session] : {std::tuple{"wss:4", "https://foreign.example", 2},
                                       std::tuple{"wss:5", "https://other.example", 2},
                                       std::tuple{"wss:6", "https://foreign.example", 3}}) {
        table.add(id, origin, session);
        table.setOpened(id);
        table.pushIncoming(id, text);
    }
    EXPECT_EQ(closedIds(table.takeFlowChanges()),
              std::vector<std::string>{"wss:4 1008 too much before admission"});
    EXPECT_EQ(table.routeMessages()["wss:1"].size(), 1u);  // wss:5's; wss:6 has no backend yet

    // Once the backend admitted an origin, each connection of it has an allowance of its own: the
    // many pages of an allowed origin that come again at once are no flood.
    table.pushIncoming("wss:1", backendRequestFor("admitted", "wss:5"));
    table.routeMessages();
    for (const char* id : {"wss:7", "wss:8"}) {
        table.add(id, "https://other.example", 2);
        table.setOpened(id);
        for (int n = 0; n < 5; ++n)
            table.pushIncoming(id, text);
    }
    EXPECT_EQ(table.routeMessages()["wss:1"].size(), 10u);
    EXPECT_TRUE(table.takeFlowChanges().close.empty());
}

// Texts of connections not admitted go to the backend only while its link holds less than their
// mark, after the admitted connections' texts; the rest wait, and their connections are not read
// until they went on. An admitted connection's texts pass them and it goes on being read.
TEST(TableLimits, TextsNotAdmittedWaitForTheLinkAndNeverHoldAnAdmittedConnection) {
    DispatcherConnections::Limits limits;
    limits.unadmittedLinkMark = 1000;
    limits.backendLowWater = 5000;
    limits.backendHighWater = 10000;
    limits.backendBound = 100000;
    DispatcherConnections link(limits);
    openWithOneAdmitted(link, "https://foreign.example", "https://yes.example",
                        "https://far.example");
    std::size_t held = 0;
    const auto backlog = [&](const std::string& id) { return id == "wss:1" ? held : 0; };
    EXPECT_TRUE(link.routeMessages(backlog).empty());
    link.takeFlowChanges();
    // About 440 bytes once "source" and "origin" are added.
    const auto text = [](const char* name) {
        return json{{"name", name}, {"pad", std::string(380, 'p')}}.dump();
    };
    const auto names = [](const std::vector<std::string>& texts) {
        std::vector<std::string> out;
        for (const std::string& t : texts)
            out.push_back(parsed(t)["name"]);
        return out;
    };

    for (const char* name : {"f1", "f2", "f3"})
        link.pushIncoming("wss:2", text(name));
    link.pushIncoming("wss:3", text("page1"));
    EXPECT_EQ(names(link.routeMessages(backlog)["wss:1"]),
              (std::vector<std::string>{"page1", "f1", "f2"}));
    auto flow = link.takeFlowChanges();
    EXPECT_EQ(flow.pause, std::vector<std::string>{"wss:2"});

    // The link is busy, below its high-water mark: the page's texts go on, the others wait.
    held = 6000;
    link.pushIncoming("wss:4", text("g1"));
    link.pushIncoming("wss:3", text("page2"));
    EXPECT_EQ(names(link.routeMessages(backlog)["wss:1"]), std::vector<std::string>{"page2"});
    flow = link.takeFlowChanges();
    EXPECT_EQ(flow.pause, std::vector<std::string>{"wss:4"});
    EXPECT_TRUE(flow.resume.empty());
    EXPECT_TRUE(flow.close.empty());

    // Drained: what waited goes on, and its connections are read again.
    held = 0;
    EXPECT_EQ(names(link.routeMessages(backlog)["wss:1"]), (std::vector<std::string>{"f3", "g1"}));
    flow = link.takeFlowChanges();
    EXPECT_EQ(flow.resume, (std::vector<std::string>{"wss:2", "wss:4"}));
    EXPECT_TRUE(flow.pause.empty());
}

TEST(TableLimits, RecordsThatNeverOpenExpire) {
    DispatcherConnections::Limits limits;
    limits.unopenedLifetimeMs = 1000;
    DispatcherConnections table(limits);
    table.add("wss:1", "https://a", 2);
    table.add("wss:2", "wss://korvel", 2);
    table.add("wss:3", "wss://watchdog", 0);
    table.setOpened("wss:2");
    table.add("wss:4", "https://a", 2);
    table.setClosed("wss:4");  // closed records leave through their take operation
    EXPECT_TRUE(table.takeExpiredConnections(kvl::steadyNowNs()).empty());
    auto expired = table.takeExpiredConnections(kvl::steadyNowNs() + 2000000000LL);
    EXPECT_EQ(expired, (std::vector<std::string>{"wss:1", "wss:3"}));
    EXPECT_EQ(table.size(), 2u);
}

TEST(TableConcurrency, TransportAndRelayThreadsShareTheTable) {
    DispatcherConnections table;
    table.add("wss:0", "wss://korvel", 1);
    table.setOpened("wss:0");
    constexpr int kConnections = 50;
    std::thread transport([&] {
        for (int n = 1; n <= kConnections; ++n) {
            std::string id = "wss:" + std::to_string(n);
            table.add(id, "https://a", 1);
            table.setOpened(id);
            table.pushIncoming(id, R"({"m":1})");
            table.setClosed(id);
        }
    });
    std::size_t relayed = 0;
    std::size_t announced = 0;
    while (announced < kConnections) {
        for (auto& [id, texts] : table.routeMessages()) {
            relayed += texts.size();
        }
        for (auto& [id, gone] : table.takeClosedWebConnections()) {
            announced += gone.size();
        }
        table.takeOrphanedWebConnections();
        table.takeWatchdogMessages();
    }
    transport.join();
    EXPECT_LE(relayed, static_cast<std::size_t>(kConnections));
    EXPECT_EQ(table.size(), 1u);
}
