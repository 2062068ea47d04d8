// Echo round trip and throughput of the local secure WebSocket endpoint, beside a Node `ws` TLS
// echo server with the same certificate, both driven by the program's own client.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communication/wss/Client.h"
#include "communication/wss/Server.h"
#include "communication/wss/TlsMaterial.h"
#include "support/EchoConnection.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace {

using benchwss::Clock;
using benchwss::Connection;
using benchwss::percentile;

constexpr int kRounds = 3;

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double megabytesPerSecond = 0;
};

// The two servers, alive for the whole run.
struct Peers {
    kvlt::TempDir creds{"kvl_wss_test_"};
    kvlt::TempDir work{"kvl_wss_test_"};
    int korvelPort = kvlt::freePort();
    int nodePort = kvlt::freePort();
    std::unique_ptr<wss::Server> server;
    std::unique_ptr<kvlt::Process> node;
    std::map<std::string, std::vector<Figures>> results;  // "korvel 1024 50" -> one per round

    bool start() {
        wss::TlsSettings tls{creds.path, wss::kDefaultLocalHostName};
        if (!wss::ensureLocalCredentials(tls)) {
            return false;
        }
        server = std::make_unique<wss::Server>(
            korvelPort, [](const std::string&, const std::string&, int) { return true; }, nullptr,
            nullptr,
            [this](const std::string& id, const std::string& text) { server->write(id, text); },
            tls);
        if (!server->open()) {
            return false;
        }
        node = std::make_unique<kvlt::Process>(
            std::vector<std::string>{"node", kvlt::sourceDir() + "/bench/wss/ws_echo_server.js",
                                     std::to_string(nodePort), wss::certificatePath(creds.path),
                                     creds.file(wss::kPrivateKeyFileName)},
            work.file("node.out"),
            std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
        return kvlt::eventually([this] { return node->outputContains("listening"); });
    }
};

Peers& peers() {
    static Peers instance;
    return instance;
}

void echo(benchmark::State& state, const std::string& kind, std::size_t size, int count) {
    Peers& p = peers();
    int port = kind == "korvel" ? p.korvelPort : p.nodePort;
    std::string uri = "wss://127.0.0.1:" + std::to_string(port);
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<Connection>(uri, p.creds.path));
    }
    for (auto& c : connections) {
        if (!c->waitOpen()) {
            state.SkipWithError("connection did not open");
            return;
        }
    }
    std::string payload(size, 'k');
    std::vector<double> trips;
    auto started = Clock::now();
    for (auto _ : state) {
        for (auto& c : connections) {
            c->send(payload);
        }
        for (auto& c : connections) {
            trips.push_back(c->waitEcho());
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Figures f;
    f.p50 = percentile(trips, 0.50);
    f.p99 = percentile(trips, 0.99);
    f.megabytesPerSecond =
        static_cast<double>(state.iterations()) * count * static_cast<double>(size) / 1e6 / seconds;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
    state.counters["MB_per_s"] = f.megabytesPerSecond;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count *
                            static_cast<int64_t>(size));
    p.results[kind + " " + std::to_string(size) + " " + std::to_string(count)].push_back(f);
}

// The median of each figure over the rounds of one case.
Figures median(const std::vector<Figures>& rounds) {
    auto pick = [&rounds](double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : rounds) {
            values.push_back(f.*field);
        }
        return percentile(values, 0.5);
    };
    return Figures{pick(&Figures::p50), pick(&Figures::p99), pick(&Figures::megabytesPerSecond)};
}

void printRatios() {
    const auto& results = peers().results;
    std::printf("\n%-10s %5s | %12s %12s %12s | %12s %12s %12s | %9s %9s %9s\n", "size", "conns",
                "korvel p50", "korvel p99", "korvel MB/s", "node p50", "node p99", "node MB/s",
                "p50 k/n", "p99 k/n", "MB/s k/n");
    for (std::size_t size : {std::size_t(1024), std::size_t(1) << 20}) {
        for (int count : {1, 50}) {
            std::string key = std::to_string(size) + " " + std::to_string(count);
            auto k = results.find("korvel " + key);
            auto n = results.find("node " + key);
            if (k == results.end() || n == results.end()) {
                continue;
            }
            const Figures a = median(k->second);
            const Figures b = median(n->second);
            auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
            std::printf(
                "%-10s %5d | %12.1f %12.1f %12.1f | %12.1f %12.1f %12.1f | %9.2f %9.2f %9.2f\n",
                size == 1024 ? "1 KB" : "1 MB", count, a.p50, a.p99, a.megabytesPerSecond, b.p50,
                b.p99, b.megabytesPerSecond, ratio(a.p50, b.p50), ratio(a.p99, b.p99),
                ratio(a.megabytesPerSecond, b.megabytesPerSecond));
        }
    }
    std::printf("(round trips in microseconds, medians of %d rounds; k/n = Korvel / Node `ws`)\n",
                kRounds);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!peers().start()) {
        std::fprintf(stderr, "bench_wss: the servers did not start\n");
        return 1;
    }
    // The servers take turns, case by case and round by round, so that a change in the machine's
    // load meets both alike; the table compares the medians.
    for (int round = 1; round <= kRounds; ++round) {
        for (std::size_t size : {std::size_t(1024), std::size_t(1) << 20}) {
            for (int count : {1, 50}) {
                for (const char* kind : {"korvel", "node"}) {
                    std::string name =
                        std::string("echo/") + kind + "/" + (size == 1024 ? "1KB" : "1MB") +
                        "/conns:" + std::to_string(count) + "/round:" + std::to_string(round);
                    auto* bench = benchmark::RegisterBenchmark(
                        name.c_str(), [kind = std::string(kind), size, count](benchmark::State& s) {
                            echo(s, kind, size, count);
                        });
                    bench->UseRealTime()->Unit(benchmark::kMicrosecond);
                    if (size > 1024 && count > 1) {
                        bench->MinTime(2.0);  // enough iterations for a p99 of the slowest case
                    }
                }
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    peers().node.reset();
    peers().server.reset();
    return 0;
}
