#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ext/net/TcpOwner.h"
#include "ext/proc/Process.h"

namespace {

constexpr int kSleepers = 1000;

struct Setup {
    std::vector<ExtWinProcess*> sleepers;
    ExtWinProcess* holder = nullptr;
    int listener = -1;
    int accepted = -1;
    int serverPort = 0;
    int clientPort = 0;
    ext::IpAddress loopback{};

    bool start() {
        for (int i = 0; i < kSleepers; ++i) {
            ExtWinProcess* p = nullptr;
            if (ext_popen("/bin/sleep", "600", nullptr, nullptr, &p) != 0)
                return false;
            sleepers.push_back(p);
        }
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        serverPort = ntohs(address.sin_port);
        const std::string args =
            "-u TCP4:127.0.0.1:" + std::to_string(serverPort) + " OPEN:/dev/null";
        if (ext_popen("/usr/bin/socat", args.c_str(), nullptr, nullptr, &holder) != 0)
            return false;
        accepted = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        clientPort = ntohs(address.sin_port);
        return accepted >= 0 && ext::parse_ip_address("127.0.0.1", loopback);
    }

    ~Setup() {
        for (auto* p : sleepers)
            ext_pclose(p, 0);
        if (holder)
            ext_pclose(holder, 0);
        close(accepted);
        close(listener);
    }
};

Setup* setup = nullptr;

void BM_ext_tcp_owner(benchmark::State& state) {
    for (auto _ : state) {
        const auto owner =
            ext::tcp_owner(setup->loopback, setup->clientPort, setup->loopback, setup->serverPort);
        if (owner.pid != setup->holder->pid)
            state.SkipWithError("wrong owner");
        benchmark::DoNotOptimize(owner);
    }
}

void BM_ss_tnp(benchmark::State& state) {
    const std::string local = "127.0.0.1:" + std::to_string(setup->clientPort) + " ";
    const std::string pid = "pid=" + std::to_string(setup->holder->pid) + ",";
    for (auto _ : state) {
        FILE* pipe = popen("ss -tnpH", "r");
        std::string out;
        char buffer[8192];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
        const size_t line = out.find(local);
        if (line == std::string::npos || out.find(pid, line) == std::string::npos)
            state.SkipWithError("ss did not name the owner");
    }
}

BENCHMARK(BM_ext_tcp_owner)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ss_tnp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time per iteration of every run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    Setup processes;
    if (!processes.start()) {
        std::fprintf(stderr, "couldn't start the processes of the bench\n");
        return 1;
    }
    setup = &processes;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.times["BM_ext_tcp_owner/real_time"];
    const double ss = reporter.times["BM_ss_tnp/real_time"];
    if (ours > 0 && ss > 0)
        std::printf(
            "owner lookup with %d processes: ext::tcp_owner %.3f ms, ss -tnp %.3f ms, "
            "ss / ours = %.2f\n",
            kSleepers, ours, ss, ss / ours);
    setup = nullptr;
    return 0;
}
