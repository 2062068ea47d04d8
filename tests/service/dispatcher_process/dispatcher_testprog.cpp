// The dispatcher's test peers in one executable:
//   dispatcher_testprog --dispatcher PORT[,PORT...]   runs the dispatcher on those ports
//   dispatcher_testprog --backend PORT NAME           a stand-in per-session instance that echoes
//   dispatcher_testprog --watchdog PORT               a stand-in watchdog that sends two probes
//   dispatcher_testprog idle                          does nothing until it is ended: with no
//                                                     option it counts as a per-session instance
// The credentials come from KORVEL_SYSTEM_DIR; KORVEL_TEST_CERTIFICATE_SECONDS makes the
// dispatcher's endpoint certificates that last that long and are renewed 5 s before their end,
// checked every 200 ms; KORVEL_TEST_WEB_BOUNDS "SESSION,ORIGIN,PROCESS[,MACHINE]" sets its bounds
// of web connections. Peers print one line per event on stdout.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "communication/wss/Client.h"
#include "service/dispatcher/DispatcherService.h"

namespace {

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int runBackend(const std::string& url, const std::string& name) {
    wss::Client* self = nullptr;
    wss::Client client(
        [] { print("open"); },
        [&](const std::string& payload) {
            nlohmann::json message = nlohmann::json::parse(payload, nullptr, false);
            if (!message.is_object()) {
                print("bad " + payload);
                return;
            }
            if (message.value("message", "") == "M_DISPATCHER") {
                print("notice " + message.value("source", "") + " " +
                      message["msgdata"].value("command", ""));
                return;
            }
            print("received " + payload);
            nlohmann::json reply{
                {"message", "r_echo"},
                {"source", message.value("source", "")},
                {"msgdata",
                 {{"backend", name}, {"origin", message.value("origin", "")}, {"echo", message}}}};
            self->send(reply.dump());
        });
    self = &client;
    client.start(url, "wss://korvel");
    print("ended");
    return 0;
}

int runWatchdog(const std::string& url) {
    wss::Client* self = nullptr;
    int replies = 0;
    wss::Client client(
        [&] {
            print("open");
            self->send("ping");
            self->send(R"({"message":"M_WATCHDOG","id":"probe-1"})");
        },
        [&](const std::string& payload) {
            print("reply " + payload);
            if (++replies == 2) {
                self->close();
            }
        });
    self = &client;
    client.start(url, "wss://watchdog");
    print("ended");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "idle") {
        print("idle");
        for (;;) {
            ::pause();
        }
    }
    if (argc < 3) {
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "--dispatcher") {
        dis::DispatcherOptions options;
        options.ports.clear();
        std::istringstream list(argv[2]);
        for (std::string port; std::getline(list, port, ',');) {
            options.ports.push_back(std::stoi(port));
        }
        options.openRetryMs = 500;
        if (const char* seconds = std::getenv("KORVEL_TEST_CERTIFICATE_SECONDS")) {
            options.tls.certificateValiditySeconds = std::stoll(seconds);
            options.tls.renewBeforeSeconds = 5;
            options.credentialsCheckMs = 200;
        }
        if (const char* bounds = std::getenv("KORVEL_TEST_WEB_BOUNDS")) {
            char comma = 0;
            std::istringstream(bounds) >> options.maxWebConnectionsPerSession >> comma >>
                options.maxWebConnectionsPerOrigin >> comma >>
                options.maxWebConnectionsPerProcess >> comma >> options.maxWebConnections;
        }
        return dis::runDispatcher(argc, argv, options);
    }
    std::string url = std::string("wss://127.0.0.1:") + argv[2];
    if (mode == "--backend" && argc >= 4) {
        return runBackend(url, argv[3]);
    }
    if (mode == "--watchdog") {
        return runWatchdog(url);
    }
    return 2;
}
