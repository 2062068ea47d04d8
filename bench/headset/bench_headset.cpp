// A headset button through the whole road: the fake device's hook report on the node of a fixture
// tree to the "E_HEADSET" answer at a Node ws page, through a dispatcher and the per-session
// instance, beside a getversion round trip of the same page through the same dispatcher and
// instance in the same run. Prints the p50 and p99 of both and their ratio.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "headset/call_control/CallRig.h"
#include "headset/hid/SysfsTree.h"
#include "service/dispatcher/DispatcherService.h"
#include "service/websocket/WebSocketServiceImpl.h"
#include "support/LinePeer.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"
#include "workers/headset/FakeHidPeer.h"

namespace {

using json = nlohmann::json;
constexpr const char* kOrigin = "https://app.web.tavrin.example";

double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The Node page, driven line by line through its standard input and output.
class Page {
  public:
    explicit Page(const std::vector<std::string>& argv) : peer_(argv) {}
    ~Page() {
        if (peer_.started()) {
            say("quit");
            peer_.wait();
        }
    }
    void say(const std::string& line) { peer_.writeLine(line); }
    // The next line that has the member; null at the end of the output or after 20 s.
    json await(const std::string& member) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!peer_.ended()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return nullptr;
            json line = json::parse(peer_.readLine(left), nullptr, false);
            if (line.is_object() && line.contains(member))
                return line;
        }
        return nullptr;
    }

  private:
    kvlt::LinePeer peer_;
};

struct Road {
    Road() {
        for (const char* sub : {"/system", "/config", "/run", "/nodes"})
            std::filesystem::create_directories(dir.path + sub);
        ::setenv("KORVEL_SYSTEM_DIR", (dir.path + "/system").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
        ::setenv("HOME", dir.path.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (dir.path + "/run").c_str(), 1);
        ::unsetenv("DISPLAY");
        tree = std::make_unique<kvlt::hid::SysfsTree>(dir.path + "/tree");
        tree->addUsb("hidraw1", 1, 0x046D, 0x0A01, 1, kvlt::call::telephonyDescriptor(),
                     {"Logitech USB Headset", "Logitech", "SN1", "0100"});
        device = std::make_unique<kvlt::FakeHidPeer>(dir.path + "/nodes/hidraw1");
        cfg::liveConfig().set("analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort()));
        cfg::configureUsageReporter(cfg::Main);
        cfg::liveConfig().set("whitelist", json{{kOrigin, true}});
        cfg::liveConfig().set("connection_issue", "none");
        cfg::liveConfig().set("hidSysfsRoot", dir.path + "/tree");
        cfg::liveConfig().set("hidNodeFolder", dir.path + "/nodes");

        const std::string credentials = dir.path + "/system";
        dis::DispatcherOptions options;
        options.ports = {port};
        options.tls = {credentials, "korvel.localhost"};
        options.fixedSessionOf = [](const std::string&) { return std::int64_t{1}; };
        options.openRetryMs = 50;
        options.configureLogFile = false;
        options.settings = std::make_shared<dis::DispatcherSettings>();
        dispatcher = dis::DispatcherService::create(options);
        dispatcherThread = std::thread([this] { dispatcher->run(0, nullptr); });
        kvlt::eventually([&] { return kvlt::canConnect(port); });

        kvl::WebSocketServiceOptions service;
        service.findPort = [this] { return port; };
        service.credentialsFolder = credentials;
        service.configureLogFile = false;
        service.restartOnLoopFailure = false;
        instance = std::make_unique<kvl::WebSocketServiceImpl>(service);
        instanceThread = std::thread([this] { instance->run(0, nullptr); });
        kvlt::eventually([&] { return device->opened() > 0; });
        // The instance reaches the dispatcher before the page authorizes.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::setenv("NODE_PATH", "/usr/share/nodejs", 1);
        page = std::make_unique<Page>(std::vector<std::string>{
            "node", kvlt::sourceDir() + "/bench/headset/headset_bench_client.js",
            "wss://127.0.0.1:" + std::to_string(port), kOrigin,
            wss::authorityCertificatePath(credentials)});
        ready = !page->await("ready").is_null();
    }
    ~Road() {
        page.reset();
        instance->stop();
        instanceThread.join();
        instance.reset();
        dispatcher->stop();
        dispatcherThread.join();
        device.reset();
    }

    kvlt::TempDir dir{"kvl_wss_test_"};
    int port = kvlt::freePort();
    std::unique_ptr<kvlt::hid::SysfsTree> tree;
    std::unique_ptr<kvlt::FakeHidPeer> device;
    std::unique_ptr<dis::DispatcherService> dispatcher;
    std::thread dispatcherThread;
    std::unique_ptr<kvl::WebSocketServiceImpl> instance;
    std::thread instanceThread;
    std::unique_ptr<Page> page;
    bool ready = false;
};

Road* road = nullptr;
// Longer than any hold-off of the supported-device table after an output.
constexpr std::chrono::milliseconds kHoldOff{1400};
std::vector<double> hookMs, versionMs;

void BM_HookToHeadsetEvent(benchmark::State& state) {
    for (auto _ : state) {
        road->page->say("call");
        if (road->page->await("ringing").is_null()) {
            state.SkipWithError("the page stopped");
            return;
        }
        // Past the device's hold-off after the last output.
        std::this_thread::sleep_for(kHoldOff);
        const double sent = wallMs();
        road->device->send(kvlt::call::in(kvlt::call::HOOK));
        const json answer = road->page->await("answer");
        if (answer.is_null()) {
            state.SkipWithError("no answer");
            return;
        }
        const double ms = answer["answer"].get<double>() - sent;
        hookMs.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
        std::this_thread::sleep_for(kHoldOff);
        road->device->send(kvlt::call::in(0));
    }
}
BENCHMARK(BM_HookToHeadsetEvent)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_GetVersionRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        road->page->say("rt");
        const json rt = road->page->await("rt");
        if (rt.is_null()) {
            state.SkipWithError("the page stopped");
            return;
        }
        versionMs.push_back(rt["rt"].get<double>());
        state.SetIterationTime(rt["rt"].get<double>() / 1000.0);
    }
}
BENCHMARK(BM_GetVersionRoundTrip)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Road rig;
    if (!rig.ready) {
        std::fprintf(stderr, "the page did not authorize\n");
        return 1;
    }
    road = &rig;
    benchmark::RunSpecifiedBenchmarks();
    road = nullptr;
    const double hook50 = percentile(hookMs, 0.5), hook99 = percentile(hookMs, 0.99);
    const double rt50 = percentile(versionMs, 0.5), rt99 = percentile(versionMs, 0.99);
    std::printf("at the page                 p50 ms   p99 ms\n");
    std::printf("hook report to E_HEADSET  %8.2f %8.2f\n", hook50, hook99);
    std::printf("getversion round trip     %8.2f %8.2f\n", rt50, rt99);
    if (rt50 > 0 && rt99 > 0)
        std::printf("hook/getversion           %7.1fx %7.1fx\n", hook50 / rt50, hook99 / rt99);
    return 0;
}
