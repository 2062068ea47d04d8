// Connection set-up at the dispatcher: the program's dispatcher process (which looks up the
// process behind every connection) beside a Node `ws` TLS server with the same certificate, both
// met by the same Node `ws` clients of a user's session (open_clients.js). Then the load of 500
// Palvane clients through the dispatcher and a per-session instance. See README.md.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "support/Processes.h"
#include "support/ProgramEnvironment.h"
#include "support/TestPaths.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kUserName = "kvlb_dis_open";
constexpr int kBurst = 500;
constexpr int kSerial = 200;
constexpr int kRounds = 3;
constexpr int kLoadClients = 500;
constexpr int kLoadBudgetMs = 5000;

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The last JSON line of a peer's output whose "event" is the name, or null.
json lastEvent(const kvlt::Process& peer, const std::string& name) {
    json found;
    std::istringstream lines(peer.output());
    for (std::string line; std::getline(lines, line);) {
        json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == name)
            found = event;
    }
    return found;
}

class Rig {
  public:
    bool start() {
        ::chmod(dir_.path.c_str(), 0755);
        if (::geteuid() == 0) {
            // The dispatcher binds a peer to the session of its process's user: the clients and
            // the instance run as a user of their own, the dispatcher as root (the system side).
            user_ = std::make_unique<kvlt::TestUser>(kUserName, dir_.file("home"));
            if (!user_->made) {
                std::fprintf(stderr, "useradd %s failed\n", kUserName);
                return false;
            }
        }
        // The program as it is shipped, where the user may run it.
        program_ = dir_.file("korvel");
        fs::copy_file(kvlt::binaryDir() + "/korvel", program_);
        fs::copy(kvlt::binaryDir() + "/resources", dir_.file("resources"),
                 fs::copy_options::recursive);
        script_ = dir_.file("open_clients.js");
        fs::copy_file(kvlt::sourceDir() + "/bench/dispatcher/open_clients.js", script_);
        for (const char* sub : {"system", "systemrun", "home", "run"}) {
            fs::create_directories(dir_.file(sub));
            ::chmod(dir_.file(sub).c_str(), 0755);
        }
        ::chmod(dir_.file("systemrun").c_str(), 01777);
        if (user_) {
            for (const char* sub : {"home", "run"})
                (void)::chown(dir_.file(sub).c_str(), static_cast<uid_t>(user_->uid),
                              static_cast<gid_t>(user_->gid));
            ::chmod(dir_.file("run").c_str(), 0700);
        }

        dispatcher_ = start("dispatcher", {program_, "--dispatcher"}, false);
        if (!kvlt::eventually([&] { return !dispatcherPort().empty(); }, 20000)) {
            std::fprintf(stderr, "the dispatcher does not listen:\n%s\n",
                         dispatcher_->output().c_str());
            return false;
        }
        nodePort_ = kvlt::freePort();
        const std::string system = dir_.file("system");
        node_ = std::make_unique<kvlt::Process>(
            std::vector<std::string>{"node", kvlt::sourceDir() + "/bench/wss/ws_echo_server.js",
                                     std::to_string(nodePort_), wss::certificatePath(system),
                                     system + "/" + wss::kPrivateKeyFileName},
            dir_.file("node.out"), environment());
        return kvlt::eventually([&] { return node_->outputContains("listening"); });
    }

    std::string dispatcherPort() const {
        const std::string text = dispatcher_->output();
        const std::string marker = "context created on port ";
        const std::size_t at = text.find(marker);
        if (at == std::string::npos)
            return {};
        return text.substr(
            at + marker.size(),
            text.find_first_not_of("0123456789", at + marker.size()) - at - marker.size());
    }
    std::string dispatcherUrl() const { return "wss://127.0.0.1:" + dispatcherPort(); }
    std::string nodeUrl() const { return "wss://127.0.0.1:" + std::to_string(nodePort_); }

    // Runs the clients to their end; the event they printed, null when they failed.
    json clients(const std::string& name, const std::vector<std::string>& args,
                 const std::string& event) {
        std::vector<std::string> argv{"node", script_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::unique_ptr<kvlt::Process> peer = start(name, argv, true);
        if (peer->wait(600000) != 0) {
            std::fprintf(stderr, "%s failed:\n%s\n", name.c_str(), peer->output().c_str());
            return nullptr;
        }
        return lastEvent(*peer, event);
    }
    std::string authority() const { return wss::authorityCertificatePath(dir_.file("system")); }

    // The per-session instance of the user, connected to the dispatcher, with the origin allowed.
    bool startInstance() {
        const std::string config = dir_.file("home") + "/.config/Tavrin/Korvel";
        fs::create_directories(config);
        std::ofstream(config + "/kvlsettings.json") << json{
            {"analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort())},
            {"whitelist", {{kOrigin, true}}}}.dump();
        if (user_)
            (void)std::system(
                ("chown -R " + std::string(kUserName) + " " + dir_.file("home")).c_str());
        instance_ = start("instance", {program_}, true);
        return kvlt::eventually(
            [&] { return instance_->outputContains("onWssClientConnected!!!"); }, 60000);
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    std::map<std::string, std::string> environment() const {
        return kvlt::programEnvironment(dir_.path);
    }
    std::unique_ptr<kvlt::Process> start(const std::string& name,
                                         const std::vector<std::string>& argv, bool asUser) {
        std::map<std::string, std::string> env = environment();
        if (!asUser) {
            // The system side keeps its runtime names apart from the user's.
            env["XDG_RUNTIME_DIR"] = dir_.file("systemrun");
            env["HOME"] = dir_.file("system");
        }
        return std::make_unique<kvlt::Process>(asUser && user_ ? user_->as(argv) : argv,
                                               dir_.file(name + ".out"), env);
    }

    kvlt::TempDir dir_{"kvl_wss_test_"};
    std::unique_ptr<kvlt::TestUser> user_;
    std::string program_;
    std::string script_;
    int nodePort_ = 0;
    std::unique_ptr<kvlt::Process> dispatcher_;
    std::unique_ptr<kvlt::Process> node_;
    std::unique_ptr<kvlt::Process> instance_;
};

struct OpenFigures {
    double opensPerSecond = 0;
    double serialP50Ms = 0;
    bool complete = true;
};

// One round against one server: the burst, then the serial opens.
bool round(Rig& rig, const std::string& kind, const std::string& url, OpenFigures& figures) {
    const json burst = rig.clients(
        kind + "_burst", {"burst", url, rig.authority(), kOrigin, std::to_string(kBurst)}, "burst");
    const json serial =
        rig.clients(kind + "_serial",
                    {"serial", url, rig.authority(), kOrigin, std::to_string(kSerial)}, "serial");
    if (burst.is_null() || serial.is_null())
        return false;
    figures.complete = burst["opened"] == kBurst && serial["failed"] == 0;
    const double ms = burst["ms"].get<double>();
    figures.opensPerSecond = ms > 0 ? burst["opened"].get<double>() * 1000.0 / ms : 0;
    figures.serialP50Ms = median(serial["latencies"].get<std::vector<double>>());
    if (!figures.complete)
        std::printf("%s: burst %s, serial %s\n", kind.c_str(), burst.dump().c_str(),
                    json{{"failed", serial["failed"]}}.dump().c_str());
    return true;
}

}  // namespace

int main() {
    Rig rig;
    if (!rig.start())
        return 1;
    std::map<std::string, std::vector<OpenFigures>> rounds;
    // The two servers take turns, so that a change of the machine's load meets both alike.
    for (int r = 0; r < kRounds; ++r) {
        for (const auto& [kind, url] : std::vector<std::pair<std::string, std::string>>{
                 {"korvel", rig.dispatcherUrl()}, {"node", rig.nodeUrl()}}) {
            OpenFigures figures;
            if (!round(rig, kind + std::to_string(r), url, figures))
                return 1;
            rounds[kind].push_back(figures);
        }
    }
    auto pick = [&](const std::string& kind, double OpenFigures::*field) {
        std::vector<double> values;
        for (const OpenFigures& f : rounds[kind])
            values.push_back(f.*field);
        return median(values);
    };
    const double korvelRate = pick("korvel", &OpenFigures::opensPerSecond);
    const double nodeRate = pick("node", &OpenFigures::opensPerSecond);
    const double korvelP50 = pick("korvel", &OpenFigures::serialP50Ms);
    const double nodeP50 = pick("node", &OpenFigures::serialP50Ms);
    std::printf("\nconnection set-up (median of %d rounds)   korvel      node   korvel/node\n",
                kRounds);
    std::printf("%d opened at once, opens/s           %9.0f %9.0f   %6.2fx (target >= 0.50x)\n",
                kBurst, korvelRate, nodeRate, nodeRate > 0 ? korvelRate / nodeRate : 0);
    std::printf("one after another, open p50 ms       %9.2f %9.2f   %6.2fx (target <= 1.50x)\n",
                korvelP50, nodeP50, nodeP50 > 0 ? korvelP50 / nodeP50 : 0);

    if (!rig.startInstance()) {
        std::fprintf(stderr, "the instance did not connect to the dispatcher\n");
        return 1;
    }
    const std::string plan = rig.file("plan.json");
    std::ofstream(plan) << json{
        {"origin", kOrigin},
        {"clients", kLoadClients},
        {"requests", 10},
        {"budgetMs", kLoadBudgetMs},
        {"authorize", kvlt::authorizeRequest(
                          "a1", kvlt::appAuthorization("palvane", "2.1", "PBX.example", "100"))
                          .dump()},
        {"request",
         json{{"id", "v1"}, {"message", "M_KORVEL"}, {"msgdata", {{"command", "getversion"}}}}
             .dump()}}.dump();
    ::chmod(plan.c_str(), 0644);
    const json load =
        rig.clients("load", {"load", rig.dispatcherUrl(), rig.authority(), plan}, "load");
    if (load.is_null())
        return 1;
    std::printf(
        "%d clients, authorize + 10 getversion, %d ms budget for the opening and each reply:\n"
        "  %d of %d complete (%d over the budget, %d refused or failed), %.0f ms in all\n",
        kLoadClients, kLoadBudgetMs, load["complete"].get<int>(), kLoadClients,
        load["late"].get<int>(), load["failed"].get<int>(), load["ms"].get<double>());
    return 0;
}
