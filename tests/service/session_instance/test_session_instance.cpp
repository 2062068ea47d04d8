// The per-session instance end to end: the program's dispatcher and per-session instance run as
// one test user on the product's ports (8888..8890), web applications are Node ws clients and
// headless Chromium of the same user, and the test reads what each peer printed. The desktop
// tests add a private X server whose display every peer gets, with xterm, xclip and xdotool as
// the user's programs and keyboard.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/websocket/WebSocketService.h"
#include "support/DesktopEnvironment.h"
#include "support/InstanceAsUser.h"
#include "support/LinePeer.h"
#include "support/TestPaths.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "support/XvfbServer.h"
#include "utils/pcl/PclJobWriter.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using kvlt::Process;

namespace {

constexpr const char* kUser = "kvlt_ses_1";
constexpr const char* kPalvaneOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kStoresHoldIt = "hold the local endpoint's certificate authority";

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The messages a ws_client.js peer received, parsed.
std::vector<json> received(const Process& client) {
    std::vector<json> messages;
    std::istringstream in(client.output());
    for (std::string line; std::getline(in, line);) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

json request(const std::string& id, const json& msgdata) {
    return {{"id", id}, {"message", "M_KORVEL"}, {"msgdata", msgdata}};
}

json authorizeRequest(const std::string& id, const std::string& app) {
    return kvlt::authorizeRequest(
        id, kvlt::appAuthorization(app, "2.1", "PBX.example", "100", "s3cret-pw"));
}

class SessionInstance : public kvlt::InstanceAsUser {
  protected:
    SessionInstance() : InstanceAsUser(kUser) {}

    void SetUp() override {
        InstanceAsUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        uid_ = static_cast<uid_t>(user_->uid);
        fs::copy_file(kvlt::testDataDir() + "/service/session_page.html",
                      dir_.file("session_page.html"));
        fs::create_directory(dir_.file("units"));
        httpPort_ = kvlt::freePort();
        // The origins the user allowed before; every other origin is unknown. Usage reports go to
        // a loopback port nobody listens on.
        writeSettings({{"analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort())},
                       {"whitelist",
                        {{kPalvaneOrigin, true},
                         {"http://127.0.0.1:" + std::to_string(httpPort_), true},
                         {"https://blocked.example", false}}}});
    }

    // The machine-wide folders of the program and the desktop's are the test's too.
    std::map<std::string, std::string> environment() const override {
        std::map<std::string, std::string> env = InstanceAsUser::environment();
        env.insert({{"KORVEL_UNIT_DIR", dir_.file("units")},
                    {"KORVEL_UDEV_RULES_DIR", dir_.file("udev")},
                    {"KORVEL_SYSTEM_TRUST_DIR", dir_.file("trust")},
                    {"XDG_DATA_DIRS", dir_.file("share")},
                    {"XDG_CONFIG_DIRS", dir_.file("xdg")}});
        return env;
    }
    Process& start(const std::string& name, const std::vector<std::string>& argv,
                   bool systemSide = false) {
        std::map<std::string, std::string> env = environment();
        if (systemSide) {
            // Root's instance names live apart from the user's runtime folder.
            fs::create_directories(dir_.file("sysrun"));
            env["XDG_RUNTIME_DIR"] = dir_.file("sysrun");
            env["KORVEL_SYSTEM_RUNTIME_DIR"] = dir_.file("sysrun");
            env["HOME"] = dir_.file("sysrun");
        }
        return InstanceAsUser::start(name, argv, env);
    }

    // The dispatcher as the test user, or as root (the system side) when asRoot is set.
    Process& startDispatcher(const std::string& name, int expectedPort, bool asRoot = false) {
        if (!asRoot)
            return InstanceAsUser::startDispatcher(name, expectedPort);
        return awaitDispatcher(start(name, {program_, "--dispatcher"}, true), expectedPort);
    }
    // Runs a client to its end and gives what it received.
    std::vector<json> exchange(const std::string& name, int port, const std::string& origin,
                               const json& steps) {
        Process& client = webClient(name, port, origin, steps);
        EXPECT_EQ(client.wait(), 0) << client.output();
        return received(client);
    }

    uid_t uid_ = 0;
    int httpPort_ = 0;
};

json authorizeAndVersion() {
    return json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                        {{"waitMessages", 1}},
                        {{"send", request("v1", {{"command", "getversion"}}).dump()}},
                        {{"waitMessages", 2}},
                        {{"close", 1000}}});
}

void expectAuthorizedWithVersion(const std::vector<json>& replies) {
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies[0], (json{{"id", "a1"},
                                {"message", "R_KORVEL"},
                                {"msgdata", {{"status", "authorized"}, {"type", "authorize"}}}}));
    EXPECT_EQ(replies[1]["id"], "v1");
    EXPECT_EQ(replies[1]["message"], "R_KORVEL");
    EXPECT_EQ(replies[1]["msgdata"]["type"], "version");
    EXPECT_EQ(replies[1]["msgdata"]["korvel"], KORVEL_SHORT_VERSION_TEXT);
    EXPECT_FALSE(replies[1].contains("source"));
}

TEST_F(SessionInstance, WebClientsAreAdmittedByOriginAndAnswered) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();

    expectAuthorizedWithVersion(exchange("allowed", 8888, kPalvaneOrigin, authorizeAndVersion()));

    // An origin nobody allowed: the question cannot be put to anybody, so the answer is no, and
    // it is asked once however often the origin connects.
    const json refusedSteps = json::array({{{"send", authorizeRequest("a2", "palvane").dump()}},
                                           {{"waitMessages", 1}},
                                           {{"close", 1000}}});
    for (const char* name : {"unknown1", "unknown2"}) {
        std::vector<json> replies = exchange(name, 8888, "https://unknown.example", refusedSteps);
        ASSERT_EQ(replies.size(), 1u) << name;
        EXPECT_EQ(replies[0]["msgdata"],
                  (json{{"status", "rejected"}, {"reason", "notallowed"}, {"type", "authorize"}}));
    }
    EXPECT_EQ(countOf(instance.output(),
                      "nobody to ask whether origin 'https://unknown.example' may connect"),
              1u)
        << instance.output();
    // An origin the user blocked.
    std::vector<json> blocked = exchange("blocked", 8888, "https://blocked.example", refusedSteps);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0]["msgdata"]["reason"], "blocked");

    // Received texts are logged by id, origin, length and type; the authorization data never.
    EXPECT_NE(instance.output().find("<- '" + std::string(kPalvaneOrigin) + "' ("),
              std::string::npos);
    EXPECT_EQ(instance.output().find("s3cret-pw"), std::string::npos);
}

// The system side's dispatcher runs as root: the instance, the user's, cannot read its sockets,
// and still links to it and names its port among the candidates.
TEST_F(SessionInstance, FindsTheSystemSidesDispatcherWhoseSocketsItCannotRead) {
    startDispatcher("dispatcher", 8888, true);
    Process& instance = startInstance();
    EXPECT_TRUE(instance.outputContains("START CONNECTION to port: 8888"));
    expectAuthorizedWithVersion(exchange("allowed", 8888, kPalvaneOrigin, authorizeAndVersion()));

    const std::vector<json> replies =
        exchange("candidates", 8888, kPalvaneOrigin,
                 json::array({{{"send", request("c1", {{"command", "candidates"}}).dump()}},
                              {{"waitMessages", 1}},
                              {{"close", 1000}}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["id"], "c1");
    EXPECT_EQ(replies[0]["msgdata"],
              (json{{"candidates", json::array({"8888"})}, {"type", "candidates"}}));
}

TEST_F(SessionInstance, LongRepliesToPalvaneArriveAsChunksThatJoinToTheText) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();

    // A broadcast from the Palvane client comes back to it: 200 KB of it, with non-ASCII text.
    std::string blob;
    while (blob.size() < 200 * 1024)
        blob += "Grüße aus Köln, \"quoted\" \\ slash; ";
    const json broadcast = {{"id", "big-1"}, {"message", "E_TEST"}, {"msgdata", {{"blob", blob}}}};
    const json steps = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send", request("b1", {{"command", "sendbroadcast"}, {"broadcast", broadcast}}).dump()}},
         {{"waitMessages", 4}},
         {{"sleep", 500}},
         {{"close", 1000}}});
    std::vector<json> replies = exchange("palvane", 8888, kPalvaneOrigin, steps);
    std::vector<json> chunks;
    for (const json& reply : replies) {
        if (reply.value("message", "") == "C_KORVEL")
            chunks.push_back(reply);
    }
    ASSERT_GE(chunks.size(), 3u) << instance.output();
    std::sort(chunks.begin(), chunks.end(), [](const json& a, const json& b) {
        return a["chunkNum"].get<int>() < b["chunkNum"].get<int>();
    });
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i]["chunkNum"], i + 1);
        EXPECT_EQ(chunks[i]["chunksTotal"], chunks.size());
        EXPECT_EQ(chunks[i]["id"], "big-1");
        EXPECT_LE(chunks[i]["chunk"].get<std::string>().size(), 98304u);
        joined += chunks[i]["chunk"].get<std::string>();
    }
    const json message = json::parse(joined);
    // Exactly the text of the message as the instance wrote it: compact, members in key order,
    // addressed to the web connection it came from.
    const json expected = {{"id", "big-1"},
                           {"message", "E_TEST"},
                           {"msgdata", {{"blob", blob}}},
                           {"source", message.value("source", "")}};
    EXPECT_EQ(joined, expected.dump());
    EXPECT_EQ(message["source"].get<std::string>().rfind("wss:", 0), 0u);
    EXPECT_TRUE(instance.outputContains("message will be split into chunks"));
}

TEST_F(SessionInstance, HeadlessChromiumTrustsTheEndpointAndGetsTheVersionOverBothNames) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    // The instance put the endpoint's authority into the user's NSS database, where Chromium
    // looks; no certificate error is ignored.
    ASSERT_TRUE(kvlt::eventually([&] { return instance.outputContains(kStoresHoldIt); }))
        << instance.output();
    Process& http =
        start("http", asUser({"/usr/bin/python3", "-m", "http.server", std::to_string(httpPort_),
                              "--bind", "127.0.0.1", "--directory", dir_.path}));
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::canConnect(httpPort_); })) << http.output();
    start("chromium",
          asUser({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-first-run", "--disable-dev-shm-usage",
                  "--user-data-dir=" + dir_.file("home") + "/chromium",
                  "http://127.0.0.1:" + std::to_string(httpPort_) + "/session_page.html"}));
    for (const char* host : {"127.0.0.1", "korvel.localhost"}) {
        const std::string prefix = std::string("/report?") + host + "%20";
        EXPECT_TRUE(kvlt::eventually(
            [&] { return http.outputContains(prefix + "authorize%3Aauthorized"); }, 120000))
            << host << "\n"
            << http.output() << peer("chromium").output();
        EXPECT_TRUE(kvlt::eventually([&] {
            return http.outputContains(prefix + "version%3A" + KORVEL_SHORT_VERSION_TEXT);
        })) << host
            << "\n"
            << http.output();
        EXPECT_FALSE(http.outputContains(prefix + "error")) << http.output();
    }
}

// The certificate-database lines of a certutil listing that name the endpoint's authority.
std::vector<std::string> listed(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Korvel local endpoint CA ", 0) == 0)
            lines.push_back(line);
    return lines;
}

TEST_F(SessionInstance, TheAuthorityIsTrustedOnceInEveryStoreAndLeavesWithTheRemoval) {
    const std::string nssdb = dir_.file("home") + "/.pki/nssdb";
    const std::string firefox = dir_.file("home") + "/.mozilla/firefox/k4v1.default-release";
    fs::create_directories(firefox);
    ASSERT_EQ(std::system(("chown -R " + std::string(kUser) + " " + dir_.file("home")).c_str()), 0);
    Process& made =
        start("makedb", asUser({"certutil", "-N", "-d", "sql:" + firefox, "--empty-password"}));
    ASSERT_EQ(made.wait(), 0) << made.output();
    const auto certutilList = [&](const std::string& db) {
        Process& list = start("list", asUser({"certutil", "-L", "-d", "sql:" + db}));
        EXPECT_EQ(list.wait(), 0) << list.output();
        return listed(list.output());
    };

    startDispatcher("dispatcher", 8888);
    for (int round = 0; round < 2; ++round) {
        Process& instance = startInstance("instance" + std::to_string(round));
        ASSERT_TRUE(kvlt::eventually([&] { return instance.outputContains(kStoresHoldIt); }))
            << instance.output();
        // The first start adds the authority to both databases, the second finds it there.
        EXPECT_EQ(countOf(instance.output(), "added the local endpoint's certificate authority"),
                  round == 0 ? 2u : 0u)
            << instance.output();
        ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
        instance.wait();
    }
    for (const std::string& db : {nssdb, firefox}) {
        const std::vector<std::string> lines = certutilList(db);
        ASSERT_EQ(lines.size(), 1u) << db;
        EXPECT_NE(lines[0].find("C,,"), std::string::npos) << lines[0];
    }
    // The database's copy is the authority itself.
    Process& exported = start("export", asUser({"certutil", "-L", "-d", "sql:" + nssdb, "-n",
                                                "Korvel local endpoint CA", "-a"}));
    ASSERT_EQ(exported.wait(), 0);
    std::ofstream(dir_.file("exported.pem")) << exported.output();
    Process verify({"openssl", "verify", "-CAfile", dir_.file("exported.pem"),
                    dir_.file("system") + "/wss_certificate.pem"},
                   dir_.file("verify.out"));
    EXPECT_EQ(verify.wait(), 0) << verify.output();

    // Node ws, refusing unverified servers: with the authority as its only own CA it is
    // answered; with Node's built-in roots alone the endpoint is refused.
    startInstance();
    expectAuthorizedWithVersion(exchange("trusting", 8888, kPalvaneOrigin, authorizeAndVersion()));
    Process& untrusting = webClient("untrusting", 8888, kPalvaneOrigin, authorizeAndVersion(), "-");
    untrusting.wait();
    EXPECT_FALSE(untrusting.outputContains("\"event\":\"open\"")) << untrusting.output();
    EXPECT_TRUE(untrusting.outputContains("certificate")) << untrusting.output();

    // The installation puts it into the system store, the removal takes it out of every store.
    const std::string bundle = dir_.file("trust") + "/certs/ca-certificates.crt";
    const std::string authority = kvlt::readText(certificate());
    // The store holds another authority as well, as a machine's always does.
    fs::create_directories(dir_.file("trust") + "/local");
    Process other(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir_.file("other.key"), "-out",
         dir_.file("trust") + "/local/other-ca.crt", "-days", "2", "-subj", "/CN=another CA"},
        dir_.file("other.out"));
    ASSERT_EQ(other.wait(), 0) << other.output();
    Process& install = start("installsvc", {program_, "--installsvc"}, true);
    EXPECT_EQ(install.wait(), 0) << install.output();
    EXPECT_EQ(kvlt::readText(dir_.file("trust") + "/local/korvel-local-ca.crt"), authority);
    EXPECT_NE(kvlt::readText(bundle).find(authority), std::string::npos) << install.output();
    Process& remove = start("removesvc", {program_, "--removesvc"}, true);
    remove.wait();
    EXPECT_TRUE(
        remove.outputContains("took the local endpoint's certificate authority out of " + nssdb))
        << remove.output();
    EXPECT_FALSE(fs::exists(dir_.file("trust") + "/local/korvel-local-ca.crt"));
    EXPECT_EQ(kvlt::readText(bundle).find(authority), std::string::npos);
    EXPECT_NE(
        kvlt::readText(bundle).find(kvlt::readText(dir_.file("trust") + "/local/other-ca.crt")),
        std::string::npos);
    for (const std::string& db : {nssdb, firefox})
        EXPECT_TRUE(certutilList(db).empty()) << db;
}

TEST_F(SessionInstance, FollowsTheDispatcherToAnotherPortAndAcrossRestarts) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const std::string portFile = writableDir() + "/kvlcfg.txt";
    const std::string lotus = std::to_string(kvl::lotusPortOf(uid_ - 999));
    EXPECT_EQ(kvlt::readText(portFile), "websocket:8888;lotus:" + lotus + ";oiwss:8888\n");
    expectAuthorizedWithVersion(exchange("before", 8888, kPalvaneOrigin, authorizeAndVersion()));

    // The dispatcher goes; while it is away, something else takes 8888, so it comes back on 8889.
    peer("dispatcher").kill();
    Process holder({"/usr/bin/python3", "-m", "http.server", "8888", "--bind", "127.0.0.1"},
                   dir_.file("holder.out"));
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::canConnect(8888); }));
    startDispatcher("dispatcher2", 8889);
    ASSERT_TRUE(kvlt::eventually([&] {
        return countOf(instance.output(), "onWssClientConnected!!!") == 2;
    })) << instance.output();
    EXPECT_EQ(kvlt::readText(portFile), "websocket:8889;lotus:" + lotus + ";oiwss:8889\n");
    EXPECT_EQ(countOf(instance.output(), "kvlcfg: websocket:8889"), 1u) << instance.output();

    // The web client reconnects and authorizes again.
    expectAuthorizedWithVersion(exchange("after", 8889, kPalvaneOrigin, authorizeAndVersion()));
}

TEST_F(SessionInstance, ExecuteStartsTheProgramAsTheUserWithTheExactArgumentVector) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    // The program writes who runs it and each argument it got, bracketed, into the user's home.
    const std::string program = dir_.file("record args");
    const std::string argsFile = dir_.file("home") + "/args.txt";
    std::ofstream(program)
        << "#!/bin/sh\n{ id -un; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; "
           "done; } > \"$HOME/args.tmp\" && mv \"$HOME/args.tmp\" \"$HOME/args.txt\"\n";
    ::chmod(program.c_str(), 0755);

    // Shell syntax is plain text; a %NAME% reference takes the value of the instance's own
    // environment. A missing program is logged and not answered: the next reply is the version.
    const std::string line = "'" + program +
                             "' one \"quoted arg\" ; echo injected | cat > pwned $(id) `id` && "
                             "%HOME%";
    const json steps = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send", request("e1", {{"command", "execute"}, {"app", line}}).dump()}},
         {{"send",
           request("e2", {{"command", "execute"}, {"app", "kvlt-ses-no-such-program --flag"}})
               .dump()}},
         {{"send", request("v1", {{"command", "getversion"}}).dump()}},
         {{"waitMessages", 2}},
         {{"sleep", 300}},
         {{"close", 1000}}});
    const std::vector<json> replies = exchange("palvane", 8888, kPalvaneOrigin, steps);
    ASSERT_EQ(replies.size(), 2u) << instance.output();
    EXPECT_EQ(replies[1]["id"], "v1");

    ASSERT_TRUE(kvlt::eventually([&] { return fs::exists(argsFile); })) << instance.output();
    EXPECT_EQ(kvlt::readText(argsFile),
              std::string(kUser) +
                  "\n[one]\n[quoted arg]\n[;]\n[echo]\n[injected]\n[|]\n[cat]\n[>]\n[pwned]\n"
                  "[$(id)]\n[`id`]\n[&&]\n[" +
                  dir_.file("home") + "]\n");
    EXPECT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("couldn't create process, rcode ");
    })) << instance.output();
}

// The faxes one Palvane client received, by fax id: name, announcements, "newfile" size and the
// "chunk" texts in order.
struct ReceivedFax {
    std::string name;
    int announcements = 0;
    std::string filesize;
    std::vector<std::string> chunks;
};

std::map<std::string, ReceivedFax> faxesIn(const std::vector<json>& messages) {
    std::map<std::string, ReceivedFax> faxes;
    for (const json& message : messages) {
        if (message.value("message", "") != "E_FAXPRINTER")
            continue;
        const json& data = message["msgdata"];
        ReceivedFax& fax = faxes[data.value("id", "")];
        const std::string type = data.value("type", "");
        if (type == "printing_start") {
            fax.name = data.value("name", "");
            ++fax.announcements;
        } else if (type == "newfile") {
            fax.filesize = data.value("filesize", "");
        } else if (type == "fileChunk") {
            EXPECT_EQ(data["chunkNum"], fax.chunks.size());
            fax.chunks.push_back(data.value("chunk", ""));
        }
    }
    return faxes;
}

// The bytes of a fax, from its base64 chunks (decoded by base64(1)).
std::string joinedBytes(const ReceivedFax& fax, const std::string& scratch) {
    std::string text;
    for (const std::string& chunk : fax.chunks)
        text += chunk;
    std::ofstream(scratch + ".b64") << text;
    EXPECT_EQ(std::system(("base64 -d '" + scratch + ".b64' > '" + scratch + "'").c_str()), 0);
    return kvlt::readText(scratch);
}

TEST_F(SessionInstance, PrintedFaxesReachPalvaneWholeAlsoWhenItWasAway) {
    // The user's fax folder, with a converted fax left by an earlier run.
    const std::string folder = dir_.file("system") + "/Tavrin/FaxPrinter/" + kUser;
    fs::create_directories(folder);
    (void)std::system(("chown -R " + std::string(kUser) + " " + dir_.file("system")).c_str());
    std::string left(150000, '\0');
    std::mt19937 random(5);
    for (char& c : left)
        c = static_cast<char>(random());
    std::ofstream(folder + "/1700000000000_Ab3dE5fG001_Left.tiff", std::ios::binary) << left;
    // Jobs as the print backend writes them: under "temp_", renamed when complete.
    auto print = [&](const std::string& name, int pages) {
        kvl::pcl::PclJobWriter job;
        job.header(26, 0);
        for (int page = 0; page < pages; ++page)
            job.rectangle(600, 100 + 80 * page, 600, 50, 0).formFeed();
        job.save(dir_.file(name));
        fs::copy_file(dir_.file(name), folder + "/temp_" + name);
        fs::rename(folder + "/temp_" + name, folder + "/" + name);
        return dir_.file(name);
    };

    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    ASSERT_TRUE(
        kvlt::eventually([&] { return instance.outputContains("Expecting FaxPrinter files in"); }));

    // Palvane connects and is ready: the fax left from before comes, then a job printed now.
    const json steps = json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", request("r1", {{"command", "ready"}}).dump()}},
                                    {{"waitMessages", 6}},
                                    {{"waitMessages", 9}},
                                    {{"sleep", 300}},
                                    {{"close", 1000}}});
    Process& palvane = webClient("palvane", 8888, kPalvaneOrigin, steps);
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 6; }))
        << instance.output();
    const std::string job = print("1700000000001_Xy3dE5fG001_Report.pcl", 2);
    EXPECT_EQ(palvane.wait(), 0) << palvane.output();
    std::map<std::string, ReceivedFax> faxes = faxesIn(received(palvane));
    ASSERT_EQ(faxes.size(), 2u) << instance.output();
    std::map<std::string, ReceivedFax> byName;
    for (const auto& [id, fax] : faxes)
        byName[fax.name] = fax;
    const ReceivedFax& leftFax = byName["Left"];
    EXPECT_EQ(leftFax.filesize, "150000");
    ASSERT_EQ(leftFax.chunks.size(), 3u);
    EXPECT_EQ(leftFax.chunks[0].size(), 87384u);
    EXPECT_EQ(leftFax.chunks[1].size(), 87384u);
    EXPECT_EQ(leftFax.chunks[2].size(), 25240u);
    EXPECT_EQ(joinedBytes(leftFax, dir_.file("left.out")), left);
    // The chunks of the printed job join to what pcl2tiff makes of it.
    const std::string reference = dir_.file("reference.tiff");
    ASSERT_EQ(std::system(("'" + (kvlt::binaryDir() + "/utils/pcl/pcl2tiff") + "' '" + job + "' '" +
                           reference + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    joinedBytes(byName["Report"], dir_.file("report.tiff"));
    EXPECT_EQ(
        std::system(("tiffcmp '" + reference + "' '" + dir_.file("report.tiff") + "'").c_str()), 0);

    // Printed while Palvane is away: the fax waits on disk and comes whole once Palvane is back
    // and ready, also when "ready" comes after the held announcement has expired.
    print("1700000000002_Xy3dE5fG001_Later.pcl", 1);
    ASSERT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("fax 'Later' waits for it");
    })) << instance.output();
    const json later = json::array({{{"send", authorizeRequest("a2", "palvane").dump()}},
                                    {{"waitMessages", 1}},
                                    {{"sleep", 30000}},
                                    {{"send", request("r2", {{"command", "ready"}}).dump()}},
                                    {{"waitMessages", 4}},
                                    {{"sleep", 300}},
                                    {{"close", 1000}}});
    faxes = faxesIn(exchange("palvane2", 8888, kPalvaneOrigin, later));
    ASSERT_EQ(faxes.size(), 1u) << instance.output();
    const ReceivedFax& laterFax = faxes.begin()->second;
    EXPECT_EQ(laterFax.name, "Later");
    // The held announcement expired before "ready"; the worker announces the fax anew.
    EXPECT_EQ(laterFax.announcements, 1);
    ASSERT_EQ(laterFax.chunks.size(), 1u);
    EXPECT_EQ(std::to_string(joinedBytes(laterFax, dir_.file("later.tiff")).size()),
              laterFax.filesize);
    EXPECT_TRUE(kvlt::eventually([&] { return fs::is_empty(folder); })) << instance.output();
}

// Whether a TCP socket listens on the port, as ss(8) lists the listening sockets.
bool listening(int port) {
    FILE* ss = ::popen("ss -tlnH", "r");
    if (!ss)
        return false;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, ss)) > 0;)
        text.append(buffer, n);
    ::pclose(ss);
    return text.find(":" + std::to_string(port) + " ") != std::string::npos;
}

json lotusRequest(const std::string& id, const json& msgdata) {
    return {{"id", id}, {"message", "M_LOTUS"}, {"msgdata", msgdata}};
}

// The connection id the instance gave the first web connection from the origin, from its log of
// received texts.
std::string connectionIdOf(const std::string& log, const std::string& origin) {
    const std::size_t at = log.find("] <- '" + origin + "'");
    if (at == std::string::npos)
        return {};
    const std::size_t open = log.rfind('[', at);
    return open == std::string::npos ? std::string() : log.substr(open + 1, at - open - 1);
}

// A Notes client of another user (a copy of sleep named as the client) opens the Lotus endpoint of
// the instance at its session's port; plug-ins of the user (python3 stand-ins speaking NUL-ended
// JSON) and two web clients then talk through it both ways.
TEST_F(SessionInstance, LotusPluginsTalkToTheWebApplicationsOnceAnotherUsersNotesRuns) {
    const int lotusPort = kvl::lotusPortOf(uid_ - 999);
    const std::string plugin = dir_.file("plugin.py");
    fs::copy_file(kvlt::testDataDir() + "/lotus/plugin.py", plugin);
    ::chmod(plugin.c_str(), 0644);
    const std::string notes = dir_.file("notes.exe");
    fs::copy_file("/bin/sleep", notes);
    ::chmod(notes.c_str(), 0755);
    const std::string go1 = dir_.file("go1"), go2 = dir_.file("go2"), go3 = dir_.file("go3");

    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const json steps = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send", lotusRequest("s0", {{"command", "GetStatus"}}).dump()}},
         {{"waitMessages", 2}},
         {{"waitFile", go1}},
         // To every plug-in, to the second only, to every plug-in again.
         {{"send", lotusRequest("d1", {{"command", "dial"}, {"number", "100"}}).dump()}},
         {{"send", lotusRequest("c1", {{"command", "call"}, {"client_id", 2}}).dump()}},
         {{"send", lotusRequest("h1", {{"command", "hangup"}}).dump()}},
         {{"send", lotusRequest("s1", {{"command", "getstatus"}}).dump()}},
         {{"waitMessages", 9}},
         {{"waitFile", go2}},
         {{"send", lotusRequest("s2", {{"command", "getstatus"}}).dump()}},
         {{"waitMessages", 10}},
         {{"waitFile", go3}},
         {{"waitMessages", 11}},
         {{"close", 1000}}});
    Process& palvane = webClient("palvane", 8888, kPalvaneOrigin, steps);
    // Before Notes: no endpoint, and the status says so.
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 2; }))
        << palvane.output();
    EXPECT_EQ(received(palvane)[1],
              (json{{"id", "s0"},
                    {"message", "R_LOTUS"},
                    {"msgdata", {{"type", "status"}, {"status", "notrunning"}}}}));
    EXPECT_FALSE(listening(lotusPort));

    // A second web application; Palvane hears of it in a connection status.
    const json otherSteps = json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                                         {{"waitMessages", 1}},
                                         {{"waitFile", go3}},
                                         {{"sleep", 1000}},
                                         {{"close", 1000}}});
    Process& other =
        webClient("other", 8888, "http://127.0.0.1:" + std::to_string(httpPort_), otherSteps);

    ASSERT_TRUE(kvlt::eventually([&] { return received(other).size() >= 1; })) << other.output();
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 3; }))
        << palvane.output();
    EXPECT_EQ(received(palvane)[2]["msgdata"]["type"], "connectionstatus");

    Process notesClient(
        {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", notes, "300"},
        dir_.file("notes.out"));
    ASSERT_TRUE(kvlt::eventually([&] { return listening(lotusPort); }, 40000)) << instance.output();
    EXPECT_TRUE(instance.outputContains("Lotus application found, name: notes.exe, pid: " +
                                        std::to_string(notesClient.pid())))
        << instance.output();

    const std::vector<std::string> pluginArgs{"/usr/bin/python3", plugin,
                                              std::to_string(lotusPort)};
    kvlt::LinePeer first(asUser(pluginArgs));
    ASSERT_EQ(first.readLine(), "CONNECTED");
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 4; }))
        << instance.output();
    EXPECT_EQ(received(palvane)[3]["msgdata"], (json{{"type", "status"}, {"status", "running"}}));
    kvlt::LinePeer second(asUser(pluginArgs));
    ASSERT_EQ(second.readLine(), "CONNECTED");
    second.writeLine(R"({"hello":2})");
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 5; }))
        << instance.output();

    // A broadcast, a message for the Palvane client alone, an object without "message". What
    // reaches a web connection is the message's outgoing form: "id", "message" and "msgdata".
    const std::string palvaneId = connectionIdOf(instance.output(), kPalvaneOrigin);
    ASSERT_EQ(palvaneId.rfind("wss:", 0), 0u) << instance.output();
    first.writeLine(R"({"message":"E_LOTUS","msgdata":{"presence":"away"}})");
    first.writeLine(json{
        {"message", "R_APP_PALVANE"}, {"id", "p1"}, {"target", palvaneId}, {"msgdata", {{"x", 1}}}}
                        .dump());
    first.writeLine(R"({"presence":"dnd"})");
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 8; }))
        << instance.output();
    std::ofstream(go1) << "go";

    // The requests reached the plug-ins they named.
    EXPECT_EQ(json::parse(first.readLine()), (json{{"command", "dial"}, {"number", "100"}}));
    EXPECT_EQ(json::parse(first.readLine()), (json{{"command", "hangup"}}));
    EXPECT_EQ(json::parse(second.readLine()), (json{{"command", "dial"}, {"number", "100"}}));
    EXPECT_EQ(json::parse(second.readLine()), (json{{"command", "call"}, {"client_id", 2}}));
    EXPECT_EQ(json::parse(second.readLine()), (json{{"command", "hangup"}}));

    // One plug-in leaves: still running; the other leaves: notrunning, broadcast.
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 9; }))
        << instance.output();
    first.writeLine("CLOSE");
    first.wait();
    std::ofstream(go2) << "go";
    ASSERT_TRUE(kvlt::eventually([&] { return received(palvane).size() >= 10; }))
        << instance.output();
    second.writeLine("CLOSE");
    second.wait();
    std::ofstream(go3) << "go";
    EXPECT_EQ(palvane.wait(), 0) << palvane.output();
    EXPECT_EQ(other.wait(), 0) << other.output();

    const std::vector<json> messages = received(palvane);
    ASSERT_EQ(messages.size(), 11u) << palvane.output();
    EXPECT_EQ(messages[4]["message"], "E_LOTUS");
    EXPECT_EQ(messages[4]["msgdata"], (json{{"hello", 2}}));
    EXPECT_EQ(messages[5], (json{{"message", "E_LOTUS"}, {"msgdata", {{"presence", "away"}}}}));
    EXPECT_EQ(messages[6],
              (json{{"id", "p1"}, {"message", "R_APP_PALVANE"}, {"msgdata", {{"x", 1}}}}));
    EXPECT_EQ(messages[7]["message"], "E_LOTUS");
    EXPECT_EQ(messages[7]["msgdata"], (json{{"presence", "dnd"}}));
    EXPECT_EQ(messages[8]["id"], "s1");
    EXPECT_EQ(messages[8]["msgdata"]["status"], "running");
    EXPECT_EQ(messages[9]["id"], "s2");
    EXPECT_EQ(messages[9]["msgdata"]["status"], "running");
    EXPECT_EQ(messages[10]["message"], "E_LOTUS");
    EXPECT_EQ(messages[10]["msgdata"], (json{{"type", "status"}, {"status", "notrunning"}}));
    // The other client had the broadcasts, not what was meant for Palvane's connection.
    const std::vector<json> others = received(other);
    EXPECT_NE(std::find(others.begin(), others.end(), messages[5]), others.end()) << other.output();
    EXPECT_TRUE(std::none_of(others.begin(), others.end(), [](const json& m) {
        return m.value("message", "") == "R_APP_PALVANE";
    })) << other.output();
}

// Without an address book of the desktop, searches and look-ups are answered empty.
TEST_F(SessionInstance, ContactRequestsAreAnsweredEmpty) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const auto phonebook = [](const std::string& id, const json& msgdata) {
        return json{{"id", id}, {"message", "M_PHONEBOOK"}, {"msgdata", msgdata}};
    };
    const json steps = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send",
           phonebook("c1", {{"command", "SearchContacts"}, {"searchtext", "anna"}}).dump()}},
         {{"send",
           phonebook("c2", {{"command", "getcontact"}, {"number", "+44 20 7946 0018"}}).dump()}},
         {{"waitMessages", 3}},
         {{"close", 1000}}});
    Process& client = webClient("palvane", 8888, kPalvaneOrigin, steps);
    const auto sent = std::chrono::system_clock::now();
    EXPECT_EQ(client.wait(), 0) << client.output();
    const std::vector<json> replies = received(client);
    ASSERT_EQ(replies.size(), 3u) << instance.output();
    EXPECT_EQ(replies[1],
              (json{{"id", "c1"},
                    {"message", "R_PHONEBOOK"},
                    {"msgdata", {{"type", "searchcontacts"}, {"contacts", json::array()}}}}));
    EXPECT_EQ(replies[2], (json{{"id", "c2"},
                                {"message", "R_PHONEBOOK"},
                                {"msgdata", {{"type", "getcontact"}, {"contact", nullptr}}}}));
    std::printf("contacts answered within %lld ms of the client's start\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::system_clock::now() - sent)
                                           .count()));
}

// A call link that starts the program when no instance runs: the instance takes its own
// arguments as a later start's, and the call waits for the Palvane client that was here before
// until it is connected and ready.
TEST_F(SessionInstance, ACallLinkThatStartsTheInstanceReachesPalvane) {
    json settings = json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"));
    settings["authorizedApps"] = {
        {"palvane", {{"lastConnect", 1700000000}, {"host", "PBX.example"}, {"port", 443}}}};
    writeSettings(settings);
    startDispatcher("dispatcher", 8888);
    Process& instance = startAsUser("instance", {program_, "tel:123"});
    ASSERT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("onWssClientConnected!!!");
    })) << instance.output();
    ASSERT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("message requires app 'palvane', which is not connected");
    })) << instance.output();

    const json steps = json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", request("r1", {{"command", "ready"}}).dump()}},
                                    {{"waitMessages", 2}},
                                    {{"close", 1000}}});
    const std::vector<json> messages = exchange("palvane", 8888, kPalvaneOrigin, steps);
    const auto call = std::find_if(messages.begin(), messages.end(), [](const json& message) {
        return message.value("message", "") == "E_KORVEL";
    });
    ASSERT_NE(call, messages.end()) << instance.output();
    EXPECT_EQ((*call)["msgdata"],
              (json{{"type", "hotkey"}, {"action", "call"}, {"number", "123"}}));
}

// Without a runtime folder of its session (no XDG_RUNTIME_DIR, no /run/user/<uid>) the instance
// keeps its names and its pipe in a private folder of its own. Another account that made the
// folder the program once used there (/tmp/korvel-<uid>) first, open to all, with the instance's
// lock held and a listener at its pipe's name, neither keeps the instance from starting nor gets
// what the start of a call link hands over: that reaches the instance.
TEST_F(SessionInstance, AnotherAccountCannotHoldTheRuntimeFolderOfASessionWithoutOne) {
    std::error_code ignored;
    // A leftover of an earlier account of the same uid.
    fs::remove_all("/run/user/" + std::to_string(uid_), ignored);
    kvlt::TestUser attacker("kvlt_ses_atk");
    ASSERT_TRUE(attacker.made);
    const std::string planted = "/tmp/korvel-" + std::to_string(uid_);
    fs::remove_all(planted, ignored);
    const std::string prefix = planted + "/com.tavrin.desktop-integration.";
    Process& listener =
        start("planted_pipe",
              attacker.as({"sh", "-c",
                           "mkdir -m 0777 \"$1\" && exec socat -u UNIX-LISTEN:\"$2\",fork "
                           "CREATE:\"$1/stolen\"",
                           "sh", planted, prefix + "pipe-server"}));
    ASSERT_TRUE(kvlt::eventually([&] { return fs::exists(prefix + "pipe-server"); }))
        << listener.output();
    Process& holder =
        start("planted_lock", attacker.as({"sh", "-c",
                                           "exec 9>\"$1\" && flock -n 9 && echo held && "
                                           "exec sleep 600",
                                           "sh", prefix + "service.lock"}));
    ASSERT_TRUE(kvlt::eventually([&] { return holder.outputContains("held"); })) << holder.output();

    const auto withoutSessionFolder = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"env", "-u", "XDG_RUNTIME_DIR"});
        return asUser(argv);
    };
    startDispatcher("dispatcher", 8888);
    Process& instance = start("instance", withoutSessionFolder({program_}));
    ASSERT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("onWssClientConnected!!!");
    })) << instance.output();
    Process& call = start("call", withoutSessionFolder({program_, "tel:123"}));
    EXPECT_EQ(call.wait(), 0) << call.output();
    EXPECT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("pipe message M_CMDARGS from pipe:");
    })) << instance.output()
        << call.output();
    EXPECT_FALSE(fs::exists(planted + "/stolen"));

    // The folder both found: the user's own, private, and recorded in the user's own folder.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const std::string link = writableDir() + "/runtime-" + host;
    std::error_code error;
    const fs::path runtime = fs::read_symlink(link, error);
    ASSERT_FALSE(error) << link;
    struct stat info {};
    ASSERT_EQ(::lstat(runtime.c_str(), &info), 0) << runtime;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, uid_);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_NE(runtime.string(), planted);
    EXPECT_TRUE(fs::exists(runtime / "com.tavrin.desktop-integration.pipe-server"));
    stopPeers();
    fs::remove_all(runtime, ignored);
    fs::remove_all(planted, ignored);
}

// A page of a foreign origin that declares itself Palvane, refused by the user's silence, may
// neither take global keys nor switch activity detection; the maker's Palvane still may.
TEST_F(SessionInstance, AForeignPageClaimingPalvaneSetsNoHotkeyAndNoActivityDetection) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const json attack = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send",
           request("h1", {{"command", "sethotkey"}, {"hotkeys", {{"call", "ctrl+c"}}}}).dump()}},
         {{"send", request("s1", {{"command", "setconfig"},
                                  {"msgdata",
                                   {{"activityDetection", {{"enable", true}, {"interval", 1}}}}}})
                       .dump()}},
         {{"waitMessages", 3}},
         {{"close", 1000}}});
    const std::vector<json> refused = exchange("evil", 8888, "https://evil.example", attack);
    ASSERT_EQ(refused.size(), 3u) << instance.output();
    EXPECT_EQ(refused[0]["msgdata"]["reason"], "notallowed");
    for (const auto& [reply, id] : {std::pair<json, const char*>{refused[1], "h1"},
                                    std::pair<json, const char*>{refused[2], "s1"}}) {
        EXPECT_EQ(reply, (json{{"id", id},
                               {"message", "R_KORVEL"},
                               {"msgdata", {{"reason", "access_denied"}, {"type", "error"}}}}));
    }
    EXPECT_TRUE(instance.outputContains("commandIsNotAllowed")) << instance.output();

    // Nothing of it stayed: the maker's Palvane reads its default key, and it may set its own.
    const json own = json::array(
        {{{"send", authorizeRequest("a2", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send", request("g1", {{"command", "gethotkey"}}).dump()}},
         {{"waitMessages", 2}},
         {{"send", request("s2", {{"command", "setconfig"},
                                  {"msgdata",
                                   {{"activityDetection", {{"enable", true}, {"interval", 30}}}}}})
                       .dump()}},
         {{"send", request("g2", {{"command", "gethotkey"}}).dump()}},
         {{"waitMessages", 3}},
         {{"close", 1000}}});
    const std::vector<json> answers = exchange("palvane", 8888, kPalvaneOrigin, own);
    ASSERT_EQ(answers.size(), 3u) << instance.output();
    EXPECT_EQ(answers[0]["msgdata"]["status"], "authorized");
    EXPECT_EQ(answers[1]["id"], "g1");
    EXPECT_NE(answers[1]["msgdata"].value("call", ""), "ctrl+c") << answers[1];
    EXPECT_EQ(answers[2]["id"], "g2");
    EXPECT_TRUE(kvlt::eventually([&] {
        const json stored =
            json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"), nullptr, false);
        return stored.is_object() &&
               stored.value("activityDetection", json::object()).value("interval", 0) == 30;
    })) << kvlt::readText(writableDir() + "/kvlsettings.json");
}

// With the fault the user's settings name, the instance simulates it: "crash" ends the process at
// the first new web connection.
TEST_F(SessionInstance, TheCrashFaultOfTheSettingsEndsTheInstanceAtTheFirstConnection) {
    json settings = json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"));
    settings["connection_issue"] = "crash";
    writeSettings(settings);
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    webClient("client", 8888, kPalvaneOrigin,
              json::array({{{"send", request("v1", {{"command", "getversion"}}).dump()}},
                           {{"waitMessages", 1}}}));
    EXPECT_EQ(instance.wait(), 128 + SIGABRT) << instance.output();
    EXPECT_TRUE(instance.outputContains("simulating crash issue")) << instance.output();
}

// A debug-level run of the system side's dispatcher and of the user's instance, read as another
// local account and as whoever gets the logs would read them: the secrets a web application sends
// are in no log, the logs are their owners' alone, and a text cannot make up a log line.
TEST_F(SessionInstance, DebugLogsHoldNoSecretAndOnlyTheirOwnerReadsThem) {
    json settings = json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"));
    settings["log_level"] = "debug";
    writeSettings(settings);
    // The folders as on a machine: the machine-wide one and the way to the user's folder open to
    // everyone, so that only the logs' own modes and their folders' keep other accounts out. The
    // user's folder is there already, readable to all, as an older version left it.
    for (const std::string& folder :
         {dir_.file("system"), dir_.file("home"), dir_.file("home") + "/.config",
          dir_.file("home") + "/.config/Tavrin", writableDir()})
        ::chmod(folder.c_str(), 0755);
    std::ofstream(dir_.file("system") + "/dissettings.json") << R"({"log_level": "debug"})";
    startDispatcher("dispatcher", 8888, true);
    Process& instance = startInstance();

    const char* secrets[] = {"pbx-pw",  "user-pw", "api-k3y", "sess-t0k", "cred-s3cret",
                             "hdr-t0k", "url-pw",  "qry-t0k", "form-pw",  "basic-pw"};
    json authorize = authorizeRequest("a1", "palvane");
    json& data = authorize["msgdata"]["msgdata"];
    data["pbx"]["password"] = "pbx-pw";
    data["user"]["password"] = "user-pw";
    data["apiKey"] = "api-k3y";
    data["session"] = {{"sessionToken", "sess-t0k"}};
    data["credentials"] = {{"secret", "cred-s3cret"}};
    const json http = request(
        "h1", {{"command", "httprequest"},
               {"params",
                {{"url", "http://admin:url-pw@127.0.0.1:1/api?lang=en&access_token=qry-t0k"},
                 {"method", "POST"},
                 {"httpheader", {"Accept: */*", "Authorization: Bearer hdr-t0k"}},
                 {"postfields", "user=100&password=form-pw"},
                 {"username", "admin"},
                 {"password", "basic-pw"}}}});
    const std::string forged = "01/01/2026 00:00:00.000000|00001|info |Fake.cpp:1 () forged";
    const json fake = {{"id", "f1"}, {"message", "M_TEST\n" + forged}, {"msgdata", json::object()}};
    const json steps = json::array({{{"send", authorize.dump()}},
                                    {{"waitMessages", 1}},
                                    {{"send", http.dump()}},
                                    {{"waitMessages", 2}},
                                    {{"send", fake.dump()}},
                                    {{"send", request("v1", {{"command", "getversion"}}).dump()}},
                                    {{"waitMessages", 3}, {"type", "R_KORVEL"}},
                                    {{"close", 1000}}});
    Process& client = webClient("palvane", 8888, kPalvaneOrigin, steps);
    ASSERT_EQ(client.wait(), 0) << client.output();
    ASSERT_EQ(received(client).at(0)["msgdata"]["status"], "authorized");

    const std::string instanceLog = writableDir() + "/kvllog.txt";
    const std::string dispatcherLog = dir_.file("system") + "/displog.txt";
    const std::string logs[] = {instanceLog, dispatcherLog, dir_.file("instance.out"),
                                dir_.file("dispatcher.out")};
    // The texts did reach the logs at debug level, the fake type among them.
    EXPECT_TRUE(kvlt::eventually([&] {
        return kvlt::readText(instanceLog).find(R"("type":"version")") != std::string::npos;
    })) << kvlt::readText(instanceLog);
    EXPECT_NE(kvlt::readText(dispatcherLog).find("READ <<< "), std::string::npos);
    EXPECT_NE(instance.output().find("M_TEST\\n01/01/2026"), std::string::npos);
    for (const std::string& log : logs) {
        const std::string text = kvlt::readText(log);
        for (const char* secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << log;
        EXPECT_EQ(text.find("\n" + forged), std::string::npos) << log;
    }

    // Another local account opens neither log.
    struct stat st {};
    ASSERT_EQ(::stat(writableDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    kvlt::TestUser other("kvlt_ses_other");
    ASSERT_TRUE(other.made);
    for (const std::string& log : {instanceLog, dispatcherLog}) {
        ASSERT_EQ(::stat(log.c_str(), &st), 0) << log;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << log;
        Process reader(other.as({"cat", log}), dir_.file("reader.out"));
        EXPECT_NE(reader.wait(), 0) << log;
        EXPECT_EQ(reader.output().find("READ <<<"), std::string::npos);
        EXPECT_EQ(reader.output().find("content: "), std::string::npos);
    }
}

// The log level is the user's: a page that asks for debug gets nothing, at once or after a start.
TEST_F(SessionInstance, APageCannotRaiseTheLogLevel) {
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const json steps = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 1}},
         {{"send", request("s1", {{"command", "setconfig"}, {"msgdata", {{"log_level", "debug"}}}})
                       .dump()}},
         {{"send", request("v1", {{"command", "getversion"}}).dump()}},
         {{"waitMessages", 2}},
         {{"close", 1000}}});
    Process& client = webClient("palvane", 8888, kPalvaneOrigin, steps);
    ASSERT_EQ(client.wait(), 0) << client.output();
    EXPECT_TRUE(kvlt::eventually([&] {
        return instance.outputContains("setting 'log_level' cannot be changed by applications");
    })) << instance.output();
    ::kill(instance.pid(), SIGTERM);
    EXPECT_NE(instance.wait(), -1);
    const json saved =
        json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"), nullptr, false);
    EXPECT_NE(saved.value("log_level", "info"), "debug") << saved;
    EXPECT_EQ(instance.output().find("content: "), std::string::npos);
}

// The instance on a private X server, its display reachable for the test user (the server's
// socket is open to local clients); the test's own X clients use the same display.
class SessionDesktop : public SessionInstance {
  protected:
    void SetUp() override {
        SessionInstance::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        xvfb_ = std::make_unique<kvlt::XvfbServer>();
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }
    void TearDown() override {
        SessionInstance::TearDown();  // the peers end while their display still exists
        xvfb_.reset();
        ::unsetenv("DISPLAY");
    }

    // Presses the keys until the instance took its n-th trigger: the hotkey thread grabs a
    // combination a moment after the start or the "sethotkey", and a press before that goes to
    // the focused window.
    void pressUntilTriggered(const Process& instance, std::size_t triggers,
                             const std::string& keys) {
        ASSERT_TRUE(kvlt::eventually([&] {
            if (kvlt::run({"xdotool", "key", keys}) != 0)
                return false;
            return kvlt::eventually(
                [&] { return countOf(instance.output(), "' triggered") >= triggers; }, 2000);
        })) << instance.output();
    }

    std::unique_ptr<kvlt::XvfbServer> xvfb_;
};

TEST_F(SessionDesktop, HotkeyCallsTheSelectedNumberAndLeavesTheClipboardAlone) {
    const std::string clipboard = "the user's clipboard, untouched";
    std::unique_ptr<kvlt::Peer> xclip =
        kvlt::holdSelection("clipboard", dir_.file("clipboard.txt"), clipboard);
    ASSERT_TRUE(xclip);
    // The instance's shutdown steps show at debug level.
    json settings = json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"));
    settings["log_level"] = "debug";
    writeSettings(settings);
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();

    // One Palvane client: the default key with a number selected, then a key of its own choice
    // with nothing selected.
    const json steps = json::array(
        {{{"send", authorizeRequest("a1", "palvane").dump()}},
         {{"waitMessages", 2}},
         {{"send", request("s1", {{"command", "sethotkey"}, {"hotkeys", {{"call", "ctrl+alt+m"}}}})
                       .dump()}},
         {{"send", request("g1", {{"command", "gethotkey"}}).dump()}},
         {{"waitMessages", 4}},
         {{"close", 1000}}});
    Process& client = webClient("palvane", 8888, kPalvaneOrigin, steps);
    ASSERT_TRUE(kvlt::eventually([&] { return received(client).size() == 1; })) << client.output();

    {
        std::unique_ptr<kvlt::Peer> xterm = kvlt::startXtermWithSelectedLine("+49 (30) 1234567");
        ASSERT_TRUE(xterm);
        pressUntilTriggered(instance, 1, "F11");
        // The client asks for its own key as soon as the event is in: the answer may follow
        // before the next look.
        ASSERT_TRUE(kvlt::eventually([&] { return received(client).size() >= 2; }))
            << instance.output() << client.output();
    }
    // The terminal is gone, and with it the selection.
    ASSERT_TRUE(kvlt::eventually([&] { return received(client).size() >= 3; })) << client.output();
    pressUntilTriggered(instance, 2, "ctrl+alt+m");
    EXPECT_EQ(client.wait(), 0) << client.output();

    const std::vector<json> messages = received(client);
    ASSERT_EQ(messages.size(), 4u) << client.output();
    EXPECT_EQ(messages[0]["msgdata"]["status"], "authorized");
    EXPECT_EQ(messages[1]["message"], "E_KORVEL") << messages[1];
    EXPECT_EQ(messages[1]["msgdata"],
              (json{{"action", "call"}, {"type", "hotkey"}, {"number", "+49(30)1234567"}}));
    // A successful "sethotkey" is not answered; the binding reads back as sent.
    EXPECT_EQ(messages[2]["id"], "g1");
    EXPECT_EQ(messages[2]["msgdata"], (json{{"call", "ctrl+alt+m"}, {"type", "gethotkey"}}));
    EXPECT_EQ(messages[3]["message"], "E_KORVEL") << messages[3];
    EXPECT_EQ(messages[3]["msgdata"], (json{{"action", "call"}, {"type", "hotkey"}}));
    EXPECT_TRUE(
        instance.outputContains("couldn't get selected text: platform api returned error -10"))
        << instance.output();

    EXPECT_EQ(kvlt::selectionText("clipboard"), clipboard);

    // Stopped by a signal, the instance gives every grabbed key back before its hotkey table goes,
    // and ends the clipboard window before the program ends.
    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    ASSERT_NE(instance.wait(), -1) << instance.output();
    const std::string log = instance.output();
    const std::size_t cleared = log.find("sending WM_CLEAR_HOTKEYS");
    const std::size_t windowStopped = log.find("STOP clipboard window thread");
    const std::size_t exited = log.find("WinMain exit");
    EXPECT_NE(cleared, std::string::npos) << log;
    EXPECT_NE(exited, std::string::npos) << log;
    // The table's own withdrawals are the last updates of the hotkey thread.
    EXPECT_LT(cleared, log.rfind("sending WM_UPDATE_HOTKEY")) << log;
    EXPECT_LT(windowStopped, exited) << log;
}

// The wall-clock times (ms) at which a ws_client.js peer received its "activity" events.
std::vector<long long> activityTimes(const Process& client) {
    std::vector<long long> times;
    std::istringstream in(client.output());
    for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line, nullptr, false);
        if (!event.is_object() || event.value("event", "") != "message")
            continue;
        const json message = json::parse(event.value("data", ""), nullptr, false);
        if (message.is_object() && message.value("message", "") == "E_KORVEL" &&
            message["msgdata"] == json{{"type", "activity"}})
            times.push_back(event.value("at", 0LL));
    }
    return times;
}

// Where the threads of the processes in a peer's group are, and where the pointer is: what a
// failed wait on the desktop leaves to go on.
std::string desktopState(const Process& peer, const std::string& file) {
    Process state({"sh", "-c",
                   "xdotool getmouselocation; for p in $(pgrep -g " + std::to_string(peer.pid()) +
                       "); do gdb -p $p -batch -ex 'thread apply all bt' 2>&1; done"},
                  file);
    state.wait();
    return state.output();
}

long long wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The pointer moved by xdotool on the instance's display: activity events come at most once per
// interval while the user moves it, a "ready" pushes the next one back by an interval, and once
// the pointer rests no event follows but the one for the last move. An interval of 0 and the
// force-disable setting are stored as detection off.
TEST_F(SessionDesktop, PointerMovesGiveActivityEventsAtMostOncePerInterval) {
    constexpr long long kIntervalMs = 2000;
    // Margin for the 250 ms passes of the detection and for the delivery to the client.
    constexpr long long kSlackMs = 150;
    json settings = json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"));
    settings["activityDetection"] = {{"enable", true}, {"interval", kIntervalMs / 1000}};
    writeSettings(settings);
    startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();

    const std::string rested = dir_.file("rested");
    const json setOff =
        request("o1", {{"command", "setconfig"},
                       {"msgdata", {{"activityDetection", {{"enable", true}, {"interval", 0}}}}}});
    const json steps = json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                                    {{"waitMessages", 4}},
                                    {{"sleep", 700}},
                                    {{"send", request("r1", {{"command", "ready"}}).dump()}},
                                    {{"waitMessages", 5}},
                                    {{"waitFile", rested}},
                                    {{"sleep", 3 * kIntervalMs}},
                                    {{"send", setOff.dump()}},
                                    {{"sleep", 500}},
                                    {{"close", 1000}}});
    Process mover({"sh", "-c",
                   "while :; do xdotool mousemove_relative 1 1 || echo \"move: $?\"; "
                   "xdotool mousemove_relative -- -1 -1 || echo \"move back: $?\"; sleep 0.05; "
                   "done"},
                  dir_.file("mover.out"));
    Process& client = webClient("palvane", 8888, kPalvaneOrigin, steps);
    ASSERT_TRUE(kvlt::eventually([&] { return activityTimes(client).size() >= 4; }, 60000))
        << instance.output() << client.output() << mover.output()
        << desktopState(instance, dir_.file("state.out"));
    mover.kill();
    const long long restedAt = wallClockMs();
    std::ofstream(rested) << "go";
    EXPECT_EQ(client.wait(), 0) << client.output();

    const std::vector<long long> times = activityTimes(client);
    ASSERT_GE(times.size(), 4u) << client.output();
    for (std::size_t i = 1; i < 3; ++i)
        EXPECT_GE(times[i] - times[i - 1], kIntervalMs - kSlackMs) << i;
    // "ready" came 700 ms after the third event: the fourth comes an interval after the "ready".
    EXPECT_GE(times[3] - times[2], 700 + kIntervalMs - kSlackMs);
    // Resting: at most the event for the last move.
    const auto afterRest =
        std::count_if(times.begin(), times.end(), [&](long long at) { return at > restedAt; });
    EXPECT_LE(afterRest, 1) << client.output();

    // An interval of 0 is detection off, and is stored so.
    const auto storedDetection = [&] {
        const json stored =
            json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"), nullptr, false);
        return stored.is_object() ? stored.value("activityDetection", json()) : json();
    };
    const json off = {{"enable", false}, {"interval", 0}};
    EXPECT_TRUE(kvlt::eventually([&] { return storedDetection() == off; })) << storedDetection();
    EXPECT_TRUE(instance.outputContains("activity detection is now disabled"));

    // Forced off in the settings file: a configuration that is on is stored off at the start.
    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    instance.wait();
    settings = json::parse(kvlt::readText(writableDir() + "/kvlsettings.json"));
    settings["activityDetection"] = {{"enable", true}, {"interval", 30}};
    settings["activity_detection_force_disable"] = true;
    writeSettings(settings);
    Process& forced = startInstance();
    EXPECT_TRUE(kvlt::eventually([&] { return storedDetection() == off; })) << storedDetection();
    EXPECT_TRUE(
        forced.outputContains("updating user activity settings, enable: false, interval: 0"))
        << forced.output();
}

// The resident memory of a process in MiB, from /proc; -1 when it cannot be read.
long residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// The last JSON line of the output whose "event" is the name, or null.
json lastEvent(const std::string& output, const std::string& name) {
    json found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() != '{')
            continue;
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == name)
            found = event;
    }
    return found;
}

// Clients of the load test. Every authorize tells every admitted client the new list, so the
// traffic grows with the square of the clients: the sanitizer builds, several times slower, check
// the same paths with fewer of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLoadClients = 100;
#else
constexpr int kLoadClients = 500;
#endif

// 500 Palvane clients at once, each authorizing and then asking ten times: every one is answered
// while dispatcher and instance keep their memory bounded and give it back once the clients left;
// the dispatcher then takes connections of that origin up to 512 only, and still those of another.
TEST_F(SessionInstance, FiveHundredClientsAreAnsweredAndConnectionsOfOneOriginAreBounded) {
    Process& dispatcher = startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const long dispatcherStart = residentMiB(dispatcher.pid());
    const long instanceStart = residentMiB(instance.pid());

    const std::string control = dir_.file("control");
    fs::create_directory(control);
    ::chmod(control.c_str(), 0777);
    const std::string script = dir_.file("many_clients.js");
    fs::copy_file(kvlt::testDataDir() + "/service/many_clients.js", script);
    const std::string planFile = dir_.file("plan.json");
    std::ofstream(planFile) << json{
        {"origin", kPalvaneOrigin},
        {"clients", kLoadClients},
        {"requests", 10},
        {"authorize", authorizeRequest("a1", "palvane").dump()},
        {"request", request("v1", {{"command", "getversion"}}).dump()},
        {"extraOrigin", "https://other.example"},
        {"fillTo", 512},
        {"controlDir", control}}.dump();
    ::chmod(planFile.c_str(), 0644);
    Process& load =
        start("load", asUser({"node", script, "wss://127.0.0.1:8888", certificate(), planFile}));
    long dispatcherPeak = dispatcherStart;
    long instancePeak = instanceStart;
    auto sample = [&] {
        dispatcherPeak = std::max(dispatcherPeak, residentMiB(dispatcher.pid()));
        instancePeak = std::max(instancePeak, residentMiB(instance.pid()));
    };
    ASSERT_TRUE(kvlt::eventually(
        [&] {
            sample();
            return !lastEvent(load.output(), "loaded").is_null();
        },
        240000))
        << load.output();
    EXPECT_EQ(lastEvent(load.output(), "loaded")["complete"], kLoadClients) << load.output();

    std::ofstream(control + "/limit") << "go";
    ASSERT_TRUE(
        kvlt::eventually([&] { return !lastEvent(load.output(), "limit").is_null(); }, 120000))
        << load.output();
    const json limit = lastEvent(load.output(), "limit");
    EXPECT_EQ(limit["opened"], 512) << limit;
    EXPECT_EQ(limit["lastStatus"], 503) << limit;
    EXPECT_EQ(limit["extraStatus"], "open") << limit;
    EXPECT_TRUE(dispatcher.outputContains("refused with 503"));

    std::ofstream(control + "/close") << "go";
    ASSERT_TRUE(
        kvlt::eventually([&] { return !lastEvent(load.output(), "closed").is_null(); }, 120000))
        << load.output();
    // The dispatcher saw every web connection go (and tells the instance of each).
    ASSERT_TRUE(kvlt::eventually(
        [&] { return countOf(dispatcher.output(), " disconnected") >= 513; }, 120000));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Memory is measured where the allocator is the product's.
    EXPECT_LT(dispatcherPeak, 300) << "MiB";
    EXPECT_LT(instancePeak, 300) << "MiB";
    // Both give back what the clients made them hold.
    EXPECT_TRUE(kvlt::eventually(
        [&] {
            return residentMiB(dispatcher.pid()) < dispatcherStart + 50 &&
                   residentMiB(instance.pid()) < instanceStart + 50;
        },
        30000))
        << "dispatcher " << dispatcherStart << " -> " << residentMiB(dispatcher.pid())
        << " MiB, instance " << instanceStart << " -> " << residentMiB(instance.pid()) << " MiB";
#endif
    std::printf("dispatcher %ld -> peak %ld -> %ld MiB; instance %ld -> peak %ld -> %ld MiB\n",
                dispatcherStart, dispatcherPeak, residentMiB(dispatcher.pid()), instanceStart,
                instancePeak, residentMiB(instance.pid()));
}

// A page that does not read for a while holds up only what is sent to it: another page of the
// same session gets every broadcast of a stream of them at once, the paused one is not closed,
// and once it reads again it gets all of its own, in the order they were sent.
TEST_F(SessionInstance, APausedPageHoldsOnlyItsOwnBroadcastsAndGetsThemAllWhenItReadsAgain) {
    Process& dispatcher = startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    // 45 MB of broadcasts, each under the size at which texts to Palvane go in chunks: more than
    // the dispatcher holds for a page before the instance keeps the rest.
    constexpr int kBroadcasts = 500;
    json broadcast =
        request("b1", {{"command", "sendbroadcast"},
                       {"broadcast",
                        {{"message", "E_SEQ"},
                         {"msgdata", {{"seq", "#SEQ#"}, {"blob", std::string(90000, 'b')}}}}}});
    const std::string resume = dir_.file("resume");
    Process& paused = webClient("paused", 8888, kPalvaneOrigin,
                                json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                                             {{"waitMessages", 1}},
                                             {{"quiet", true}},
                                             {{"pauseUntil", resume}},
                                             {{"waitMessages", kBroadcasts}, {"type", "E_SEQ"}},
                                             {{"close", 1000}}}));
    ASSERT_TRUE(kvlt::eventually([&] { return paused.outputContains("\"event\":\"message\""); }))
        << paused.output();
    Process& attentive = webClient(
        "attentive", 8888, kPalvaneOrigin,
        json::array({{{"send", authorizeRequest("a2", "palvane").dump()}},
                     {{"waitMessages", 1}},
                     {{"quiet", true}},
                     {{"send", broadcast.dump()}, {"times", kBroadcasts}, {"number", "\"#SEQ#\""}},
                     {{"waitMessages", kBroadcasts}, {"type", "E_SEQ"}},
                     {{"close", 1000}}}));
    const auto expectAll = [&](Process& page) {
        const json close = lastEvent(page.output(), "close");
        EXPECT_EQ(close["code"], 1000) << close;
        EXPECT_EQ(close["types"]["E_SEQ"], kBroadcasts) << close;
        EXPECT_EQ(close["sequences"]["E_SEQ"],
                  (json{{"first", 0}, {"last", kBroadcasts - 1}, {"inOrder", true}}))
            << close;
    };
    EXPECT_EQ(attentive.wait(), 0);
    expectAll(attentive);
    // The paused page was held at the instance, not at the session's link, nor closed.
    EXPECT_TRUE(instance.outputContains("is full: its queue is held")) << instance.output();
    EXPECT_FALSE(dispatcher.outputContains("peer does not read")) << dispatcher.output();
    EXPECT_TRUE(lastEvent(paused.output(), "close").is_null()) << paused.output();

    std::ofstream(resume) << "go";
    EXPECT_EQ(paused.wait(), 0);
    expectAll(paused);
    EXPECT_TRUE(instance.outputContains("drained: its queue goes on")) << instance.output();
}

// A web application that stops reading is closed with 1008 at the first bound it reaches, while
// another one receives every broadcast of the same stream: with less than the instance's queue
// bound for it, once it took none of what the dispatcher holds for it for a while; with more, once
// the instance's queue for it is past that bound.
TEST_F(SessionInstance,
       APausedReaderIsClosedAtTheFirstBoundItReachesWhileAnotherGetsEveryBroadcast) {
    Process& dispatcher = startDispatcher("dispatcher", 8888);
    Process& instance = startInstance();
    const struct {
        const char* name;
        int rounds;  // of 4.5 MB
        Process& logger;
        const char* closedBy;
    } cases[] = {{"stall", 7, dispatcher, "peer does not read"},
                 {"queue", 20, instance, "outgoing queue of connection"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string resume = dir_.file(std::string(c.name) + ".resume");
        const json paused = json::array({{{"send", authorizeRequest("a1", "palvane").dump()}},
                                         {{"waitMessages", 1}},
                                         {{"quiet", true}},
                                         {{"pauseUntil", resume}},
                                         {{"sleep", 60000}}});
        Process& slow = webClient(std::string(c.name) + "_slow", 8888, kPalvaneOrigin, paused);
        ASSERT_TRUE(kvlt::eventually([&] { return slow.outputContains("\"event\":\"message\""); }))
            << slow.output();

        // Broadcasts each under the size at which texts to Palvane go in chunks, sent in rounds
        // that the reader takes in before the next.
        const int perRound = 50;
        const std::string broadcast =
            request("b1",
                    {{"command", "sendbroadcast"},
                     {"broadcast",
                      {{"message", "E_PROBE"}, {"msgdata", {{"blob", std::string(90000, 'b')}}}}}})
                .dump();
        json steps = json::array({{{"send", authorizeRequest("a2", "palvane").dump()}},
                                  {{"waitMessages", 1}},
                                  {{"quiet", true}}});
        for (int round = 1; round <= c.rounds; ++round) {
            steps.push_back({{"send", broadcast}, {"times", perRound}});
            steps.push_back({{"waitMessages", round * perRound}, {"type", "E_PROBE"}});
        }
        steps.push_back({{"close", 1000}});
        Process& reader = webClient(std::string(c.name) + "_reader", 8888, kPalvaneOrigin, steps);
        ASSERT_TRUE(kvlt::eventually([&] { return c.logger.outputContains(c.closedBy); }, 120000))
            << c.logger.output();
        std::ofstream(resume) << "go";
        EXPECT_EQ(reader.wait(), 0);
        const json readerClose = lastEvent(reader.output(), "close");
        EXPECT_EQ(readerClose["types"]["E_PROBE"], c.rounds * perRound) << readerClose;
        ASSERT_TRUE(
            kvlt::eventually([&] { return !lastEvent(slow.output(), "close").is_null(); }, 30000));
        const json slowClose = lastEvent(slow.output(), "close");
        EXPECT_EQ(slowClose["code"], 1008) << slowClose;
        EXPECT_EQ(slowClose["reason"], "output queue full") << slowClose;
        EXPECT_LT(slowClose["types"].value("E_PROBE", 0), c.rounds * perRound) << slowClose;
    }
    EXPECT_EQ(countOf(dispatcher.output(), "peer does not read"), 1u);
    EXPECT_EQ(countOf(instance.output(), "outgoing queue of connection"), 1u);
}

}  // namespace
