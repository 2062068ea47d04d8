// Round trip of one text from a web client to a stand-in backend and back: relayed by the
// dispatcher, beside a direct connection to the same backend. Prints the ratio of the relayed to
// the direct p50 and p99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/Client.h"
#include "communication/wss/Server.h"
#include "logging/Log.h"
#include "service/dispatcher/BackendLink.h"
#include "service/dispatcher/DispatcherService.h"
#include "support/WssTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A client whose texts can be awaited one by one.
class WaitingClient {
  public:
    WaitingClient(const std::string& url, const std::string& origin, const std::string& folder)
        : client_([this] { signal(opened_); }, [this](const std::string&) { signal(replied_); },
                  folder),
          thread_([this, url, origin] { client_.start(url, origin); }) {}
    ~WaitingClient() {
        client_.close();
        thread_.join();
    }
    bool waitOpen() { return wait(opened_, 1); }
    bool roundTrip(const std::string& text) {
        int want = replies() + 1;
        client_.send(text);
        return wait(replied_, want);
    }

  private:
    void signal(int& counter) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counter;
        changed_.notify_all();
    }
    int replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replied_;
    }
    bool wait(int& counter, int value) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return counter >= value; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int opened_ = 0;
    int replied_ = 0;
    wss::Client client_;
    std::thread thread_;
};

// The stand-in backend: answers every text, through the dispatcher by its "source", and on its
// own endpoint directly. It admits each web connection at its first text, as the per-session
// instance admits the connections of an allowed origin.
struct Rig {
    kvlt::TempDir dir{"kvl_wss_test_"};
    int relayPort = kvlt::freePort();
    int directPort = kvlt::freePort();
    std::unique_ptr<dis::DispatcherService> dispatcher;
    std::thread relayThread;
    std::unique_ptr<wss::Server> direct;
    std::unique_ptr<wss::Client> backend;
    std::set<std::string> admitted;  // the backend's thread only
    std::thread backendThread;

    Rig() {
        // The dispatcher's writable folder (cleaned at its start) is the rig's own.
        ::setenv("KORVEL_SYSTEM_DIR", dir.path.c_str(), 1);
        kvl::setLogLevel(kvl::severityLevel::error);
        dis::DispatcherOptions options;
        options.ports = {relayPort};
        options.tls.folder = dir.path;
        options.openRetryMs = 50;
        options.configureLogFile = false;
        options.fixedSessionOf = [](const std::string&) { return std::int64_t{1}; };
        dispatcher = dis::DispatcherService::create(options);
        kvl::setLogLevel(kvl::severityLevel::error);
        relayThread = std::thread([this] { dispatcher->run(0, nullptr); });
        wss::TlsSettings tls;
        tls.folder = dir.path;
        direct = std::make_unique<wss::Server>(
            directPort, [](const std::string&, const std::string&, int) { return true; },
            [](const std::string&) {}, [](const std::string&) {},
            [this](const std::string& id, const std::string& text) { direct->write(id, text); },
            tls);
        direct->open();
        kvlt::eventually([this] { return kvlt::canConnect(relayPort); });
        backend = std::make_unique<wss::Client>(
            [] {},
            [this](const std::string& text) {
                json message = json::parse(text, nullptr, false);
                const std::string source = message.value("source", "");
                if (admitted.insert(source).second)
                    backend->send(dis::backendRequest(dis::kAdmittedCommand, source));
                backend->send(json{{"message", "R_BENCH"},
                                   {"source", source},
                                   {"msgdata", message.value("msgdata", json::object())}}
                                  .dump());
            },
            dir.path);
        backendThread = std::thread([this] {
            backend->start("wss://127.0.0.1:" + std::to_string(relayPort), "wss://korvel");
        });
    }
    ~Rig() {
        backend->close();
        backendThread.join();
        dispatcher->stop();
        relayThread.join();
        dispatcher.reset();
    }
};

Rig& rig() {
    static Rig instance;
    return instance;
}

std::vector<double> relayedUs;
std::vector<double> directUs;

void measure(benchmark::State& state, int port, std::vector<double>& samples) {
    WaitingClient client("wss://127.0.0.1:" + std::to_string(port), "https://bench.example",
                         rig().dir.path);
    if (!client.waitOpen()) {
        state.SkipWithError("no connection");
        return;
    }
    const std::string text =
        R"({"message":"M_BENCH","msgdata":{"payload":")" + std::string(256, 'x') + "\"}}";
    client.roundTrip(text);  // the backend learns of the connection
    for (auto _ : state) {
        auto start = Clock::now();
        if (!client.roundTrip(text)) {
            state.SkipWithError("no reply");
            return;
        }
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(us);
        state.SetIterationTime(us / 1e6);
    }
}

void BM_RelayedRoundTrip(benchmark::State& state) {
    measure(state, rig().relayPort, relayedUs);
}
void BM_DirectRoundTrip(benchmark::State& state) {
    measure(state, rig().directPort, directUs);
}
BENCHMARK(BM_RelayedRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * (samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double relayed50 = percentile(relayedUs, 0.5);
    double relayed99 = percentile(relayedUs, 0.99);
    double direct50 = percentile(directUs, 0.5);
    double direct99 = percentile(directUs, 0.99);
    std::printf("round trip         p50 us   p99 us\n");
    std::printf("relayed          %8.1f %8.1f\n", relayed50, relayed99);
    std::printf("direct           %8.1f %8.1f\n", direct50, direct99);
    if (direct50 > 0 && direct99 > 0) {
        std::printf("relayed/direct   %8.2fx %7.2fx\n", relayed50 / direct50, relayed99 / direct99);
    }
    return 0;
}
