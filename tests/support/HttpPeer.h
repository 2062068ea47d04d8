#pragma once

// The HTTP peers of the HTTP tests, each started by the test on 127.0.0.1 and killed by its pid:
// the handler script tests/data/http/http_peer.py (plain or TLS), python3 -m http.server,
// openssl s_server and nc as a silent server.

#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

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
inline bool makeSelfSignedCert(const kvlt::TempDir& dir) {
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
        process = std::make_unique<kvlt::Process>(argv, dir.file("out"));
        kvlt::eventually([&] { return !kvlt::readText(dir.file("port")).empty(); });
        port = std::stoi("0" + kvlt::readText(dir.file("port")));
        scheme = tls ? "https" : "http";
    }

    std::string url(const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + path;
    }
    std::string hostAndPort() const { return "127.0.0.1:" + std::to_string(port); }
    std::string certFile() const { return dir.file("cert.pem"); }
    void openGate() const { touch(dir.file("gate")); }

    // Every request the peer has recorded whole so far, oldest first. The peer ends each record
    // with its line's end, so a line without one is a record it is still writing.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> all;
        const std::string text = kvlt::readText(dir.file("record"));
        std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                all.push_back(nlohmann::json::parse(line));
        return all;
    }

    kvlt::TempDir dir{"kvl_wss_test_"};
    int port = 0;

  private:
    static void touch(const std::string& path) { std::ofstream(path) << "open"; }

    std::string scheme;
    std::unique_ptr<kvlt::Process> process;
};

// A recorded request's body as the bytes that were sent (the peer records them as latin-1 text).
inline std::string recordedBytes(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if (i + 1 < text.size()) {
            bytes.push_back(static_cast<char>(((c & 0x1f) << 6) | (text[i + 1] & 0x3f)));
            ++i;
        }
    }
    return bytes;
}

// A recorded multipart form POST: its path, its parts' names in form order, its text fields and
// its "file" part.
struct Upload {
    std::string path;
    std::vector<std::string> names;
    nlohmann::json fields = nlohmann::json::object();
    std::string fileName, fileType, archive;
};

inline Upload parseUpload(const nlohmann::json& request) {
    Upload upload;
    upload.path = request.value("path", "");
    const std::string body = recordedBytes(request["body"]);
    const std::string boundary = "\r\n" + body.substr(0, body.find("\r\n"));
    std::size_t at = 0;
    while ((at = body.find("Content-Disposition: form-data; name=\"", at)) != std::string::npos) {
        at += 38;
        const std::string name = body.substr(at, body.find('"', at) - at);
        const std::size_t start = body.find("\r\n\r\n", at) + 4;
        const std::size_t end = body.find(boundary, start);
        const std::string value = body.substr(start, end - start);
        upload.names.push_back(name);
        if (name == "file") {
            const auto fileAt = body.find("filename=\"", at) + 10;
            upload.fileName = body.substr(fileAt, body.find('"', fileAt) - fileAt);
            const auto typeAt = body.find("Content-Type: ", at) + 14;
            upload.fileType = body.substr(typeAt, body.find("\r\n", typeAt) - typeAt);
            upload.archive = value;
        } else {
            upload.fields[name] = value;
        }
        at = end;
    }
    return upload;
}

// A peer started on a free port that is ready once it accepts connections.
class PortPeer {
  public:
    // The command's "{port}" is replaced by the chosen port.
    PortPeer(std::vector<std::string> argv, const std::string& workDir = "") {
        port = kvlt::freePort();
        for (std::string& arg : argv) {
            const auto at = arg.find("{port}");
            if (at != std::string::npos)
                arg.replace(at, 6, std::to_string(port));
        }
        if (!workDir.empty())
            argv.insert(argv.begin(), {"env", "-C", workDir});
        process = std::make_unique<kvlt::Process>(argv, dir.file("out"));
        ready = kvlt::eventually([&] { return kvlt::canConnect(port); });
    }
    std::string output() const { return process->output(); }

    kvlt::TempDir dir{"kvl_wss_test_"};
    int port = 0;
    bool ready = false;

  private:
    std::unique_ptr<kvlt::Process> process;
};

}  // namespace kvlt
