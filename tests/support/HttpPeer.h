#pragma once

// The HTTP peers of the HTTP tests, each started by the test on 127.0.0.1 and killed by its pid:
// the handler script tests/data/http/http_peer.py (plain or TLS), python3 -m http.server,
// openssl s_server and nc as a silent server.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "communication/wss_support/WssTestSupport.h"
#include "support/TestPaths.h"

namespace kvlt {

// libcurl's process-wide set-up and clean-up, as the run-mode switch does them; register it with
// ::testing::AddGlobalTestEnvironment.
class CurlEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { curl_global_init(CURL_GLOBAL_SSL); }
    void TearDown() override { curl_global_cleanup(); }
};

inline std::string httpPeerScript() {
    return kvlt::testDataDir() + "/http/http_peer.py";
}

// A self-signed certificate for 127.0.0.1 in the folder: cert.pem and key.pem.
inline bool makeSelfSignedCert(const wsstest::TempDir& dir) {
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
        dir.file("key.pem") + "' -out '" + dir.file("cert.pem") + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The handler script; tls serves https with the folder's cert.pem and key.pem.
class HttpPeer {
  public:
    explicit HttpPeer(bool tls = false) {
        std::vector<std::string> argv = {"python3",        httpPeerScript(), "--port-file",
                                         dir.file("port"), "--record",       dir.file("record"),
                                         "--gate",         dir.file("gate")};
        if (tls) {
            makeSelfSignedCert(dir);
            argv.insert(argv.end(), {"--cert", dir.file("cert.pem"), "--key", dir.file("key.pem")});
        }
        process = std::make_unique<wsstest::Process>(argv, dir.file("out"));
        wsstest::waitFor([&] { return !wsstest::readText(dir.file("port")).empty(); });
        port = std::stoi("0" + wsstest::readText(dir.file("port")));
        scheme = tls ? "https" : "http";
    }

    std::string url(const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port); }
    std::string certFile() const { return dir.file("cert.pem"); }
    void openGate() const { touch(dir.file("gate")); }

    // Every request the peer got so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> all;
        std::istringstream lines(wsstest::readText(dir.file("record")));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                all.push_back(nlohmann::json::parse(line));
        return all;
    }

    wsstest::TempDir dir;
    int port = 0;

  private:
    static void touch(const std::string& path) { std::ofstream(path) << "open"; }

    std::string scheme;
    std::unique_ptr<wsstest::Process> process;
};

// A peer started on a free port that is ready once it accepts connections.
class PortPeer {
  public:
    // The command's "{port}" is replaced by the chosen port.
    PortPeer(std::vector<std::string> argv, const std::string& workDir = "") {
        port = wsstest::freePort();
        for (std::string& arg : argv) {
            const auto at = arg.find("{port}");
            if (at != std::string::npos)
                arg.replace(at, 6, std::to_string(port));
        }
        if (!workDir.empty())
            argv.insert(argv.begin(), {"env", "-C", workDir});
        process = std::make_unique<wsstest::Process>(argv, dir.file("out"));
        ready = wsstest::waitFor([&] { return wsstest::canConnect(port); });
    }
    std::string output() const { return process->output(); }

    wsstest::TempDir dir;
    int port = 0;
    bool ready = false;

  private:
    std::unique_ptr<wsstest::Process> process;
};

}  // namespace kvlt
