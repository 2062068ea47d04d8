// Web-client round trips of an "M_LOTUS" request through the dispatcher, the per-session instance,
// its Lotus endpoint and a plug-in that answers at once, beside the "getversion" round trip of the
// same connection in the same run.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "ext/proc/Session.h"
#include "service/websocket/WebSocketService.h"
#include "service/websocket/WebSocketServiceImpl.h"
#include "support/EchoConnection.h"
#include "support/RelayedInstance.h"
#include "support/WebApplication.h"
#include "support/WssTestSupport.h"
#include "utils/UsageReporter.h"

namespace {

using benchwss::Clock;
using benchwss::Connection;
using benchwss::percentile;
using json = nlohmann::json;

constexpr const char* kOrigin = "https://bench.example";

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double messagesPerSecond = 0;
};

// A Lotus plug-in that answers every request at once: the request's "id" comes back in a message
// for the web applications.
class Plugin {
  public:
    bool connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        thread_ = std::thread([this] { answer(); });
        return true;
    }
    ~Plugin() {
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }

  private:
    void answer() {
        std::string buffer;
        char chunk[65536];
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t end; (end = buffer.find('\0')) != std::string::npos;) {
                const json request = json::parse(buffer.substr(0, end), nullptr, false);
                buffer.erase(0, end + 1);
                const json reply = {{"message", "R_LOTUS"},
                                    {"id", request.is_object() ? request.value("id", "") : ""},
                                    {"msgdata", {{"type", "pong"}}}};
                const std::string text = reply.dump() + '\0';
                if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) < 0)
                    return;
            }
        }
    }

    int fd_ = -1;
    std::thread thread_;
};

// The dispatcher with its instance, the Notes stand-in and the plug-in, alive for the whole run.
struct Peers {
    kvlt::TempDir dir{"kvl_wss_test_"};
    int dispatcherPort = 0;
    int lotusPort = 0;
    std::unique_ptr<kvlt::RelayedInstance> road;
    std::unique_ptr<kvlt::Process> notes;
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<Connection> client;
    std::map<std::string, Figures> results;  // "lotus" / "getversion" -> figures

    std::string credentials() const { return dir.file("system"); }

    bool start() {
        kvlt::useProgramFolders(dir.path);
        cfg::liveConfig().set("log_level", "warning");
        cfg::liveConfig().set("whitelist", json{{kOrigin, true}});

        wss::TlsSettings tls{credentials(), wss::kDefaultLocalHostName};
        if (!wss::ensureLocalCredentials(tls))
            return false;
        // The instance's Lotus endpoint is that of its session; it opens once Notes runs.
        std::int64_t session = 1;
        try {
            session = ext_getsid();
        } catch (const std::exception&) {
        }
        lotusPort = kvl::lotusPortOf(session);
        if (kvlt::canConnect(lotusPort)) {
            std::fprintf(stderr, "bench_lotus: port %d is taken\n", lotusPort);
            return false;
        }
        const std::string notesPath = dir.file("notes.exe");
        std::filesystem::copy_file("/bin/sleep", notesPath);
        notes = std::make_unique<kvlt::Process>(std::vector<std::string>{notesPath, "3600"},
                                                dir.file("notes.out"));

        road = std::make_unique<kvlt::RelayedInstance>(credentials());
        dispatcherPort = road->port;
        if (!road->startDispatcher())
            return false;
        road->startInstance();
        if (!kvlt::eventually([this] { return kvlt::canConnect(lotusPort); }))
            return false;
        plugin = std::make_unique<Plugin>();
        if (!plugin->connect(lotusPort))
            return false;
        // The plug-in's status broadcast has gone before the web application connects.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client = std::make_unique<Connection>("wss://127.0.0.1:" + std::to_string(dispatcherPort),
                                              credentials(), kOrigin);
        if (!client->waitOpen())
            return false;
        client->send(kvlt::authorizeRequest("a1", kvlt::appAuthorization("palvane")).dump());
        client->waitEcho();
        return true;
    }

    void stop() {
        client.reset();
        plugin.reset();
        road.reset();
        notes.reset();
    }
};

Peers& peers() {
    static Peers instance;
    return instance;
}

void roundTrips(benchmark::State& state, const std::string& kind) {
    Peers& p = peers();
    const std::string request =
        kind == "lotus"
            ? R"({"id":"bench","message":"M_LOTUS","msgdata":{"command":"ping","id":"bench"}})"
            : R"({"id":"bench","message":"M_KORVEL","msgdata":{"command":"getversion"}})";
    p.client->send(request);
    p.client->waitEcho();
    std::vector<double> trips;
    const auto started = Clock::now();
    for (auto _ : state) {
        p.client->send(request);
        trips.push_back(p.client->waitEcho());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    Figures f;
    f.p50 = percentile(trips, 0.50);
    f.p99 = percentile(trips, 0.99);
    f.messagesPerSecond = static_cast<double>(state.iterations()) / seconds;
    state.counters["p50_us"] = f.p50;
    state.counters["p99_us"] = f.p99;
    state.counters["msgs_per_s"] = f.messagesPerSecond;
    p.results[kind] = f;
}

void printRatios() {
    const auto& results = peers().results;
    const auto l = results.find("lotus");
    const auto g = results.find("getversion");
    if (l == results.end() || g == results.end())
        return;
    const Figures& a = l->second;
    const Figures& b = g->second;
    auto ratio = [](double x, double y) { return y > 0 ? x / y : 0.0; };
    std::printf("\n%11s %11s %11s | %11s %11s %11s | %8s %8s %9s\n", "lotus p50", "lotus p99",
                "lotus m/s", "getver p50", "getver p99", "getver m/s", "p50 l/g", "p99 l/g",
                "m/s l/g");
    std::printf("%11.1f %11.1f %11.0f | %11.1f %11.1f %11.0f | %8.2f %8.2f %9.2f\n", a.p50, a.p99,
                a.messagesPerSecond, b.p50, b.p99, b.messagesPerSecond, ratio(a.p50, b.p50),
                ratio(a.p99, b.p99), ratio(a.messagesPerSecond, b.messagesPerSecond));
    std::printf(
        "(round trips in microseconds of one web connection; lotus: M_LOTUS through dispatcher, "
        "instance, Lotus endpoint and a plug-in answering at once; getversion: answered by the "
        "instance; l/g = lotus / getversion)\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!peers().start()) {
        std::fprintf(stderr, "bench_lotus: the peers did not start\n");
        peers().stop();
        return 1;
    }
    for (const char* kind : {"lotus", "getversion"}) {
        const std::string name = std::string("roundtrip/") + kind;
        benchmark::RegisterBenchmark(
            name.c_str(), [kind = std::string(kind)](benchmark::State& s) { roundTrips(s, kind); })
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    benchmark::Shutdown();
    peers().stop();
    kvl::UsageReporter::stopProcessReporter();
    return 0;
}
