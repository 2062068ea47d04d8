// The crash dump's costs beside the usual tools: the core of a process with 1 GiB of touched heap
// written by the crash helper's writer and by gdb's gcore, and a dump zipped and uploaded by the
// dump sender's helpers (zipFiles, postMultipart) and by `zip -q` plus `curl -F` to the same local
// server. Each side runs in a process of its own, whose time and peak RSS are measured; the
// figures are printed with their ratios (ours / peer).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include <curl/curl.h>

#include "common/ZipUtils.h"
#include "ext/crash/CrashDump.h"
#include "utils/CurlUtils.h"

namespace fs = std::filesystem;

namespace {

struct Cost {
    double seconds = 0;
    long maxRssKb = 0;
    bool ok = false;
};

// Runs body in a child process; its wall time and peak RSS.
Cost inChild(const std::function<bool()>& body) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body() ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Cost cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.maxRssKb = usage.ru_maxrss;
    cost.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return cost;
}

Cost shell(const std::string& command) {
    return inChild([&] {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        return false;
    });
}

void print(const char* what, const Cost& ours, const char* peerName, const Cost& peer) {
    std::printf(
        "%-28s ours %8.3f s %9ld KiB | %-14s %8.3f s %9ld KiB | time ratio %.2f, RSS "
        "ratio %.2f%s\n",
        what, ours.seconds, ours.maxRssKb, peerName, peer.seconds, peer.maxRssKb,
        peer.seconds > 0 ? ours.seconds / peer.seconds : 0,
        peer.maxRssKb > 0 ? static_cast<double>(ours.maxRssKb) / peer.maxRssKb : 0,
        ours.ok && peer.ok ? "" : " (a side failed)");
}

// A process holding 1 GiB of touched heap until its pipe closes.
pid_t startHeapProcess(int& release) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(hold[1]);
        ::close(ready[0]);
        const std::size_t size = std::size_t(1) << 30;
        char* heap = static_cast<char*>(std::malloc(size));
        for (std::size_t i = 0; i < size; i += 4096)
            heap[i] = static_cast<char>(i >> 12);
        (void)!::write(ready[1], "r", 1);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        std::free(heap);
        ::_exit(0);
    }
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(hold[0]);
    release = hold[1];
    return pid;
}

const char* kDrainServer =
    "import http.server, sys\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def log_message(self, *a): pass\n"
    "    def do_POST(self):\n"
    "        n = int(self.headers.get('Content-Length', 0))\n"
    "        while n > 0:\n"
    "            n -= len(self.rfile.read(min(n, 1 << 20)))\n"
    "        self.send_response(200); self.send_header('Content-Length', '0'); self.end_headers()\n"
    "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
    "open(sys.argv[1], 'w').write(str(s.server_address[1]))\n"
    "s.serve_forever()\n";

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "kvlbench_crash_XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());

    // 1. The core of a 1 GiB process.
    int release = -1;
    const pid_t target = startHeapProcess(release);
    const std::string ours = (dir / "ours.core").string();
    const Cost writer = inChild([&] {
        const int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ext::CoreOptions options;
        options.pid = target;
        options.product = "Korvel";
        options.version = KORVEL_VERSION_TEXT;
        std::string error;
        const bool ok = fd >= 0 && ext::ext_writecore(options, fd, error) == 0;
        ::close(fd);
        return ok;
    });
    const std::uintmax_t oursSize = writer.ok ? fs::file_size(ours) : 0;
    fs::remove(ours);
    const std::string gcorePrefix = (dir / "gcore").string();
    const Cost gcore =
        shell("gcore -o '" + gcorePrefix + "' " + std::to_string(target) + " >/dev/null 2>&1");
    std::uintmax_t gcoreSize = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("gcore", 0) == 0) {
            gcoreSize = entry.file_size();
            fs::remove(entry.path());
        }
    }
    ::close(release);
    ::waitpid(target, nullptr, 0);
    print("core of 1 GiB heap", writer, "gcore", gcore);
    std::printf("%-28s ours %llu bytes, gcore %llu bytes\n", "  core size",
                static_cast<unsigned long long>(oursSize),
                static_cast<unsigned long long>(gcoreSize));

    // 2. A 256 MiB dump (a core's mix: zero pages and random ones) zipped and uploaded.
    const std::string dump = (dir / "3.17.8.1+ok_bench.dmp").string();
    {
        std::ofstream out(dump, std::ios::binary);
        std::mt19937_64 gen(7);
        std::string page(4096, '\0');
        for (int i = 0; i < 65536; ++i) {
            if (i % 3 == 0) {
                for (std::size_t b = 0; b < page.size(); b += 8) {
                    const std::uint64_t value = gen();
                    std::memcpy(&page[b], &value, 8);
                }
            } else {
                std::fill(page.begin(), page.end(), '\0');
            }
            out << page;
        }
    }
    const std::string sysInfo = (dir / "sysInfo.txt").string();
    std::ofstream(sysInfo) << "korvel 3.17.8.1\nReporterId: bench\n";
    const std::string portFile = (dir / "port").string();
    const pid_t server = ::fork();
    if (server == 0) {
        ::execl("/usr/bin/python3", "python3", "-c", kDrainServer, portFile.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string port;
    for (int i = 0; i < 500 && port.empty(); ++i) {
        ::usleep(10000);
        std::ifstream(portFile) >> port;
    }
    const std::string url = "http://127.0.0.1:" + port + "/api/v1/Selvard/Trace/";
    const std::string archive = dump + ".zip";
    const Cost upload = inChild([&] {
        curl_global_init(CURL_GLOBAL_SSL);
        const bool ok =
            kvl::zipFiles({{"sysInfo.txt", sysInfo}, {fs::path(dump).filename().string(), dump}},
                          archive) &&
            kvl::postMultipart({{"version", "3.17.8.1"}, {"os", "bench"}}, url, archive, 600);
        curl_global_cleanup();
        return ok;
    });
    fs::remove(archive);
    const Cost peer = shell(
        "cd '" + dir.string() + "' && zip -q '" + archive + "' sysInfo.txt '" +
        fs::path(dump).filename().string() +
        "' && curl -s -f -o /dev/null -H 'Expect:' -F version=3.17.8.1 -F os=bench -F 'file=@" +
        archive + ";type=application/zip' -F submit=send '" + url + "'");
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    print("zip + upload of 256 MiB", upload, "zip -q + curl", peer);

    fs::remove_all(dir);
    return writer.ok && gcore.ok && upload.ok && peer.ok ? 0 : 1;
}
