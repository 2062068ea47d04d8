// Screen sharing of a live 1920x1080 desktop (a private Xvfb) in three scenes: an idle desktop, a
// terminal running `yes`, and a full-screen video (mpv playing an ffmpeg testsrc2 clip). Each
// scene is served in turn by the streamer (our capture and Tight) through the relay stand-in, by
// x11vnc (polling through MIT-SHM) and by x0vncserver, each to the same libvncclient client asking
// for Tight at the same levels. Per run, over a fixed window: the server's CPU share (the whole
// server process from /proc; for us a child process that runs only the streamer), the bytes and
// framebuffer updates per second the client received, and the change-to-pixel latency: a small
// window of ours changes colour and the client's framebuffer is watched until it shows the new
// colour. The relay stand-in's own CPU is printed beside ours; it is not counted as server CPU.
// The last lines print our figures as ratios of each peer's.
//
//     bench_screensharing [seconds per run [scene...]]

#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "integrations/screen-sharing/Streamer.h"
#include "logging/Logger.h"
#include "support/Folders.h"
#include "support/LinePeer.h"
#include "support/Poll.h"
#include "support/RfbBench.h"
#include "support/TestPaths.h"
#include "support/XvfbServer.h"

// Xlib last: its macros (Status, None) clash with names of ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
const char* const kRoom = "BenchRoom0001";
const char* const kPtrn = "BenchPtrn01";

// The probe: a small window of ours above everything, whose colour the latency samples change.
constexpr int kProbeX = 1760, kProbeY = 120, kProbeSize = 48;
constexpr int kProbeCentreX = kProbeX + kProbeSize / 2, kProbeCentreY = kProbeY + kProbeSize / 2;
struct Colour {
    int r, g, b;
};
constexpr Colour kProbeColours[2] = {{255, 0, 255}, {0, 255, 0}};
constexpr int kColourTolerance = 60;  // JPEG may shift a colour a little
constexpr double kLatencyTimeoutMs = 3000;

// The CPU time of a process (all its threads), in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            user = std::stod(field);
        else if (n == 15)
            system = std::stod(field);
    }
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// True once something accepts connections on the loopback port.
bool waitForPort(int port, double timeoutMs) {
    const double start = kvlt::nowMs();
    while (kvlt::nowMs() - start < timeoutMs) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return true;
        kvl::sleepMs(50);
    }
    return false;
}

// The probe window, drawn through a connection of its own.
class Probe {
  public:
    Probe() {
        display_ = XOpenDisplay(nullptr);
        if (!display_)
            return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = pixel(kProbeColours[1]);
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), kProbeX, kProbeY, kProbeSize,
                                kProbeSize, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        XSync(display_, False);
    }
    ~Probe() {
        if (display_)
            XCloseDisplay(display_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool ok() const { return display_ != nullptr; }
    void raise() {
        XRaiseWindow(display_, window_);
        XSync(display_, False);
    }
    // Paints the probe in the colour, above everything (a full-screen player may have raised
    // itself); returns once the X server has done it.
    void paint(const Colour& colour) {
        XRaiseWindow(display_, window_);
        XSetWindowBackground(display_, window_, pixel(colour));
        XClearWindow(display_, window_);
        XSync(display_, False);
    }

  private:
    static unsigned long pixel(const Colour& c) {
        return (static_cast<unsigned long>(c.r) << 16) | (static_cast<unsigned long>(c.g) << 8) |
               static_cast<unsigned long>(c.b);
    }
    Display* display_ = nullptr;
    Window window_ = 0;
};

struct Figures {
    bool ok = false;
    double cpuPercent = 0;
    double relayCpuPercent = -1;  // ours only: the stand-in
    double bytesPerSecond = 0;
    double updatesPerSecond = 0;
    double latencyMs = 0;  // median
    int samples = 0;
    int missed = 0;
};

// The client side of one run: connected, it takes updates as the server sends them (libvncclient
// asks for the next incremental update after each one) while the probe changes colour.
class Viewer {
  public:
    Viewer(int compress, int quality) : client_(kvlt::tightClient(compress, quality)) {
        client_->FinishedFrameBufferUpdate = [](rfbClient* c) {
            ++static_cast<Viewer*>(rfbClientGetClientData(c, nullptr))->updates_;
        };
        rfbClientSetClientData(client_, nullptr, this);
    }
    ~Viewer() {
        if (client_)
            rfbClientCleanup(client_);
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool connect(int port) {
        client_->serverPort = port;
        if (!rfbInitClient(client_, nullptr, nullptr)) {
            client_ = nullptr;  // freed by libvncclient
            return false;
        }
        return client_->width == kWidth && client_->height == kHeight;
    }

    // Handles what arrives for the given time; false when the connection failed.
    bool pump(double ms, const std::function<bool()>& done = {}) {
        const double start = kvlt::nowMs();
        while (kvlt::nowMs() - start < ms) {
            if (done && done())
                return true;
            const int n = WaitForMessage(client_, 2000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client_)))
                return false;
        }
        return true;
    }

    bool shows(const Colour& c) const {
        const std::uint8_t* p = client_->frameBuffer +
                                (std::size_t(kProbeCentreY) * client_->width + kProbeCentreX) * 4;
        return std::abs(p[0] - c.r) < kColourTolerance && std::abs(p[1] - c.g) < kColourTolerance &&
               std::abs(p[2] - c.b) < kColourTolerance;
    }

    // Waits until the first full picture has arrived, with the probe in it, and for what a
    // server sends once after the start (ours refreshes the whole screen 2 s into a session).
    bool settle(Probe& probe) {
        probe.paint(kProbeColours[1]);
        return pump(15000, [&] { return shows(kProbeColours[1]); }) && shows(kProbeColours[1]) &&
               pump(3000);
    }

    // The measuring window: the probe changes colour every 400 to 900 ms.
    Figures measure(Probe& probe, pid_t server, pid_t relay, double seconds) {
        Figures f;
        std::mt19937 random(7);
        std::vector<double> latencies;
        const double cpu0 = cpuSeconds(server), relay0 = relay > 0 ? cpuSeconds(relay) : 0;
        const std::uint64_t bytes0 = kvlt::bytesReceived(client_->sock);
        const long updates0 = updates_;
        const double start = kvlt::nowMs();
        int colour = 1;
        bool ok = true;
        while (ok && kvlt::nowMs() - start < seconds * 1000) {
            colour = 1 - colour;
            probe.paint(kProbeColours[colour]);
            const double changed = kvlt::nowMs();
            ok = pump(kLatencyTimeoutMs, [&] { return shows(kProbeColours[colour]); });
            if (shows(kProbeColours[colour]))
                latencies.push_back(kvlt::nowMs() - changed);
            else
                ++f.missed;
            ok = ok && pump(std::uniform_real_distribution<double>(400, 900)(random));
        }
        const double elapsed = (kvlt::nowMs() - start) / 1000;
        f.cpuPercent = (cpuSeconds(server) - cpu0) / elapsed * 100;
        if (relay > 0)
            f.relayCpuPercent = (cpuSeconds(relay) - relay0) / elapsed * 100;
        f.bytesPerSecond = double(kvlt::bytesReceived(client_->sock) - bytes0) / elapsed;
        f.updatesPerSecond = double(updates_ - updates0) / elapsed;
        f.samples = static_cast<int>(latencies.size());
        if (!latencies.empty()) {
            std::sort(latencies.begin(), latencies.end());
            f.latencyMs = latencies[latencies.size() / 2];
        }
        f.ok = ok;
        return f;
    }

  private:
    rfbClient* client_;
    long updates_ = 0;
};

// A spawned program whose standard output and error go to /dev/null.
pid_t spawnQuiet(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const pid_t pid = kvlt::spawn(args, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Our side: a child process of this program runs the streamer against the relay stand-in.
int serve(int port) {
    kvlt::IsolatedFolders folders;
    kvl::Logger::instance().setLevel(kvl::severityLevel::error);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    {
        ss::Streamer streamer([](const rpc::Message&) {});
        streamer.start("127.0.0.1:" + std::to_string(port), kRoom, kPtrn);
        int signal = 0;
        sigwait(&signals, &signal);
        streamer.stop("usual exit");
    }
    return 0;
}

// Asks the process to end; killed when it has not within two seconds (x0vncserver may sleep on an
// idle desktop with the signal noted).
void stopPid(pid_t& pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    bool ended = false;
    for (int n = 0; n < 40 && !ended; ++n) {
        ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (!ended)
            kvl::sleepMs(50);
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

Figures runOurs(Probe& probe, int compress, int quality, double seconds) {
    Figures f;
    kvlt::LinePeer standin({"python3", "-u", kvlt::sourceDir() + "/tests/tools/relay_standin.py",
                            "--room", kRoom, "--ptrn", kPtrn});
    const nlohmann::json ready = nlohmann::json::parse(standin.readLine(20000), nullptr, false);
    if (!ready.is_object() || ready.value("event", "") != "ready")
        return f;
    Viewer viewer(compress, quality);
    const int viewerPort = ready.value("viewer_port", 0);
    auto connected = std::async(std::launch::async, [&] { return viewer.connect(viewerPort); });
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return f;
    pid_t server = spawnQuiet({self, "--serve", std::to_string(ready.value("port", 0))});
    if (connected.get() && viewer.settle(probe))
        f = viewer.measure(probe, server, standin.processId(), seconds);
    stopPid(server);
    return f;
}

Figures runPeer(const std::vector<std::string>& command, int port, Probe& probe, int compress,
                int quality, double seconds) {
    Figures f;
    pid_t server = spawnQuiet(command);
    if (server > 0 && waitForPort(port, 15000)) {
        Viewer viewer(compress, quality);
        if (viewer.connect(port) && viewer.settle(probe))
            f = viewer.measure(probe, server, -1, seconds);
    }
    stopPid(server);
    return f;
}

void quiet(const char*, ...) {}

std::string ratio(double ours, double theirs) {
    if (theirs <= 0)
        return ours <= 0 ? "1.00" : "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", ours / theirs);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve")
        return serve(std::atoi(argv[2]));
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    kvl::Logger::instance().setLevel(kvl::severityLevel::error);
    rfbClientLog = rfbClientErr = quiet;
    kvlt::XvfbServer xvfb("1920x1080x24");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    kvlt::TempDir dir("bench-screensharing");
    const std::string clip = dir.file("testsrc2.mkv");
    if (kvlt::run({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=1920x1080:rate=30", "-t", "20", "-pix_fmt", "yuv420p", "-c:v",
                   "libx264", "-preset", "ultrafast", clip}) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the clip\n");
        return 1;
    }
    Probe probe;
    if (!probe.ok()) {
        std::fprintf(stderr, "no probe window\n");
        return 1;
    }

    struct Scene {
        std::string name;
        std::vector<std::vector<std::string>> programs;
    };
    const std::vector<Scene> scenes = {
        {"idle",
         {{"xterm", "-geometry", "100x30+100+100", "-e", "sh", "-c",
           "ls -l /usr/bin | head -28; exec sleep 100000"},
          {"xlogo", "-geometry", "300x300+1200+500"}}},
        {"yes", {{"xterm", "-geometry", "318x82+0+0", "-e", "yes"}}},
        {"video",
         {{"mpv", "--really-quiet", "--no-audio", "--vo=x11", "--hwdec=no", "--fs", "--no-osc",
           "--loop-file=inf", "--geometry=1920x1080+0+0", clip}}},
    };
    struct Level {
        int compress, quality;
    };
    const std::vector<Level> levels = {{6, -1}, {6, 8}};
    const std::vector<std::string> peers = {"x11vnc", "x0vncserver"};

    std::printf("%-6s %5s %7s %-11s | %7s %7s %12s %9s %9s %7s\n", "scene", "level", "quality",
                "server", "cpu %", "relay %", "bytes/s", "updates/s", "latency", "samples");
    // Ratios ours/peer: cpu, bytes/s, updates/s, latency, by peer.
    std::map<std::string, std::vector<std::array<std::string, 5>>> ratios;
    kvlt::run({"xsetroot", "-solid", "steelblue"});
    for (const Scene& scene : scenes) {
        if (!only.empty() && std::find(only.begin(), only.end(), scene.name) == only.end())
            continue;
        std::vector<pid_t> running;
        for (const auto& program : scene.programs)
            running.push_back(spawnQuiet(program));
        kvl::sleepMs(3000);
        probe.raise();
        for (const Level& level : levels) {
            const std::string quality = level.quality < 0 ? "off" : std::to_string(level.quality);
            const auto print = [&](const std::string& server, const Figures& f) {
                if (!f.ok) {
                    std::printf("%-6s %5d %7s %-11s | failed\n", scene.name.c_str(), level.compress,
                                quality.c_str(), server.c_str());
                    return;
                }
                std::printf("%-6s %5d %7s %-11s | %7.1f %7s %12.0f %9.1f %7.0fms %4d/%d\n",
                            scene.name.c_str(), level.compress, quality.c_str(), server.c_str(),
                            f.cpuPercent,
                            f.relayCpuPercent < 0
                                ? "-"
                                : std::to_string(std::lround(f.relayCpuPercent)).c_str(),
                            f.bytesPerSecond, f.updatesPerSecond, f.latencyMs, f.samples,
                            f.samples + f.missed);
                std::fflush(stdout);
            };
            const Figures ours = runOurs(probe, level.compress, level.quality, seconds);
            print("korvel", ours);
            for (const std::string& peer : peers) {
                const int port = kvlt::Listener::freePort();
                std::vector<std::string> command;
                if (peer == "x11vnc")
                    command = {"x11vnc",   "-display",           xvfb.display(),
                               "-rfbport", std::to_string(port), "-localhost",
                               "-nopw",    "-forever",           "-shared",
                               "-quiet",   "-noxrecord"};
                else
                    command = {"X0tigervnc",   "-display",           xvfb.display(),
                               "-rfbport",     std::to_string(port), "-interface",
                               "127.0.0.1",    "-SecurityTypes",     "None",
                               "-AlwaysShared"};
                const Figures theirs =
                    runPeer(command, port, probe, level.compress, level.quality, seconds);
                print(peer, theirs);
                if (ours.ok && theirs.ok)
                    ratios[peer].push_back(
                        {scene.name + " " + std::to_string(level.compress) + "/" + quality,
                         ratio(ours.cpuPercent, theirs.cpuPercent),
                         ratio(ours.bytesPerSecond, theirs.bytesPerSecond),
                         ratio(ours.updatesPerSecond, theirs.updatesPerSecond),
                         ratio(ours.latencyMs, theirs.latencyMs)});
            }
        }
        for (pid_t& pid : running)
            kvlt::stop(pid);
    }
    for (const auto& [peer, rows] : ratios) {
        std::printf("\nratios korvel / %s:\n%-14s %7s %9s %10s %9s\n", peer.c_str(), "run", "cpu",
                    "bytes/s", "updates/s", "latency");
        for (const auto& row : rows)
            std::printf("%-14s %7s %9s %10s %9s\n", row[0].c_str(), row[1].c_str(), row[2].c_str(),
                        row[3].c_str(), row[4].c_str());
    }
    return 0;
}
