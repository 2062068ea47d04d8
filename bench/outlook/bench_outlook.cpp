// What the Outlook worker adds to the path of every "M_KORVEL" request: a Palvane "getversion"
// offered to the worker registry as the message loop offers it, with no worker registered, with
// the Outlook worker idle, and with the worker supervising without pause (a process walk on every
// pass, Outlook installed but its programs missing). Beside them an "M_OUTLOOK" "getstatus", which
// the worker answers on its own thread, idle and while supervising. The ratios printed last are
// the getversion cases over the registry without the worker, and getstatus supervising over idle.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ext/registry/Registry.h"
#include "logging/Logger.h"
#include "service/websocket/worker/WorkersHolder.h"
#include "support/BenchFigures.h"
#include "support/Poll.h"
#include "utils/rpc/Message.h"
#include "workers/outlook/OutlookIntegrationWorker.h"

namespace {

using json = nlohmann::json;

struct Registries {
    kvlt::TempDir dir{"kvl_bench_outlook_"};
    kvl::WorkersHolder none;
    kvl::WorkersHolder idle;
    kvl::WorkersHolder supervising;
    kvl::AppIdentity palvane;

    Registries() {
        ::setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
        ::setenv("KORVEL_SYSTEM_DIR", (dir.path + "/system").c_str(), 1);
        ext::reg_set_string(ext::RegRoot::LocalMachine,
                            "Software\\Tavrin\\OutlookIntegration\\Outlook", "Path",
                            "/opt/office/outlook.exe");
        kvl::OutlookIntegrationWorker::Options quiet;
        quiet.supervise = false;
        quiet.usage.event = [](int, const json&) {};
        quiet.usage.integration = [](int, const json&) {};
        quiet.usage.error = [](const std::string&, const json&) {};
        idle.add(std::make_shared<kvl::OutlookIntegrationWorker>(quiet));
        kvl::OutlookIntegrationWorker::Options busy = quiet;
        busy.supervise = true;
        busy.installFolder = dir.path + "/install";
        busy.tickMs = 0;
        busy.programCheckMs = 0;
        busy.trackerReport = [](const json&) {};
        supervising.add(std::make_shared<kvl::OutlookIntegrationWorker>(busy));
        palvane.connectionId = "wss:1";
        palvane.name = "palvane";
    }
};

Registries& registries() {
    static Registries instance;
    return instance;
}

rpc::Message request(const char* type, const char* command) {
    return rpc::Message(json{
        {"id", "b1"}, {"message", type}, {"source", "wss:1"}, {"msgdata", {{"command", command}}}});
}

void offer(benchmark::State& state, kvl::WorkersHolder& holder, const char* type,
           const char* command) {
    const rpc::Message message = request(type, command);
    rpc::Message reply;
    for (auto _ : state) {
        benchmark::DoNotOptimize(holder.process(type, message, registries().palvane));
        while (holder.takeMessage(reply))
            benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetVersionWithoutWorker(benchmark::State& state) {
    offer(state, registries().none, "M_KORVEL", "getversion");
}
void BM_GetVersionWorkerIdle(benchmark::State& state) {
    offer(state, registries().idle, "M_KORVEL", "getversion");
}
void BM_GetVersionWorkerSupervising(benchmark::State& state) {
    offer(state, registries().supervising, "M_KORVEL", "getversion");
}
void BM_GetStatusWorkerIdle(benchmark::State& state) {
    offer(state, registries().idle, "M_OUTLOOK", "getstatus");
}
void BM_GetStatusWorkerSupervising(benchmark::State& state) {
    offer(state, registries().supervising, "M_OUTLOOK", "getstatus");
}

BENCHMARK(BM_GetVersionWithoutWorker)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetVersionWorkerIdle)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetVersionWorkerSupervising)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetStatusWorkerIdle)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_GetStatusWorkerSupervising)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    kvl::setLogLevel(kvl::severityLevel::fatal);
    benchmark::Initialize(&argc, argv);
    registries();
    kvlt::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* name, const char* base) {
        if (reporter.realTime[base] > 0)
            std::printf("ratio %s / %s %.2f\n", name, base,
                        reporter.realTime[name] / reporter.realTime[base]);
    };
    ratio("BM_GetVersionWorkerIdle", "BM_GetVersionWithoutWorker");
    ratio("BM_GetVersionWorkerSupervising", "BM_GetVersionWithoutWorker");
    ratio("BM_GetStatusWorkerSupervising", "BM_GetStatusWorkerIdle");
    benchmark::Shutdown();
    return 0;
}
