// The program at rest: the dispatcher and the user's instance as processes of their own, with
// every worker of the instance present and idle, beside a Node `ws` TLS server at rest. Prints each
// process's wake-ups per second and processor time over the measured spell, with no client and
// again with one admitted page connected to each server and silent. See README.md.
//
//     bench_idle [measured seconds (10) [settling seconds (20)]]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ProgramRig.h"
#include "support/ThreadActivity.h"
#include "support/WebApplication.h"

namespace {

constexpr const char* kOrigin = "https://palvane.web.tavrin.example";
constexpr const char* kUserName = "kvlb_idle";
constexpr double kMostWakeupsPerSecond = 10;
constexpr double kMostCpuPercent = 0.2;

struct Row {
    std::string name;
    pid_t pid;
    bool ours;
};

// Samples every process, waits, samples again and prints one line per process.
bool measure(const std::string& title, const std::vector<Row>& rows, double seconds) {
    std::vector<std::map<pid_t, kvlt::ThreadSample>> before;
    for (const Row& row : rows)
        before.push_back(kvlt::sampleThreads(row.pid));
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<std::map<pid_t, kvlt::ThreadSample>> after;
    for (const Row& row : rows)
        after.push_back(kvlt::sampleThreads(row.pid));
    const double spell =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("\n%s, over %.1f s\n", title.c_str(), spell);
    std::printf("%-12s %9s %8s %7s   %s\n", "process", "wakeups/s", "cpu %", "target",
                "threads that woke most: wake-ups/s (cpu %)");
    bool met = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const kvlt::Activity a = kvlt::activityBetween(before[i], after[i], spell);
        const bool within =
            a.wakeupsPerSecond <= kMostWakeupsPerSecond && a.cpuPercent < kMostCpuPercent;
        if (rows[i].ours)
            met = met && within;
        std::printf("%-12s %9.1f %8.3f %7s   %s\n", rows[i].name.c_str(), a.wakeupsPerSecond,
                    a.cpuPercent, rows[i].ours ? (within ? "met" : "MISSED") : "peer",
                    a.busiest.c_str());
    }
    return met;
}

// A page of the origin in the user's session at the server: it asks "getversion" once, then stays
// connected and silent until the file exists.
std::unique_ptr<kvlt::Process> silentPage(kvlt::ProgramRig& rig, const std::string& name,
                                          const std::string& url, const std::string& release) {
    const nlohmann::json steps = nlohmann::json::array(
        {{{"send", kvlt::korvelRequest("v1", {{"command", "getversion"}}).dump()}},
         {{"waitMessages", 1}},
         {{"quiet", true}},
         {{"waitFile", release}},
         {{"close", 1000}}});
    const std::string stepsFile = rig.file(name + ".steps");
    std::ofstream(stepsFile) << steps.dump();
    static const std::string script = rig.copyIn("tests/data/wss/ws_client.js");
    return rig.startAsUser(name, {"node", script, url, kOrigin, rig.authority(), "@" + stepsFile});
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const double settle = argc > 2 ? std::atof(argv[2]) : 20;
    kvlt::ProgramRig rig(kUserName, kOrigin);
    if (!rig.start())
        return 1;
    if (!rig.startInstance()) {
        std::fprintf(stderr, "the instance did not connect to the dispatcher\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const std::vector<Row> rows{{"dispatcher", rig.dispatcherPid(), true},
                                {"instance", rig.instancePid(), true},
                                {"node ws", rig.nodePid(), false}};
    bool met = measure(
        "at rest, no client (" + std::to_string(static_cast<int>(settle)) + " s after the start)",
        rows, seconds);

    const std::string release = rig.file("pages.release");
    auto korvelPage = silentPage(rig, "korvel_page", rig.dispatcherUrl(), release);
    auto nodePage = silentPage(rig, "node_page", rig.nodeUrl(), release);
    for (auto* page : {korvelPage.get(), nodePage.get()}) {
        if (!kvlt::eventually([&] { return !kvlt::lastWebClientEvent(*page, "message").is_null(); },
                              20000)) {
            std::fprintf(stderr, "a page was not answered:\n%s\n", page->output().c_str());
            return 1;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    met = measure("one admitted page connected to each server, silent", rows, seconds) && met;
    std::ofstream(release) << "done";
    korvelPage->wait(10000);
    nodePage->wait(10000);

    std::printf(
        "\n(targets: at most %.0f wake-ups per second and under %.1f %% of one processor "
        "for the dispatcher and the instance: %s)\n",
        kMostWakeupsPerSecond, kMostCpuPercent, met ? "met" : "missed");
    return 0;
}
