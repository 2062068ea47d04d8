#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/registry/Registry.h"
#include "fakes/FakeSession.h"
#include "logging/Strings.h"
#include "support/HttpPeer.h"
#include "support/LogCapture.h"

using kvlt::errorReply;
using kvlt::FakeSession;
using kvlt::kWeb;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

// A TCP socket listening on 127.0.0.1:port; -1 when the port is taken.
int listenOn(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class CoreCommands : public ::testing::Test {
  protected:
    CoreCommands() {
        session.connect("wss:1", kWeb);
        EXPECT_EQ(session.authorize("wss:1", FakeSession::palvane())["status"], "authorized");
        session.connect("wss:2", kWeb, false);
        session.usage.take();
    }

    // The one reply to the request on wss:1.
    json reply(const json& request) {
        session.route(request);
        const auto replies = session.taken(request["source"]);
        return replies.size() == 1 ? replies[0] : json(replies);
    }

    FakeSession session;
};

TEST_F(CoreCommands, StatusCommands) {
    const std::string v = "3.17.8";
    const json everything = {{"korvel", v},     {"headset", v}, {"screensharing", v},
                             {"faxprinter", v}, {"outlook", v}, {"type", "version"}};
    EXPECT_EQ(reply(FakeSession::command("wss:2", "getversion", {}, "v1")),
              (json{{"id", "v1"}, {"message", "R_KORVEL"}, {"msgdata", everything}}));
    ASSERT_TRUE(ext::reg_set_dword(ext::RegRoot::LocalMachine,
                                   "Software\\Tavrin\\OutlookIntegration", "Enable", 0));
    json withoutOutlook = everything;
    withoutOutlook.erase("outlook");
    EXPECT_EQ(reply(FakeSession::command("wss:2", "getversion", {}, "v2"))["msgdata"],
              withoutOutlook);

    // Unauthorized connections count.
    EXPECT_EQ(reply(FakeSession::command("wss:2", "getconnectioncount", {}, "c"))["msgdata"],
              (json{{"type", "connectioncount"}, {"connections", 2}}));
    EXPECT_EQ(reply(FakeSession::command("wss:1", "getconnectionstatus"))["msgdata"],
              (json{{"type", "connectionstatus"},
                    {"connected", {{"palvane", json::array({FakeSession::palvane()})}}}}));
    // The applications' authorization data never goes to an origin the user has not admitted
    // (wss:2 waits for the answer) or has blocked.
    EXPECT_EQ(reply(FakeSession::command("wss:2", "getconnectionstatus"))["msgdata"],
              (json{{"type", "error"}, {"reason", "access_denied"}}));
    session.connect("wss:3", kWeb, false)->setBlocked();
    EXPECT_EQ(reply(FakeSession::command("wss:3", "getconnectionstatus"))["msgdata"],
              (json{{"type", "error"}, {"reason", "access_denied"}}));
}

// A TCP socket listening on [::1]:port (IPv6 only); -1 when the port is taken.
int listenOn6(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(CoreCommands, CandidatesAreThisProgramsPortsInRange) {
    int port = 0;
    int listener = -1;
    for (int candidate = 9087; candidate > 8900 && listener < 0; --candidate) {
        listener = listenOn(candidate);
        port = candidate;
    }
    ASSERT_GE(listener, 0);
    const int outside = listenOn(9088);  // may be taken; counts only when it is ours
    // Two more sockets on the same local port: a connection accepted by the listener.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // An IPv6 address has more than one ':' and never counts.
    int port6 = 0;
    int listener6 = -1;
    for (int candidate = 8888; candidate < port && listener6 < 0; ++candidate) {
        listener6 = listenOn6(candidate);
        port6 = candidate;
    }

    const json answer = reply(FakeSession::command("wss:2", "candidates"))["msgdata"];
    EXPECT_EQ(answer["type"], "candidates");
    const Strings ports = answer["candidates"];
    EXPECT_EQ(std::count(ports.begin(), ports.end(), std::to_string(port)), 1);
    EXPECT_EQ(std::count(ports.begin(), ports.end(), "9088"), 0);
    if (listener6 >= 0) {
        EXPECT_EQ(std::count(ports.begin(), ports.end(), std::to_string(port6)), 0);
    }
    for (const int fd : {accepted, client, listener, outside, listener6})
        if (fd >= 0)
            ::close(fd);
}

TEST_F(CoreCommands, SetConfigChangesOnlyApplicationSettings) {
    kvlt::CoutCapture log;
    session.route(FakeSession::command(
        "wss:1", "setconfig",
        {{"msgdata",
          {{"activityDetection", {{"enable", true}, {"interval", 30}}},
           {"log_level", 3},
           {"connection_issue", "crash"},
           {"whitelist", {"https://evil.example"}},
           {"http_verify_cert", false},
           {"authorizedApps", {{"palvane", {{"link", "file:///bin/sh"}}}}}}}}));
    EXPECT_TRUE(session.taken("wss:1").empty());
    EXPECT_EQ(session.settings->get("activityDetection", nullptr)["interval"], 30);
    // The log level is the user's or the machine's: a page that raised it would have every
    // application's texts logged.
    EXPECT_EQ(session.settings->get("log_level", json()), json());
    EXPECT_EQ(session.settings->get("connection_issue", "none"), "none");
    EXPECT_EQ(session.settings->get("whitelist", json::array()), json::array());
    EXPECT_EQ(session.settings->get("http_verify_cert", true), true);
    EXPECT_EQ(session.settings->get("authorizedApps", json())["palvane"]["link"],
              "https://pbx.example/palvane");
    for (const char* key : {"connection_issue", "log_level"})
        EXPECT_NE(
            log.text().find("setting '" + std::string(key) + "' cannot be changed by applications"),
            std::string::npos)
            << key;

    EXPECT_EQ(reply(FakeSession::command("wss:1", "setconfig", {}, "s2")),
              errorReply("s2", "missing_msgdata"));
    EXPECT_EQ(reply(FakeSession::command("wss:1", "setconfig", {{"msgdata", 5}}, "s3")),
              errorReply("s3", "missing_msgdata"));
}

TEST_F(CoreCommands, SendBroadcastGoesToEveryBroadcastReceiver) {
    session.connect("wss:9", kWeb);
    ASSERT_EQ(session.authorize("wss:9", {{"app", "zelvio"}})["status"], "authorized");
    session.taken("wss:1");
    session.route(FakeSession::command(
        "wss:1", "sendbroadcast",
        {{"broadcast", {{"message", "e_app_news"}, {"id", "n1"}, {"target", "wss:9"}}}}));
    EXPECT_TRUE(session.taken("wss:1").empty());
    session.deliver();
    for (const char* id : {"wss:1", "wss:9"}) {
        const auto got = session.taken(id);
        ASSERT_EQ(got.size(), 1u) << id;
        EXPECT_EQ(got[0], (json{{"id", "n1"}, {"message", "E_APP_NEWS"}})) << id;
    }

    kvlt::CoutCapture log;
    session.route(FakeSession::command("wss:1", "sendbroadcast", {{"broadcast", "x"}}));
    session.deliver();
    EXPECT_TRUE(session.taken("wss:1").empty());
    EXPECT_NE(log.text().find("couldn't get submessage"), std::string::npos);
}

TEST_F(CoreCommands, PermissionsWindowFromThePipeOnly) {
    session.route({{"message", "M_KORVEL_MAC_BRIDGE"},
                   {"source", "pipe:3"},
                   {"msgdata", {{"command", "Show_Apple_Access"}, {"accessibility", "true"}}}});
    session.route({{"message", "M_KORVEL_MAC_BRIDGE"},
                   {"source", "pipe:3"},
                   {"msgdata", {{"command", "other"}, {"accessibility", true}}}});
    EXPECT_EQ(session.permissionCalls, (std::vector<std::pair<bool, bool>>{{true, false}}));
    session.route({{"message", "M_KORVEL_MAC_BRIDGE"},
                   {"source", "wss:1"},
                   {"msgdata", {{"command", "show_apple_access"}}}});
    EXPECT_EQ(session.permissionCalls.size(), 1u);
}

class Execute : public CoreCommands {
  protected:
    Execute() {
        kvlt::writeText(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                     argsFile + ".part'\nmv '" + argsFile + ".part' '" + argsFile +
                                     "'\n");
        ::chmod(program.c_str(), 0755);
    }

    Strings launched() {
        if (!kvlt::eventually([&] { return ::access(argsFile.c_str(), F_OK) == 0; }))
            return {"not started"};
        Strings lines;
        std::istringstream in(kvlt::readFile(argsFile));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        ::unlink(argsFile.c_str());
        return lines;
    }

    void execute(const json& app, const std::string& id = "x1") {
        session.route(FakeSession::command("wss:1", "execute", {{"app", app}}, id));
    }

    std::string program = session.folders.root / "record args";
    std::string argsFile = session.folders.root / "args";
};

TEST_F(Execute, ArgumentVectorIsExactAndNoShellRuns) {
    kvlt::ScopedEnv value("KVLT_CORE_VALUE", "two words; rm -rf x");
    execute("'" + program +
            "' one \"quoted arg\" ; echo injected | cat > pwned $(id) `id` && %KVLT_CORE_VALUE% "
            "%KVLT_CORE_UNSET% 100%");
    EXPECT_EQ(launched(),
              (Strings{"one", "quoted arg", ";", "echo", "injected", "|", "cat", ">", "pwned",
                       "$(id)", "`id`", "&&", "two words; rm -rf x", "%KVLT_CORE_UNSET%", "100%"}));
    EXPECT_TRUE(session.taken("wss:1").empty());
    EXPECT_NE(::access((session.folders.root / "pwned").c_str(), F_OK), 0);
}

TEST_F(Execute, FailuresAreLoggedWithoutReplyExceptABadField) {
    kvlt::CoutCapture log;
    execute("kvlt-core-no-such-program --flag");
    EXPECT_TRUE(session.taken("wss:1").empty());
    EXPECT_NE(log.text().find("couldn't create process, rcode 2"), std::string::npos);

    // An expanded line that does not fit is refused, never cut.
    kvlt::ScopedEnv longValue("KVLT_CORE_LONG", std::string(5000, 'a'));
    execute("'" + program + "' %KVLT_CORE_LONG%");
    EXPECT_NE(log.text().find("couldn't expand command line"), std::string::npos);
    execute("'" + program + "' 'unterminated");
    EXPECT_NE(log.text().find("unterminated quote"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(::access(argsFile.c_str(), F_OK), 0);
    EXPECT_TRUE(session.taken("wss:1").empty());

    EXPECT_EQ(reply(FakeSession::command("wss:1", "execute", {{"app", 5}}, "n")),
              errorReply("n", "invalid_parameter"));
    EXPECT_EQ(reply(FakeSession::command("wss:1", "execute", {}, "m")),
              errorReply("m", "invalid_parameter"));
}

TEST_F(CoreCommands, CallLinksBecomeCallEvents) {
    const struct {
        json args;
        std::string number;  // empty: no event
    } cases[] = {
        {{"callto:%2B49%20301234"}, "+49301234"},
        {{"--delay=5", "tel:123"}, "123"},
        {{"tel:1", "sip:2"}, "2"},
        {{"sip:2", "tel:1"}, "2tel1"},
        {{"tavrin:555", 7}, "555"},
        {{"--delay=5"}, ""},
        {json::array(), ""},
        {{"sip:"}, ""},
    };
    for (const auto& c : cases) {
        session.route(
            {{"message", "M_CMDARGS"}, {"source", "pipe:1"}, {"msgdata", {{"args", c.args}}}});
        session.deliver();
        const auto events = session.taken("wss:1");
        if (c.number.empty()) {
            EXPECT_TRUE(events.empty()) << c.args.dump();
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << c.args.dump();
        EXPECT_EQ(events[0]["message"], "E_KORVEL");
        EXPECT_EQ(events[0]["msgdata"],
                  (json{{"type", "hotkey"}, {"action", "call"}, {"number", c.number}}))
            << c.args.dump();
    }
}

TEST_F(CoreCommands, HttpRequestEndToEnd) {
    kvlt::TempDir served("kvlt_core_http_");
    kvlt::writeText(served.path + "/hello.txt", "hello");
    kvlt::PortPeer server({"python3", "-m", "http.server", "{port}", "--bind", "127.0.0.1"},
                          served.path);
    ASSERT_TRUE(server.ready) << server.output();

    const std::string url = "http://127.0.0.1:" + std::to_string(server.port);
    session.route(FakeSession::command("wss:1", "httprequest",
                                       {{"params", {{"url", url + "/hello.txt"}}}, {"timeout", 20}},
                                       "h1"));
    session.route(FakeSession::command("wss:1", "httprequest",
                                       {{"params", {{"url", url + "/missing"}}}}, "h2"));
    session.route(FakeSession::command("wss:1", "httprequest", {{"params", "x"}}, "h3"));
    // Not a right of an unauthorized connection.
    session.route(FakeSession::command("wss:2", "httprequest", {{"params", {{"url", url}}}}, "h4"));
    EXPECT_EQ(session.taken("wss:2"), std::vector<json>{errorReply("h4", "access_denied")});

    std::vector<json> replies;
    ASSERT_TRUE(kvlt::eventually([&] {
        for (json& message : session.taken("wss:1"))
            replies.push_back(std::move(message));
        return replies.size() >= 3;
    }));
    std::map<std::string, json> byId;
    for (const json& message : replies) {
        EXPECT_EQ(message["message"], "R_KORVEL");
        byId[message["id"]] = message["msgdata"];
    }
    EXPECT_EQ(byId["h1"], (json{{"status", "ok"},
                                {"responseCode", 200},
                                {"responseData", kvl::base64Encode("hello", 6)},
                                {"contentType", "text/plain"}}));
    EXPECT_EQ(byId["h2"]["status"], "ok");
    EXPECT_EQ(byId["h2"]["responseCode"], 404);
    EXPECT_EQ(byId["h3"],
              (json{{"type", "error"}, {"reason", "invalid_params"}, {"error", "invalid_params"}}));
}

}  // namespace
