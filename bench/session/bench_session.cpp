// Web-client round trips of "getversion" through the dispatcher and the per-session instance,
// beside a direct Node `ws` TLS echo of the same text, both driven by the program's own client;
// and a burst of broadcasts through both while one reader does not read, with what it delivered
// and the memory it took.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/io/Watch.h"
#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/proc/Process.h"
#include "service/websocket/WebSocketServiceImpl.h"
#include "support/EchoConnection.h"
#include "support/RelayedInstance.h"
#include "support/ResidentMemory.h"
#include "support/TestPaths.h"
#include "support/ThreadActivity.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "utils/UsageReporter.h"

namespace {

using benchwss::Clock;
using benchwss::Connection;
using benchwss::percentile;

constexpr const char* kOrigin = "https://bench.example";
constexpr const char* kRequest =
    R"({"id":"bench","message":"M_KORVEL","msgdata":{"command":"getversion"}})";
// The argument with which the bench runs only the watch's comparison, as it does in a copy of
// itself limited to fewer processors.
constexpr const char* kWatchOnly = "--watch-only";
// The argument with which the bench prints only the watch's figures: `--watch [one [two]]`, the
// copies limited to the processors one and two (by default "0" and "0,1").
constexpr const char* kWatch = "--watch";

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double messagesPerSecond = 0;
};

// The dispatcher with its instance, and the Node echo server, alive for the whole run.
struct Peers {
    kvlt::TempDir dir{"kvl_wss_test_"};
    int dispatcherPort = 0;
    int nodePort = kvlt::freePort();
    std::unique_ptr<kvlt::RelayedInstance> road;
    std::unique_ptr<kvlt::Process> node;
    std::map<std::string, Figures> results;  // "korvel 20" -> figures
    std::set<pid_t> dispatcherThreads;       // the threads the dispatcher started
    std::set<pid_t> instanceThreads;         // the threads the instance started

    std::string credentials() const { return dir.file("system"); }

    bool start() {
        kvlt::useProgramFolders(dir.path);
        cfg::liveConfig().set("log_level", "warning");
        cfg::liveConfig().set("whitelist", nlohmann::json{{kOrigin, true}});

        wss::TlsSettings tls{credentials(), wss::kDefaultLocalHostName};
        if (!wss::ensureLocalCredentials(tls))
            return false;
        road = std::make_unique<kvlt::RelayedInstance>(credentials());
        dispatcherPort = road->port;
        const std::set<pid_t> before = kvlt::threadIds(::getpid());
        if (!road->startDispatcher())
            return false;
        dispatcherThreads = since(before);
        road->startInstance();
        {
            // Answered once the instance is connected; the probe's thread has ended after.
            benchwss::Connection probe("wss://127.0.0.1:" + std::to_string(dispatcherPort),
                                       credentials(), kOrigin);
            if (!probe.waitOpen())
                return false;
            probe.send(kRequest);
            probe.waitEcho();
        }
        std::set<pid_t> notInstance = before;
        notInstance.insert(dispatcherThreads.begin(), dispatcherThreads.end());
        instanceThreads = since(notInstance);

        node = std::make_unique<kvlt::Process>(
            std::vector<std::string>{"node", kvlt::sourceDir() + "/bench/wss/ws_echo_server.js",
                                     std::to_string(nodePort), wss::certificatePath(credentials()),
                                     dir.file("system/") + wss::kPrivateKeyFileName},
            dir.file("node.out"),
            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
        return kvlt::eventually([this] { return node->outputContains("listening"); });
    }

    void stop() {
        node.reset();
        road.reset();
    }

    // The threads of this process that are not among known.
    static std::set<pid_t> since(const std::set<pid_t>& known) {
        std::set<pid_t> fresh;
        for (pid_t tid : kvlt::threadIds(::getpid()))
            if (known.count(tid) == 0)
                fresh.insert(tid);
        return fresh;
    }
};

Peers& peers() {
    static Peers instance;
    return instance;
}

// With idleMs > 0 each iteration first leaves the road quiet that long (not timed), so that the
// round trip shows what a web application's first message after a pause waits for.
void roundTrips(benchmark::State& state, const std::string& kind, int count, int idleMs = 0) {
    Peers& p = peers();
    const int port = kind == "korvel" ? p.dispatcherPort : p.nodePort;
    const std::string uri = "wss://127.0.0.1:" + std::to_string(port);
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i)
        connections.push_back(std::make_unique<Connection>(uri, p.credentials(), kOrigin));
    for (auto& c : connections) {
        if (!c->waitOpen()) {
            state.SkipWithError("connection did not open");
            return;
        }
    }
    const std::string request = kRequest;
    // The first request of a connection also makes its record in the instance.
    for (auto& c : connections) {
        c->send(request);
        c->waitEcho();
    }
    std::vector<double> trips;
    const auto started = Clock::now();
    for (auto _ : state) {
        if (idleMs > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
            state.ResumeTiming();
        }
        for (auto& c : connections)
            c->send(request);
        for (auto& c : connections)
            trips.push_back(c->waitEcho());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Figures f;
    f.p50 = percentile(trips, 0.50);
    f.p99 = percentile(trips, 0.99);
    f.messagesPerSecond = static_cast<double>(state.iterations()) * count / seconds;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
    state.counters["msgs_per_s"] = f.messagesPerSecond;
    p.results[kind + " " + std::to_string(count) + (idleMs > 0 ? " idle" : "")] = f;
}

// The p50 of one client's getversion round trips through dispatcher and instance, with the
// program's threads watching or not; the watch's two states take turns in rounds, so that a change
// of the machine's load meets both alike.
std::pair<double, double> watchOnAndOffP50(int rounds, int tripsPerRound) {
    Peers& p = peers();
    benchwss::Connection c("wss://127.0.0.1:" + std::to_string(p.dispatcherPort), p.credentials(),
                           kOrigin);
    if (!c.waitOpen())
        return {0, 0};
    std::vector<double> on, off;
    for (int r = 0; r < rounds; ++r) {
        for (bool watching : {true, false}) {
            kvl::watch::allow(watching);
            for (int i = 0; i < 20; ++i) {  // the threads learn their waits
                c.send(kRequest);
                c.waitEcho();
            }
            for (int i = 0; i < tripsPerRound; ++i) {
                c.send(kRequest);
                (watching ? on : off).push_back(c.waitEcho());
            }
        }
    }
    kvl::watch::allow(false);
    return {percentile(on, 0.5), percentile(off, 0.5)};
}

struct RateFigures {
    double dispatcherCpu = 0;  // % of one processor
    double instanceCpu = 0;
    double p50 = 0;
};

// One client sending getversion at a steady rate, each request after the answer to the one
// before; the processor time of the dispatcher's and of the instance's threads.
RateFigures atRate(double perSecond, double seconds, bool watching) {
    Peers& p = peers();
    benchwss::Connection c("wss://127.0.0.1:" + std::to_string(p.dispatcherPort), p.credentials(),
                           kOrigin);
    RateFigures f;
    if (!c.waitOpen())
        return f;
    kvl::watch::allow(watching);
    c.send(kRequest);
    c.waitEcho();
    const int count = static_cast<int>(perSecond * seconds);
    const auto before = kvlt::sampleThreads(::getpid());
    const auto started = Clock::now();
    std::vector<double> trips;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(i / perSecond)));
        c.send(kRequest);
        trips.push_back(c.waitEcho());
    }
    std::this_thread::sleep_until(started + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(seconds)));
    const double spell = std::chrono::duration<double>(Clock::now() - started).count();
    const auto after = kvlt::sampleThreads(::getpid());
    kvl::watch::allow(false);
    f.dispatcherCpu = kvlt::activityBetween(before, after, spell, p.dispatcherThreads).cpuPercent;
    f.instanceCpu = kvlt::activityBetween(before, after, spell, p.instanceThreads).cpuPercent;
    f.p50 = percentile(trips, 0.5);
    return f;
}

// The watch's figures: the p50 with it and without on all the processors the bench may use and
// in copies of the bench limited to one and to two, and the processor time at 10 and 100 texts a
// second with it and without.
void printWatch(const std::string& self, const std::vector<std::string>& copies) {
    const auto [allOn, allOff] = watchOnAndOffP50(5, 400);
    std::printf(
        "\nthe watch before sleeping (one client's getversion p50 in us; cpu: %% of one "
        "processor over the spell)\n");
    std::printf("%-22s %10s %10s %8s\n", "processors", "watch on", "watch off", "on/off");
    std::printf("%-22s %10.1f %10.1f %8.2f\n",
                (std::to_string(ext::usable_processors()) + " (all)").c_str(), allOn, allOff,
                allOff > 0 ? allOn / allOff : 0);
    for (const std::string& cpus : copies) {
        const std::string out = peers().dir.file("cpus_" + cpus + ".out");
        kvlt::Process copy({"taskset", "-c", cpus, self, kWatchOnly}, out);
        copy.wait(300000);
        std::string last;
        std::istringstream lines(copy.output());
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                last = line;
        const nlohmann::json figures = nlohmann::json::parse(last, nullptr, false);
        if (!figures.is_object()) {
            std::printf("%-22s (the copy failed: %s)\n", cpus.c_str(), copy.output().c_str());
            continue;
        }
        const double on = figures.value("on", 0.0), off = figures.value("off", 0.0);
        std::printf(
            "%-22s %10.1f %10.1f %8.2f (target <= 1)\n",
            (std::to_string(figures.value("processors", 0)) + " (taskset -c " + cpus + ")").c_str(),
            on, off, off > 0 ? on / off : 0);
    }
    std::printf("\n%-10s %-6s %12s %12s %10s\n", "texts/s", "watch", "dispatcher %", "instance %",
                "p50 us");
    for (double rate : {10.0, 100.0}) {
        // Four rounds of each, in the order on, off, off, on, ..., so that a drift of the
        // machine's load meets both alike; the mean of the rounds.
        RateFigures on, off;
        constexpr int kRounds = 4;
        for (int r = 0; r < kRounds * 2; ++r) {
            const bool watching = (r % 4 == 0) || (r % 4 == 3);
            const RateFigures f = atRate(rate, rate < 50 ? 5 : 3, watching);
            RateFigures& sum = watching ? on : off;
            sum.dispatcherCpu += f.dispatcherCpu / kRounds;
            sum.instanceCpu += f.instanceCpu / kRounds;
            sum.p50 += f.p50 / kRounds;
        }
        std::printf("%-10.0f %-6s %12.2f %12.2f %10.1f\n", rate, "on", on.dispatcherCpu,
                    on.instanceCpu, on.p50);
        std::printf("%-10.0f %-6s %12.2f %12.2f %10.1f\n", rate, "off", off.dispatcherCpu,
                    off.instanceCpu, off.p50);
        auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
        std::printf("%-10.0f %-6s %12.2f %12.2f   (on/off, target <= 1.10)\n", rate, "on/off",
                    ratio(on.dispatcherCpu, off.dispatcherCpu),
                    ratio(on.instanceCpu, off.instanceCpu));
    }
}

void printRatios() {
    const auto& results = peers().results;
    std::printf("\n%7s | %11s %11s %11s | %11s %11s %11s | %8s %8s %9s\n", "clients", "korvel p50",
                "korvel p99", "korvel m/s", "node p50", "node p99", "node m/s", "p50 k/n",
                "p99 k/n", "m/s k/n");
    for (int count : {1, 20}) {
        const auto k = results.find("korvel " + std::to_string(count));
        const auto n = results.find("node " + std::to_string(count));
        if (k == results.end() || n == results.end())
            continue;
        const Figures& a = k->second;
        const Figures& b = n->second;
        auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
        std::printf("%7d | %11.1f %11.1f %11.0f | %11.1f %11.1f %11.0f | %8.2f %8.2f %9.2f\n",
                    count, a.p50, a.p99, a.messagesPerSecond, b.p50, b.p99, b.messagesPerSecond,
                    ratio(a.p50, b.p50), ratio(a.p99, b.p99),
                    ratio(a.messagesPerSecond, b.messagesPerSecond));
    }
    const auto k = results.find("korvel 1 idle");
    const auto n = results.find("node 1 idle");
    if (k != results.end() && n != results.end()) {
        std::printf("after 1 s idle | korvel p50 %.1f us, node p50 %.1f us, p50 k/n %.2f\n",
                    k->second.p50, n->second.p50,
                    n->second.p50 > 0 ? k->second.p50 / n->second.p50 : 0.0);
    }
    std::printf(
        "(round trips in microseconds; korvel: getversion through dispatcher and instance; node: "
        "direct `ws` TLS echo; k/n = Korvel / Node)\n");
}

// One application sends 3000 broadcasts of 20 KB at once, and reads them as they come, while
// another authorized application does not read its socket until the burst has reached the first;
// both are Node `ws` clients of the dispatcher. Prints what each received (or how it was closed)
// and how far the process (dispatcher and instance) grew.
void burst(benchmark::State& state) {
    constexpr int kBurst = 3000;
    Peers& p = peers();
    const auto client = [&](const std::string& name, const nlohmann::json& steps) {
        return kvlt::startWebClient(p.dir.path, name, p.dispatcherPort, kOrigin,
                                    wss::authorityCertificatePath(p.credentials()), steps);
    };
    const auto authorize = [](const std::string& id) {
        return kvlt::authorizeRequest(id, kvlt::appAuthorization("palvane")).dump();
    };
    const nlohmann::json broadcast = kvlt::broadcastRequest("E_BURST", 20000);
    const std::string resume = p.dir.file("burst.resume");
    const auto tell = [](const char* what, const nlohmann::json& close) {
        const int got = close.is_object() ? close["types"].value("E_BURST", 0) : 0;
        std::printf("%s got %d of %d", what, got, kBurst);
        if (close.is_object() && close.value("code", 0) != 1000)
            std::printf(" (closed %d %s)", close.value("code", 0),
                        close.value("reason", "").c_str());
    };

    for (auto _ : state) {
        kvlt::resetPeakResident();
        const std::int64_t before = kvlt::residentKiB("VmRSS:");
        auto paused = client(
            "paused", nlohmann::json::array(
                          {{{"send", authorize("p")}},
                           {{"waitMessages", 1}},
                           {{"quiet", true}},
                           {{"pauseUntil", resume}},
                           {{"waitMessages", kBurst}, {"type", "E_BURST"}, {"within", 120000}},
                           {{"close", 1000}}}));
        kvlt::eventually([&] { return !kvlt::lastWebClientEvent(*paused, "message").is_null(); });
        const auto started = Clock::now();
        auto attentive = client(
            "attentive", nlohmann::json::array(
                             {{{"send", authorize("a")}},
                              {{"waitMessages", 1}},
                              {{"quiet", true}},
                              {{"send", broadcast.dump()}, {"times", kBurst}},
                              {{"waitMessages", kBurst}, {"type", "E_BURST"}, {"within", 120000}},
                              {{"close", 1000}}}));
        attentive->wait(180000);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        std::ofstream(resume) << "go";
        paused->wait(180000);
        const double grewMiB = static_cast<double>(kvlt::residentKiB("VmHWM:") - before) / 1024.0;
        std::printf("\nburst of %d broadcasts of 20 KB, one reader paused: ", kBurst);
        tell("attentive", kvlt::lastWebClientEvent(*attentive, "close"));
        std::printf(" in %.1f s; ", seconds);
        tell("paused", kvlt::lastWebClientEvent(*paused, "close"));
        std::printf("; peak growth of dispatcher and instance %.0f MiB (at most 200)\n\n", grewMiB);
        state.counters["peak_growth_MiB"] = grewMiB;
    }
}

// The round trips of one admitted page, each after a short pause (not timed) so that they spread
// over the time measured; an answer that does not come within a minute counts as that long.
std::vector<double> spacedRoundTrips(Connection& page, int count) {
    const std::string request =
        R"({"id":"bench","message":"M_KORVEL","msgdata":{"command":"getversion"}})";
    std::vector<double> trips;
    for (int n = 0; n < count; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        page.send(request);
        trips.push_back(page.waitEcho());
    }
    return trips;
}

// An admitted page's round trips, quiet and then while twenty connections of origins nobody
// admitted flood the endpoint, each with 4 MiB at once when it opens and then a text of 256 KiB
// every 250 ms (what one connection was allowed before admission): of one origin, of one origin
// whose connections close and come again every second, and of twenty origins. Prints the page's p50
// and p95 beside its quiet p95 (the aim: the flood's p95 at most 2x the quiet one) and what became
// of the flood.
void besideForeignFlood(benchmark::State& state, const std::string& origin, int lifetimeMs) {
    constexpr int kTrips = 400;
    static int floods = 0;
    Peers& p = peers();
    Connection page("wss://127.0.0.1:" + std::to_string(p.dispatcherPort), p.credentials(),
                    kOrigin);
    if (!page.waitOpen()) {
        state.SkipWithError("the page did not open");
        return;
    }
    for (auto _ : state) {
        const std::vector<double> quiet = spacedRoundTrips(page, kTrips);
        kvlt::Process flood({"node", kvlt::dataPath("foreign_flood.js"),
                             "wss://127.0.0.1:" + std::to_string(p.dispatcherPort),
                             wss::authorityCertificatePath(p.credentials()), origin, "20", "262144",
                             "250", std::to_string(lifetimeMs), "16"},
                            p.dir.file("flood" + std::to_string(++floods) + ".out"),
                            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
        if (!kvlt::eventually([&] { return flood.outputContains("flooding"); })) {
            state.SkipWithError("the flood did not start");
            return;
        }
        // The flood's first bursts are under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::vector<double> flooded = spacedRoundTrips(page, kTrips);
        const nlohmann::json counts = kvlt::lastWebClientEvent(flood, "counts");
        flood.kill();
        const double quietP95 = percentile(quiet, 0.95);
        const double floodP95 = percentile(flooded, 0.95);
        const double ratio = quietP95 > 0 ? floodP95 / quietP95 : 0.0;
        std::printf(
            "\nadmitted page beside a flood of %s%s: quiet p50 %.0f us p95 %.0f us; flooded p50 "
            "%.0f us p95 %.0f us max %.0f us; p95 flooded/quiet %.2f (aim: at most 2); flood: "
            "%s\n\n",
            origin.c_str(), lifetimeMs > 0 ? " (reconnecting every second)" : "",
            percentile(quiet, 0.50), quietP95, percentile(flooded, 0.50), floodP95,
            *std::max_element(flooded.begin(), flooded.end()), ratio, counts.dump().c_str());
        state.counters["p95_flooded_over_quiet"] = ratio;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], kWatchOnly) == 0) {
        // A copy limited to fewer processors: the watch's p50 on and off as one JSON line.
        const bool started = peers().start();
        const auto [on, off] = started ? watchOnAndOffP50(5, 400) : std::pair<double, double>{};
        std::printf(
            "%s\n",
            nlohmann::json{{"processors", ext::usable_processors()}, {"on", on}, {"off", off}}
                .dump()
                .c_str());
        peers().stop();
        kvl::UsageReporter::stopProcessReporter();
        return started ? 0 : 1;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc > 1 && std::strcmp(argv[1], kWatch) == 0) {
        if (!peers().start()) {
            std::fprintf(stderr, "bench_session: the peers did not start\n");
            peers().stop();
            return 1;
        }
        printWatch(self, {argc > 2 ? argv[2] : "0", argc > 3 ? argv[3] : "0,1"});
        peers().stop();
        kvl::UsageReporter::stopProcessReporter();
        return 0;
    }
    // The watch's figures come with a whole run; a run of some benchmarks (a filter) is without
    // them, and so without its copies pinned to the first processors.
    const bool filtered = std::any_of(argv + 1, argv + argc, [](const char* argument) {
        return std::strncmp(argument, "--benchmark_filter", 18) == 0;
    });
    benchmark::Initialize(&argc, argv);
    if (!peers().start()) {
        std::fprintf(stderr, "bench_session: the peers did not start\n");
        peers().stop();
        return 1;
    }
    for (int count : {1, 20}) {
        for (const char* kind : {"korvel", "node"}) {
            const std::string name =
                std::string("getversion/") + kind + "/clients:" + std::to_string(count);
            benchmark::RegisterBenchmark(name.c_str(),
                                         [kind = std::string(kind), count](benchmark::State& s) {
                                             roundTrips(s, kind, count);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (const char* kind : {"korvel", "node"}) {
        const std::string name = std::string("getversion/") + kind + "/after_1s_idle";
        benchmark::RegisterBenchmark(
            name.c_str(),
            [kind = std::string(kind)](benchmark::State& s) { roundTrips(s, kind, 1, 1000); })
            ->UseRealTime()
            ->Iterations(10)
            ->Unit(benchmark::kMicrosecond);
    }
    struct Flood {
        const char* name;
        const char* origin;
        int lifetimeMs;
    } floods[] = {{"flood/one_origin", "https://foreign.example", 0},
                  {"flood/one_origin_reconnecting", "https://foreign.example", 1000},
                  {"flood/twenty_origins", "https://foreign-*.example", 0}};
    for (const Flood& flood : floods) {
        benchmark::RegisterBenchmark(
            flood.name,
            [flood](benchmark::State& s) { besideForeignFlood(s, flood.origin, flood.lifetimeMs); })
            ->UseRealTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("burst/3000x20KB/one_reader_paused", burst)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    if (!filtered)
        printWatch(self, {"0", "0,1"});
    benchmark::Shutdown();
    peers().stop();
    kvl::UsageReporter::stopProcessReporter();
    return 0;
}
