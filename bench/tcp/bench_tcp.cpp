// Throughput of 10 MB messages and round trips of small messages through the local TCP server
// (echoing each message back to its client), beside a socat relay (socat TCP-LISTEN ... EXEC:cat)
// that echoes the same bytes. The same raw socket client drives both; the last lines print the
// server's time as a ratio of the relay's.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "communication/tcp/TcpServer.h"
#include "logging/Logger.h"
#include "support/WssTestSupport.h"

namespace {

int connectTo(int port) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<unsigned short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Sends one zero-terminated message and reads until the zero byte of its echo, writing and
// reading at once so that neither side's buffers stall a large message.
bool roundTrip(int fd, const std::string& wire) {
    std::thread writer([&] {
        std::size_t sent = 0;
        while (sent < wire.size()) {
            const ssize_t n = ::send(fd, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    });
    static char buffer[1 << 16];
    bool done = false;
    while (!done) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        done = buffer[n - 1] == 0;
    }
    writer.join();
    return done;
}

struct Peer {
    int port = 0;
    pid_t socat = -1;
    std::unique_ptr<tcp::TcpServer> server;
};

Peer startPeer(bool korvel) {
    Peer peer;
    peer.port = kvlt::freePort();
    if (korvel) {
        peer.server = std::make_unique<tcp::TcpServer>();
        tcp::TcpServer* server = peer.server.get();
        peer.server->start(peer.port, nullptr, nullptr,
                           [server](std::int64_t id, const rpc::Message& message) {
                               rpc::Message echo = message;
                               echo.setInt64("client_id", id);
                               server->send(echo);
                           });
    } else {
        peer.socat = ::fork();
        if (peer.socat == 0) {
            const std::string listen =
                "TCP-LISTEN:" + std::to_string(peer.port) + ",bind=127.0.0.1,reuseaddr";
            ::execlp("socat", "socat", listen.c_str(), "EXEC:cat", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    return peer;
}

void stopPeer(Peer& peer) {
    peer.server.reset();
    if (peer.socat > 0) {
        ::kill(peer.socat, SIGTERM);
        ::waitpid(peer.socat, nullptr, 0);
    }
}

std::map<std::string, double> secondsPerMessage;

void run(benchmark::State& state, bool korvel, std::size_t size, const char* name) {
    Peer peer = startPeer(korvel);
    const int fd = connectTo(peer.port);
    // {"d":"xxx"} and its zero byte, as the plug-in would send it.
    const std::string wire = "{\"d\":\"" + std::string(size, 'x') + "\"}" + std::string(1, '\0');
    std::size_t messages = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (fd < 0 || !roundTrip(fd, wire)) {
            state.SkipWithError("the peer did not echo");
            break;
        }
        ++messages;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (messages)
        secondsPerMessage[std::string(name) + (korvel ? "/korvel" : "/socat")] = seconds / messages;
    state.SetBytesProcessed(static_cast<int64_t>(messages * wire.size() * 2));
    if (fd >= 0)
        ::close(fd);
    stopPeer(peer);
}

void BM_Large_Korvel(benchmark::State& s) {
    run(s, true, 10u * 1000u * 1000u, "10MB");
}
void BM_Large_Socat(benchmark::State& s) {
    run(s, false, 10u * 1000u * 1000u, "10MB");
}
void BM_Small_Korvel(benchmark::State& s) {
    run(s, true, 64, "small");
}
void BM_Small_Socat(benchmark::State& s) {
    run(s, false, 64, "small");
}

BENCHMARK(BM_Large_Korvel)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Large_Socat)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_Small_Korvel)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Small_Socat)->Unit(benchmark::kMicrosecond)->Iterations(2000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The server logs every message at info; the figures are of the transport, not the log.
    kvl::setLogLevel(kvl::severityLevel::warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (const char* name : {"10MB", "small"}) {
        const double ours = secondsPerMessage[std::string(name) + "/korvel"];
        const double socat = secondsPerMessage[std::string(name) + "/socat"];
        if (ours > 0 && socat > 0)
            std::printf("%-6s round trip: korvel %.3f ms, socat %.3f ms, ratio korvel/socat %.2f\n",
                        name, ours * 1e3, socat * 1e3, ours / socat);
    }
    return 0;
}
