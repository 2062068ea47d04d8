// The dispatcher process end to end: it is started on a set of test ports, stand-in backends and
// web clients run as two test users, and the test reads what each peer printed.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ext/net/TcpOwner.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;

namespace {

const char* kUsers[] = {"kvlt_dis_1", "kvlt_dis_2"};
// A system account (below uid 1000), which has no session.
constexpr const char* kSystemUser = "kvlt_dis_sys";

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        json value = json::parse(line, nullptr, false);
        if (value.is_object()) {
            lines.push_back(value);
        }
    }
    return lines;
}

// The first event of the name a ws_client.js peer printed, null when none.
json eventOf(const Process& client, const std::string& name) {
    for (const json& event : jsonLines(client.output())) {
        if (event.value("event", "") == name) {
            return event;
        }
    }
    return nullptr;
}

// The local port of the process's connection to the port, 0 while it has none.
int localPortOf(pid_t pid, int port) {
    for (const ext::TcpRow& row : ext::tcp_table()) {
        if (row.state == ext::kTcpStateEstablished && row.remotePort == port &&
            ext::tcp_owner(row.localAddress, row.localPort, row.remoteAddress, row.remotePort)
                    .pid == pid) {
            return row.localPort;
        }
    }
    return 0;
}

// The messages a web client received, parsed.
std::vector<json> received(const Process& client) {
    std::vector<json> messages;
    for (const json& event : jsonLines(client.output())) {
        if (event.value("event", "") == "message") {
            messages.push_back(json::parse(event.value("data", ""), nullptr, false));
        }
    }
    return messages;
}

class DispatcherProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run peers as test users";
        }
        for (const char* user : kUsers) {
            users_.push_back(std::make_unique<kvlt::TestUser>(user));
            ASSERT_TRUE(users_.back()->made) << user;
        }
        ::chmod(dir_.path.c_str(), 0755);
        // The peers run from a copy in a folder every test user can read, so that dispatcher
        // and backends share one executable whatever the permissions of the build tree.
        program_ = dir_.file("dispatcher_testprog");
        fs::copy_file(kvlt::binaryDir() + "/tests/service/dispatcher_process/dispatcher_testprog",
                      program_);
        script_ = dir_.file("ws_client.js");
        fs::copy_file(kvlt::dataPath("ws_client.js"), script_);
        taker_ = dir_.file("port_taker.py");
        fs::copy_file(kvlt::dataPath("port_taker.py"), taker_);
        systemDir_ = dir_.file("system");
        fs::create_directory(systemDir_);
        ::chmod(systemDir_.c_str(), 0755);
        for (int& port : ports_) {
            port = kvlt::freePort();
        }
    }
    std::vector<std::string> asUser(const char* user, std::vector<std::string> argv,
                                    const char* group = nullptr) {
        std::vector<std::string> full{"setpriv", std::string("--reuid=") + user,
                                      std::string("--regid=") + (group ? group : user),
                                      "--clear-groups"};
        full.insert(full.end(), argv.begin(), argv.end());
        return full;
    }
    std::map<std::string, std::string> env() {
        return {{"KORVEL_SYSTEM_DIR", systemDir_},
                {"NODE_PATH", "/usr/share/nodejs"},
                {"HOME", dir_.path}};
    }
    std::unique_ptr<Process> start(const std::string& name, std::vector<std::string> argv,
                                   const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> variables = env();
        variables.insert(extra.begin(), extra.end());
        return std::make_unique<Process>(argv, dir_.file(name + ".out"), variables);
    }
    std::vector<std::string> clientCommand(const std::string& origin, const json& steps,
                                           const std::string& host = "127.0.0.1") {
        return {"node",
                script_,
                "wss://" + host + ":" + std::to_string(port_),
                origin,
                systemDir_ + "/wss_ca_certificate.pem",
                steps.dump()};
    }
    std::unique_ptr<Process> webClient(const std::string& name, const char* user,
                                       const std::string& origin, const json& steps,
                                       const std::map<std::string, std::string>& extra = {},
                                       const std::string& host = "127.0.0.1") {
        return start(name, asUser(user, clientCommand(origin, steps, host)), extra);
    }
    std::unique_ptr<Process> startDispatcher(const std::map<std::string, std::string>& extra = {}) {
        auto dispatcher = start("dispatcher",
                                {program_, "--dispatcher",
                                 std::to_string(ports_[0]) + "," + std::to_string(ports_[1]) + "," +
                                     std::to_string(ports_[2])},
                                extra);
        return dispatcher;
    }
    std::string log() const { return kvlt::readText(systemDir_ + "/displog.txt"); }
    std::size_t countInLog(const std::string& line) const {
        const std::string text = log();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++n;
        }
        return n;
    }
    // origin_flood.js as the user: count connections one after another, of made-up origins or
    // all of the origin given; floodResult waits for what it printed.
    std::unique_ptr<Process> startFlood(const std::string& name, const char* user, int count,
                                        const std::string& origin = std::string()) {
        const std::string script = dir_.file("origin_flood.js");
        if (!fs::exists(script))
            fs::copy_file(kvlt::dataPath("origin_flood.js"), script);
        std::vector<std::string> argv{"node", script, "wss://127.0.0.1:" + std::to_string(port_),
                                      systemDir_ + "/wss_ca_certificate.pem",
                                      std::to_string(count)};
        if (!origin.empty())
            argv.push_back(origin);
        return start(name, asUser(user, argv));
    }
    static json floodResult(const Process& flooder) {
        EXPECT_TRUE(kvlt::eventually([&] { return !eventOf(flooder, "flood").is_null(); }, 240000))
            << flooder.output();
        return eventOf(flooder, "flood");
    }
    // A page of the first user's origin sends a text and gets the answer of that user's backend.
    // On failure it says how far the text went: the page's events, and what the backend got.
    ::testing::AssertionResult userPageIsAnswered(const std::string& name, const Process& backend) {
        auto page = webClient(name, kUsers[0], "https://one.example",
                              json::array({{{"send", R"({"message":"m_test","n":5})"}},
                                           {{"waitMessages", 1}},
                                           {{"close", 1000}}}));
        const int status = page->wait();
        const std::vector<json> got = received(*page);
        if (status == 0 && got.size() == 1 && got[0]["msgdata"]["backend"] == "b1")
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << name << " ended with " << status << ", its events:\n"
               << page->output() << "the backend's:\n"
               << backend.output() << "the dispatcher's log:\n"
               << log();
    }
    // The dispatcher on the first test port, once it listens.
    std::unique_ptr<Process> startListening(const std::map<std::string, std::string>& extra = {}) {
        auto dispatcher = startDispatcher(extra);
        port_ = ports_[0];
        EXPECT_TRUE(kvlt::eventually([&] {
            return log().find("context created on port " + std::to_string(port_)) !=
                   std::string::npos;
        })) << log();
        return dispatcher;
    }
    std::unique_ptr<Process> startBackend(const std::string& name, const char* user) {
        auto backend =
            start(name, asUser(user, {program_, "--backend", std::to_string(port_), name}));
        EXPECT_TRUE(kvlt::eventually([&] { return backend->outputContains("open"); })) << log();
        return backend;
    }

    kvlt::TempDir dir_{"kvl_wss_test_"};
    std::vector<std::unique_ptr<kvlt::TestUser>> users_;
    std::string program_;
    std::string script_;
    std::string taker_;  // port_taker.py: another account's try at the endpoint's port
    std::string systemDir_;
    int ports_[3] = {0, 0, 0};
    int port_ = 0;
};

TEST_F(DispatcherProcess, RelaysEachSessionToItsOwnBackendOnly) {
    // Something else holds the first port: the dispatcher falls back to the second.
    Process holder(
        {"python3", "-m", "http.server", std::to_string(ports_[0]), "--bind", "127.0.0.1"},
        dir_.file("http.out"));
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::canConnect(ports_[0]); }));
    auto dispatcher = startDispatcher();
    port_ = ports_[1];
    ASSERT_TRUE(kvlt::eventually([&] {
        return log().find("context created on port " + std::to_string(port_)) != std::string::npos;
    })) << log();

    auto backend1 =
        start("backend1", asUser(kUsers[0], {program_, "--backend", std::to_string(port_), "b1"}));
    auto backend2 =
        start("backend2", asUser(kUsers[1], {program_, "--backend", std::to_string(port_), "b2"}));
    ASSERT_TRUE(kvlt::eventually([&] { return backend1->outputContains("open"); })) << log();
    ASSERT_TRUE(kvlt::eventually([&] { return backend2->outputContains("open"); })) << log();

    const std::string forged = R"({"message":"m_test","source":"wss:1","origin":"wss://korvel")";
    auto client1 = webClient(
        "client1", kUsers[0], "https://one.example",
        json::array(
            {{{"send", forged + R"(,"n":1})"}}, {{"waitMessages", 1}}, {{"sleep", 120000}}}));
    auto client2 = webClient(
        "client2", kUsers[1], "https://two.example",
        json::array({{{"send", forged + R"(,"n":2})"}}, {{"waitMessages", 1}}, {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return received(*client1).size() == 1; }))
        << client1->output();
    ASSERT_TRUE(kvlt::eventually([&] { return received(*client2).size() == 1; }))
        << client2->output();

    struct Case {
        Process* client;
        const char* backend;
        const char* origin;
        int n;
    } cases[] = {{client1.get(), "b1", "https://one.example", 1},
                 {client2.get(), "b2", "https://two.example", 2}};
    for (const Case& c : cases) {
        json reply = received(*c.client).at(0);
        EXPECT_EQ(reply["message"], "R_ECHO");
        EXPECT_FALSE(reply.contains("source"));
        EXPECT_EQ(reply["msgdata"]["backend"], c.backend);
        EXPECT_EQ(reply["msgdata"]["origin"], c.origin);
        json echoed = reply["msgdata"]["echo"];
        EXPECT_EQ(echoed["message"], "M_TEST");
        EXPECT_EQ(echoed["n"], c.n);
        EXPECT_NE(echoed["source"], "wss:1");  // the connection's own id, not the forged one
    }
    EXPECT_EQ(backend1->output().find(R"("n":2)"), std::string::npos);
    EXPECT_EQ(backend2->output().find(R"("n":1)"), std::string::npos);

    // The second client closed: its backend, and only its backend, hears of it.
    std::string id2 = received(*client2).at(0)["msgdata"]["echo"]["source"];
    ASSERT_TRUE(kvlt::eventually([&] {
        return backend2->outputContains("notice " + id2 + " disconnected");
    })) << backend2->output();
    EXPECT_FALSE(backend1->outputContains("notice"));

    // Claims of Korvel's own origins from other programs are refused at the handshake.
    for (const char* origin : {"wss://korvel", "wss://watchdog"}) {
        auto impostor = webClient(std::string("impostor") + (origin[6] == 'k' ? "k" : "w"),
                                  kUsers[0], origin, json::array());
        ASSERT_EQ(impostor->wait(), 0);
        EXPECT_TRUE(impostor->outputContains(R"("event":"unexpected-response","status":400)"))
            << origin << impostor->output();
    }
    // The Outlook programs' origin: taken from a process of the session's user, and relayed to
    // that user's backend; the same claim from a process outside every user session is refused.
    const json ask = json::array(
        {{{"send", R"({"message":"m_test","n":3})"}}, {{"waitMessages", 1}}, {{"close", 1000}}});
    auto outlook = webClient("outlook", kUsers[0], "wss://outlook", ask);
    ASSERT_EQ(outlook->wait(), 0);
    ASSERT_EQ(received(*outlook).size(), 1u) << outlook->output();
    EXPECT_EQ(received(*outlook).at(0)["msgdata"]["backend"], "b1");
    EXPECT_EQ(received(*outlook).at(0)["msgdata"]["origin"], "wss://outlook");
    auto rootOutlook =
        start("rootoutlook", {"node", script_, "wss://127.0.0.1:" + std::to_string(port_),
                              "wss://outlook", systemDir_ + "/wss_ca_certificate.pem", ask.dump()});
    ASSERT_EQ(rootOutlook->wait(), 0);
    EXPECT_TRUE(rootOutlook->outputContains(R"("event":"unexpected-response","status":400)"))
        << rootOutlook->output();
    // A backend of Korvel's executable in the wrong user's name is refused too: root is session 0.
    auto rootBackend = start("rootbackend", {program_, "--backend", std::to_string(port_), "r"});
    ASSERT_EQ(rootBackend->wait(), 0);
    EXPECT_FALSE(rootBackend->outputContains("open"));

    // The watchdog, Korvel's executable as root, gets an answer to every text.
    auto watchdog = start("watchdog", {program_, "--watchdog", std::to_string(port_)});
    ASSERT_EQ(watchdog->wait(), 0) << watchdog->output();
    std::vector<json> replies;
    std::istringstream lines(watchdog->output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("reply ", 0) == 0) {
            replies.push_back(json::parse(line.substr(6)));
        }
    }
    ASSERT_EQ(replies.size(), 2u) << watchdog->output();
    for (const json& reply : replies) {
        EXPECT_EQ(reply["message"], "R_KORVEL");
        EXPECT_EQ(reply["msgdata"], json({{"status", "ok"}}));
        EXPECT_EQ(reply["target"].get<std::string>().rfind("wss:", 0), 0u);
        EXPECT_FALSE(reply["id"].get<std::string>().empty());
    }
    EXPECT_EQ(replies[1]["id"], "probe-1");

    // The first session's backend goes: its web connection is closed by the dispatcher.
    backend1->kill();
    ASSERT_TRUE(kvlt::eventually([&] { return client1->outputContains(R"("event":"close")"); }))
        << client1->output() << log();
    EXPECT_TRUE(client1->outputContains(R"("code":1012)")) << client1->output();
    EXPECT_NE(log().find("DISCONNECT "), std::string::npos);
}

// Another local account reads the ports of the user's connections from the TCP table and connects
// from another address of the loopback network with the same port, as the user's browser and as
// the user's instance: it is taken for neither, while the user's own programs still are. A
// backend that a newer one of its session supersedes is closed, not left open and cut off.
TEST_F(DispatcherProcess, PeersAreKnownByBothEndsOfTheirConnection) {
    auto dispatcher = startListening();
    auto backend = startBackend("b1", kUsers[0]);
    auto client = webClient("client", kUsers[0], "https://one.example",
                            json::array({{{"send", R"({"message":"m_test","n":1})"}},
                                         {{"waitMessages", 1}},
                                         {{"sleep", 120000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return received(*client).size() == 1; }))
        << client->output();
    const int clientPort = eventOf(*client, "open").value("localPort", 0);
    int backendPort = 0;
    ASSERT_TRUE(
        kvlt::eventually([&] { return (backendPort = localPortOf(backend->pid(), port_)) > 0; }));
    ASSERT_GT(clientPort, 0) << client->output();

    struct Attack {
        const char* name;
        const char* origin;
        int port;  // the port of the user's connection it copies
    } attacks[] = {{"as_browser", "https://one.example", clientPort},
                   {"as_instance", "wss://korvel", backendPort}};
    for (const Attack& attack : attacks) {
        auto attacker = webClient(
            attack.name, kUsers[1], attack.origin,
            json::array({{{"send", R"({"message":"m_test","n":66})"}},
                         {{"waitMessages", 1}},
                         {{"close", 1000}}}),
            {{"WS_LOCAL_ADDRESS", "127.0.0.2"}, {"WS_LOCAL_PORT", std::to_string(attack.port)}});
        ASSERT_EQ(attacker->wait(), 0) << attacker->output();
        EXPECT_TRUE(attacker->outputContains(R"("event":"unexpected-response","status":400)"))
            << attack.name << ": " << attacker->output();
    }
    EXPECT_FALSE(backend->outputContains(R"("n":66)")) << backend->output();
    EXPECT_FALSE(backend->outputContains("ended")) << "the user's backend stays";
    EXPECT_NE(log().find("address: 127.0.0.2, port: " + std::to_string(clientPort) +
                         ", error: peer address refused"),
              std::string::npos)
        << log();

    auto again = webClient("again", kUsers[0], "https://one.example",
                           json::array({{{"send", R"({"message":"m_test","n":2})"}},
                                        {{"waitMessages", 1}},
                                        {{"close", 1000}}}));
    ASSERT_EQ(again->wait(), 0);
    ASSERT_EQ(received(*again).size(), 1u) << again->output() << log();
    EXPECT_EQ(received(*again)[0]["msgdata"]["backend"], "b1");

    // The user's instance started anew: its newer link supersedes the first, which is closed.
    auto newer = startBackend("b2", kUsers[0]);
    ASSERT_TRUE(kvlt::eventually([&] { return backend->outputContains("ended"); })) << log();
    EXPECT_NE(log().find("superseded by a newer backend of its session, closed"),
              std::string::npos);
    EXPECT_FALSE(newer->outputContains("ended"));
}

// A program of an account that has no session (nobody, a system account) is nobody's: it is
// refused, also while a single per-session instance runs, to which a proxy of the system side
// (root) is still bound.
TEST_F(DispatcherProcess, ProgramsOfAccountsWithoutSessionsAreRefused) {
    kvlt::TestUser systemUser(kSystemUser, {}, "-r -s /usr/sbin/nologin");
    ASSERT_TRUE(systemUser.made);
    auto dispatcher = startListening();
    auto backend = startBackend("b1", kUsers[0]);
    // The user's per-session instance, as the dispatcher counts them.
    auto instance = start("instance", asUser(kUsers[0], {program_, "idle"}));
    ASSERT_TRUE(kvlt::eventually([&] { return instance->outputContains("idle"); }));

    const json ask = json::array(
        {{{"send", R"({"message":"m_test","n":7})"}}, {{"waitMessages", 1}}, {{"close", 1000}}});
    struct Account {
        const char* user;
        const char* group;
    } accounts[] = {{"nobody", "nogroup"}, {kSystemUser, kSystemUser}};
    for (const Account& account : accounts) {
        auto client =
            start(std::string("client_") + account.user,
                  asUser(account.user, clientCommand("https://one.example", ask), account.group));
        ASSERT_EQ(client->wait(), 0) << client->output();
        EXPECT_TRUE(client->outputContains(R"("event":"unexpected-response","status":400)"))
            << account.user << ": " << client->output();
    }
    EXPECT_FALSE(backend->outputContains(R"("n":7)")) << backend->output();
    EXPECT_NE(log().find("error: couldn't get source session Id"), std::string::npos) << log();

    auto proxy = start("proxy", clientCommand("https://one.example", ask));
    ASSERT_EQ(proxy->wait(), 0);
    ASSERT_EQ(received(*proxy).size(), 1u) << proxy->output() << log();
    EXPECT_EQ(received(*proxy)[0]["msgdata"]["backend"], "b1");
    EXPECT_NE(log().find("connected through proxy (antivirus)"), std::string::npos);
}

// A local program may name any origin: however it varies them, one process holds no more than its
// share of the web connections, and the user's applications still connect.
TEST_F(DispatcherProcess, WebConnectionsAreBoundedPerProcessWhateverTheirOrigins) {
    auto dispatcher = startListening({{"KORVEL_TEST_WEB_BOUNDS", "8,6,4"}});
    auto flooder = startFlood("flood", kUsers[1], 8);
    const json result = floodResult(*flooder);
    EXPECT_EQ(result["opened"], 4) << result;
    EXPECT_EQ(result["statuses"], json({"open", "open", "open", "open", 503, 503, 503, 503}));
    EXPECT_NE(log().find("refused with 503: 4 web connections of this process open (at most 4)"),
              std::string::npos)
        << log();

    auto user =
        webClient("user", kUsers[0], "https://one.example", json::array({{{"close", 1000}}}));
    ASSERT_EQ(user->wait(), 0);
    EXPECT_FALSE(eventOf(*user, "open").is_null()) << user->output();
}

// Another account opens as many web connections as its session may take, with the user's own
// origin and with made-up ones from a second program: the bounds hold that account's session,
// and the user's page still connects and reaches the user's instance.
TEST_F(DispatcherProcess, AnotherAccountsConnectionsLeaveTheUsersSessionItsBounds) {
    auto dispatcher = startListening();
    auto backend = startBackend("b1", kUsers[0]);
    auto sameOrigin = startFlood("flood_same", kUsers[1], 513, "https://one.example");
    json result = floodResult(*sameOrigin);
    EXPECT_EQ(result["opened"], 512) << result;
    EXPECT_EQ(result["statuses"].back(), 503) << result;
    EXPECT_TRUE(userPageIsAnswered("page1", *backend));

    auto madeUp = startFlood("flood_made_up", kUsers[1], 500);
    result = floodResult(*madeUp);
    EXPECT_EQ(result["opened"], 488) << result;
    EXPECT_EQ(result["statuses"].back(), 503) << result;
    EXPECT_NE(log().find("refused with 503: 1000 web connections of this session open"),
              std::string::npos);
    EXPECT_TRUE(userPageIsAnswered("page2", *backend));
}

// The machine keeps a bound of its own on all web connections: with another account's session
// full, the user's connections still open up to it, and the one past it is refused.
TEST_F(DispatcherProcess, AllWebConnectionsOfTheMachineAreBounded) {
    auto dispatcher = startListening({{"KORVEL_TEST_WEB_BOUNDS", "8,6,4,10"}});
    std::vector<std::unique_ptr<Process>> flooders;
    for (const char* name : {"flood1", "flood2", "flood3"}) {
        auto flooder = startFlood(name, kUsers[1], 4);
        const json result = floodResult(*flooder);
        EXPECT_EQ(result["opened"], std::string(name) == "flood3" ? 0 : 4) << name << result;
        flooders.push_back(std::move(flooder));
    }
    auto user = startFlood("user", kUsers[0], 4);
    const json result = floodResult(*user);
    EXPECT_EQ(result["statuses"], json({"open", "open", 503, 503})) << result;
    EXPECT_NE(log().find("refused with 503: 8 web connections of this session open"),
              std::string::npos);
    EXPECT_NE(log().find("refused with 503: 10 web connections open on the machine (at most 10)"),
              std::string::npos)
        << log();
}

TEST_F(DispatcherProcess, NoFreePortIsReportedAndRetried) {
    std::vector<std::unique_ptr<Process>> holders;
    for (int port : ports_) {
        holders.push_back(std::make_unique<Process>(
            std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port), "--bind",
                                     "127.0.0.1"},
            dir_.file("http" + std::to_string(port) + ".out")));
    }
    for (int port : ports_) {
        ASSERT_TRUE(kvlt::eventually([&] { return kvlt::canConnect(port); }));
    }
    auto dispatcher = startDispatcher();
    ASSERT_TRUE(kvlt::eventually([&] {
        return countInLog("couldn't start websocket server") >= 2;
    })) << log();
    // Once the last port is free again, the next attempt takes it.
    holders[2]->kill();
    ASSERT_TRUE(kvlt::eventually([&] {
        return log().find("context created on port " + std::to_string(ports_[2])) !=
               std::string::npos;
    })) << log();
}

// Another account tries to listen on the endpoint's port at either loopback address (a page that
// opens localhost may reach the endpoint by ::1 as well as by 127.0.0.1), to relay the user's pages
// to it: the endpoint holds the port on both, so the account gets neither, and the user's page
// reaches the user's backend by both.
TEST_F(DispatcherProcess, EndpointHoldsItsPortOnBothLoopbackAddresses) {
    auto dispatcher = startListening();
    auto backend = startBackend("b1", kUsers[0]);
    auto taker =
        start("taker", asUser(kUsers[1], {"/usr/bin/python3", taker_, std::to_string(port_)}));
    ASSERT_TRUE(kvlt::eventually([&] {
        return taker->outputContains("refused ::1 98") &&
               taker->outputContains("refused 127.0.0.1 98");
    })) << taker->output();

    for (const char* host : {"127.0.0.1", "[::1]"}) {
        auto client = webClient(std::string("client_") + host, kUsers[0], "https://one.example",
                                json::array({{{"send", R"({"message":"m_test","n":5})"}},
                                             {{"waitMessages", 1}},
                                             {{"close", 1000}}}),
                                {}, host);
        ASSERT_EQ(client->wait(), 0) << host;
        ASSERT_EQ(received(*client).size(), 1u) << host << client->output() << log();
        EXPECT_EQ(received(*client)[0]["msgdata"]["backend"], "b1") << host;
        EXPECT_EQ(received(*client)[0]["msgdata"]["origin"], "https://one.example") << host;
    }
    EXPECT_FALSE(taker->outputContains("bound")) << taker->output();
}

// A program of another user's account holds the first port at ::1 before the dispatcher starts:
// the dispatcher does not move to the next port, to which that program could relay the pages
// that open the first, but names the account and waits as when no port is free; once the port is
// free it takes it.
TEST_F(DispatcherProcess, PortHeldByAUsersAccountIsWaitedForNotPassedOver) {
    auto holder =
        start("holder",
              asUser(kUsers[1], {"/usr/bin/python3", taker_, std::to_string(ports_[0]), "::1"}));
    ASSERT_TRUE(kvlt::eventually([&] { return holder->outputContains("bound ::1"); }))
        << holder->output();
    const passwd* account = ::getpwnam(kUsers[1]);
    ASSERT_NE(account, nullptr);
    auto dispatcher = startDispatcher();
    const std::string named = "port " + std::to_string(ports_[0]) +
                              " is held by a program of uid " + std::to_string(account->pw_uid) +
                              " (pid " + std::to_string(holder->pid()) + ")";
    ASSERT_TRUE(kvlt::eventually([&] {
        return countInLog("couldn't start websocket server") >= 2 && countInLog(named) >= 2;
    })) << log();
    EXPECT_EQ(log().find("context created on port"), std::string::npos) << log();

    holder->kill();
    ASSERT_TRUE(kvlt::eventually([&] {
        return log().find("context created on port " + std::to_string(ports_[0])) !=
               std::string::npos;
    })) << log();
}

// A thousand web connections need as many sockets: the dispatcher lifts its soft limit of open
// files to the hard one at its start, whatever the limit it was started with.
TEST_F(DispatcherProcess, RaisesItsOpenFileLimitToTheHardLimit) {
    auto dispatcher = start("dispatcher", {"prlimit", "--nofile=256:4096", program_, "--dispatcher",
                                           std::to_string(ports_[0])});
    ASSERT_TRUE(kvlt::eventually([&] {
        return log().find("context created on port " + std::to_string(ports_[0])) !=
               std::string::npos;
    })) << log();
    EXPECT_NE(log().find("open files: at most 4096"), std::string::npos) << log();
    const std::string limits =
        kvlt::readText("/proc/" + std::to_string(dispatcher->pid()) + "/limits");
    std::istringstream lines(limits);
    std::string row;
    while (std::getline(lines, row) && row.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(row.substr(std::string("Max open files").size()));
    long soft = 0;
    long hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(soft, 4096) << limits;
    EXPECT_EQ(hard, 4096) << limits;
}

// The certificate of the endpoint is renewed while clients are connected: they keep working, and
// every client that connects after a renewal gets the new certificate, signed by the same
// authority they trust.
TEST_F(DispatcherProcess, CertificateRenewalKeepsConnectedClientsAndServesNewOnes) {
    auto dispatcher = startDispatcher({{"KORVEL_TEST_CERTIFICATE_SECONDS", "8"}});
    port_ = ports_[0];
    ASSERT_TRUE(kvlt::eventually([&] {
        return log().find("context created on port " + std::to_string(port_)) != std::string::npos;
    })) << log();
    const std::string leafPath = systemDir_ + "/wss_certificate.pem";
    const std::string authority = kvlt::readText(systemDir_ + "/wss_ca_certificate.pem");
    const std::string firstLeaf = kvlt::readText(leafPath);

    auto backend =
        start("backend", asUser(kUsers[0], {program_, "--backend", std::to_string(port_), "b1"}));
    ASSERT_TRUE(kvlt::eventually([&] { return backend->outputContains("open"); })) << log();
    // Connected before the first renewal, it talks again after the second.
    auto early = webClient("early", kUsers[0], "https://one.example",
                           json::array({{{"send", R"({"message":"m_test","n":1})"}},
                                        {{"waitMessages", 1}},
                                        {{"sleep", 7000}},
                                        {{"send", R"({"message":"m_test","n":2})"}},
                                        {{"waitMessages", 2}},
                                        {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return received(*early).size() == 1; })) << early->output();
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::readText(leafPath) != firstLeaf; }, 20000))
        << log();
    const std::string secondLeaf = kvlt::readText(leafPath);
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::readText(leafPath) != secondLeaf; }, 20000))
        << log();
    EXPECT_EQ(kvlt::readText(systemDir_ + "/wss_ca_certificate.pem"), authority);

    auto late = webClient("late", kUsers[0], "https://one.example",
                          json::array({{{"send", R"({"message":"m_test","n":3})"}},
                                       {{"waitMessages", 1}},
                                       {{"close", 1000}}}));
    EXPECT_EQ(late->wait(), 0);
    EXPECT_EQ(early->wait(), 0);
    ASSERT_EQ(received(*late).size(), 1u) << late->output() << log();
    ASSERT_EQ(received(*early).size(), 2u) << early->output() << log();
    EXPECT_EQ(received(*early)[1]["msgdata"]["echo"]["n"], 2);
    EXPECT_EQ(received(*late)[0]["msgdata"]["backend"], "b1");

    // The two clients were shown different certificates.
    std::string earlyCertificate;
    std::string lateCertificate;
    for (const json& event : jsonLines(early->output()))
        if (event.value("event", "") == "open")
            earlyCertificate = event.value("certificate", "");
    for (const json& event : jsonLines(late->output()))
        if (event.value("event", "") == "open")
            lateCertificate = event.value("certificate", "");
    EXPECT_FALSE(earlyCertificate.empty()) << early->output();
    EXPECT_NE(earlyCertificate, lateCertificate);
    EXPECT_FALSE(backend->outputContains("ended")) << "the backend stayed connected";
}

}  // namespace
