// Connection set-up at the dispatcher: the program's dispatcher process (which looks up the
// process behind every connection) beside a Node `ws` TLS server with the same certificate, both
// met by the same Node `ws` clients of a user's session (open_clients.js). Then the load of 500
// Palvane clients through the dispatcher and a per-session instance. See README.md.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ProgramRig.h"
#include "support/WebApplication.h"

namespace {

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

// The rig with the clients' script beside the program.
class Rig : public kvlt::ProgramRig {
  public:
    Rig() : ProgramRig(kUserName, kOrigin) {}
    bool start() {
        if (!ProgramRig::start())
            return false;
        script_ = copyIn("bench/dispatcher/open_clients.js");
        return true;
    }
    // Runs the clients with the arguments to their end; the event they printed, null when they
    // failed.
    json clients(const std::string& name, const std::vector<std::string>& args,
                 const std::string& event) {
        std::vector<std::string> argv{"node", script_};
        argv.insert(argv.end(), args.begin(), args.end());
        return ProgramRig::clients(name, argv, event);
    }

  private:
    std::string script_;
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
