// Tight encoding of whole 1920x1080 frames: xwd captures of a private Xvfb (terminal text,
// windows, a photo, noise) shown on that Xvfb, served by our RFB server (the desktop target
// captures them) and by libvncserver (given the same frame copy), each to the same libvncclient
// client, at compression levels 1, 6 and 9 and JPEG quality off, 5 and 9. Per frame: the time
// from the client's full update request to the end of the update, and the bytes received. The
// last lines print our figures as ratios of libvncserver's. Our server paces its output in 50 ms
// cycles; each frame is asked for after a quiet spell, which it serves without waiting for the
// cycle. The encoder's own time is printed beside it.

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/TightExtension.h"
#include "integrations/screen-sharing/ext-vnc/VncServer.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/RfbBench.h"
#include "support/VncSessionOwner.h"
#include "support/XvfbServer.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFrames = 4;

using kvlt::bytesReceived;
using kvlt::Listener;
using kvlt::nowMs;

struct Figures {
    double ms = 0;
    double bytes = 0;
};

// The client: connects to port (or is handed an accepted connection by the caller's thread),
// then times full update requests.
class BenchClient {
  public:
    BenchClient(int compress, int quality) {
        client_ = kvlt::tightClient(compress, quality);
        // A frame is done with the end of the update that completed its area: a server may send
        // other updates (cursor, size) first.
        client_->GotFrameBufferUpdate = [](rfbClient* c, int, int, int w, int h) {
            static_cast<BenchClient*>(rfbClientGetClientData(c, nullptr))->covered_ +=
                std::int64_t(w) * h;
        };
        client_->FinishedFrameBufferUpdate = [](rfbClient* c) {
            auto* self = static_cast<BenchClient*>(rfbClientGetClientData(c, nullptr));
            if (self->covered_ >= std::int64_t(kWidth) * kHeight)
                self->finished_ = true;
        };
        rfbClientSetClientData(client_, nullptr, this);
    }
    ~BenchClient() {
        if (client_)
            rfbClientCleanup(client_);
    }
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    bool connect(int port) {
        client_->serverPort = port;
        if (!rfbInitClient(client_, nullptr, nullptr)) {
            client_ = nullptr;
            return false;
        }
        return true;
    }

    bool frame(Figures& f) {
        finished_ = false;
        pump(50);  // whatever the previous request left
        finished_ = false;
        covered_ = 0;
        const std::uint64_t before = bytesReceived(client_->sock);
        const double start = nowMs();
        SendFramebufferUpdateRequest(client_, 0, 0, kWidth, kHeight, FALSE);
        while (!finished_) {
            const int n = WaitForMessage(client_, 1000000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client_)))
                return false;
            if (nowMs() - start > 60000)
                return false;
        }
        f.ms += nowMs() - start;
        f.bytes += double(bytesReceived(client_->sock) - before);
        return true;
    }

    void pump(int ms) {
        const double start = nowMs();
        while (nowMs() - start < ms) {
            const int n = WaitForMessage(client_, 10000);
            if (n > 0 && !HandleRFBServerMessage(client_))
                return;
        }
    }

  private:
    rfbClient* client_;
    bool finished_ = false;
    std::int64_t covered_ = 0;
};

using Owner = kvlt::VncSessionOwner;

Figures runOurs(ss::WinDesktop* desktop, int compress, int quality) {
    Figures f;
    Listener listener;
    BenchClient client(compress, quality);
    auto connected = std::async(std::launch::async, [&] { return client.connect(listener.port); });
    ss::TightExtension* tight = ss::tightExtensionCreate();
    ss::VncExtension* extensions[] = {tight};
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ss::VncServer* server = fd < 0 ? nullptr
                                   : ss::VncServer::create(std::make_unique<ss::ExtSocket>(fd),
                                                           kWidth, kHeight, extensions, 1);
    if (server) {
        server->setDesktop(desktop);
        {
            Owner owner(server, desktop);
            if (connected.get()) {
                client.pump(2500);  // past the first full capture request
                Figures warm;
                client.frame(warm);
                for (int n = 0; n < kFrames; ++n)
                    client.frame(f);
            }
        }
        server->release();
    }
    tight->destroy(tight);
    f.ms /= kFrames;
    f.bytes /= kFrames;
    return f;
}

// The encoder alone on one frame: split it and encode the pieces, as one update does.
double encoderOnlyMs(const ss::Framebuffer& frame, int compress, int quality) {
    ss::TightExtension* tight = ss::tightExtensionCreate();
    tight->init(tight);
    tight->setPseudoEncoding(tight, -256 + compress);
    if (quality >= 0)
        tight->setPseudoEncoding(tight, -32 + quality);
    ss::MemoryStream* pieces = ss::memoryStreamCreate(16, 1 << 24);
    ss::MemoryStream* data = ss::memoryStreamCreate(2048, std::size_t(1) << 28);
    const double start = nowMs();
    for (int n = 0; n < kFrames; ++n) {
        ss::memoryStreamEmpty(pieces);
        tight->splitRect(tight, ss::VncRect{0, 0, frame.width, frame.height}, frame, pieces);
        const std::size_t count = pieces->data.size() / sizeof(ss::VncRect);
        std::vector<ss::VncRect> rects(count);
        if (count > 0)
            std::memcpy(rects.data(), pieces->data.data(), count * sizeof(ss::VncRect));
        std::vector<std::size_t> ends(count);
        std::vector<int> results(count);
        ss::memoryStreamEmpty(data);
        tight->encodeRects(tight, rects.data(), count, 7, frame, data, ends.data(), results.data());
    }
    const double ms = (nowMs() - start) / kFrames;
    pieces->free(pieces);
    data->free(data);
    tight->deinit(tight);
    tight->destroy(tight);
    return ms;
}

Figures runLibvncserver(const ss::Framebuffer& frame, int compress, int quality) {
    Figures f;
    std::vector<std::uint8_t> pixels = frame.pixels;
    rfbScreenInfoPtr screen = rfbGetScreen(nullptr, nullptr, kWidth, kHeight, 8, 3, 4);
    // The frame copy is B, G, R, X in memory.
    screen->serverFormat.redShift = 16;
    screen->serverFormat.greenShift = 8;
    screen->serverFormat.blueShift = 0;
    screen->frameBuffer = reinterpret_cast<char*>(pixels.data());
    const int port = Listener::freePort();  // released for the server to take
    screen->port = port;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->autoPort = FALSE;
    rfbInitServer(screen);
    rfbRunEventLoop(screen, 1000, TRUE);
    {
        BenchClient client(compress, quality);
        if (client.connect(port)) {
            Figures warm;
            client.frame(warm);
            for (int n = 0; n < kFrames; ++n)
                client.frame(f);
        }
    }
    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
    f.ms /= kFrames;
    f.bytes /= kFrames;
    return f;
}

ss::Framebuffer frameOf(ss::WinDesktop& desktop) {
    std::lock_guard<std::mutex> lock(desktop.mutex());
    return desktop.frame();
}

}  // namespace

int main() {
    kvl::Logger::instance().setLevel(kvl::severityLevel::error);
    rfbLogEnable(0);
    kvlt::XvfbServer xvfb("1920x1080x24");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    kvlt::TempDir dir("bench-tight");

    // The captures: terminal text, windows, a photo, noise.
    std::vector<std::pair<std::string, std::string>> scenes;
    {
        kvlt::run({"xsetroot", "-solid", "white"});
        pid_t term = kvlt::spawn({"xterm", "-geometry", "236x74+0+0", "-e", "sh", "-c",
                                  "ls -l /usr/include /usr/bin | head -400; exec sleep 1000"});
        kvl::sleepMs(2500);
        const std::string text = dir.path + "/text.xwd";
        kvlt::run({"sh", "-c", "xwd -root -silent > " + text});
        kvlt::stop(term);
        scenes.emplace_back("text", text);

        kvlt::run({"xsetroot", "-solid", "steelblue"});
        std::vector<pid_t> windows = {
            kvlt::spawn({"xclock", "-geometry", "500x500+100+100"}),
            kvlt::spawn({"xterm", "-geometry", "120x40+700+150", "-e", "sh", "-c",
                         "ls -l /usr/lib | head -60; exec sleep 1000"}),
            kvlt::spawn({"xlogo", "-geometry", "400x300+1400+650"}),
            kvlt::spawn({"xeyes", "-geometry", "300x200+200+750"})};
        kvl::sleepMs(2500);
        const std::string win = dir.path + "/windows.xwd";
        kvlt::run({"sh", "-c", "xwd -root -silent > " + win});
        for (pid_t& p : windows)
            kvlt::stop(p);
        scenes.emplace_back("windows", win);

        const std::string photo = dir.path + "/photo.xwd";
        kvlt::run({"convert", "-size", "1920x1080", "-seed", "5", "plasma:fractal", "-blur", "0x1",
                   photo});
        scenes.emplace_back("photo", photo);
        const std::string noise = dir.path + "/noise.xwd";
        kvlt::run(
            {"convert", "-size", "1920x1080", "xc:gray", "-seed", "5", "+noise", "Random", noise});
        scenes.emplace_back("noise", noise);
    }

    ss::WinDesktopRef desktop(ss::WinDesktop::create("display:0", false));
    if (!desktop) {
        std::fprintf(stderr, "no desktop target\n");
        return 1;
    }
    std::printf("%-8s %5s %7s | %10s %10s %10s | %12s %12s | %7s %7s\n", "scene", "level",
                "quality", "ours ms", "encoder ms", "libvnc ms", "ours bytes", "libvnc bytes",
                "time", "size");
    double sumTime = 0, sumSize = 0;
    int count = 0;
    for (const auto& scene : scenes) {
        pid_t shown = kvlt::spawn({"xwud", "-in", scene.second});
        // The frame copy once it shows the capture: settled for a second.
        ss::Framebuffer frame = frameOf(*desktop.get());
        for (int settled = 0, tries = 0; settled < 4 && tries < 40; ++tries) {
            kvl::sleepMs(500);
            ss::Framebuffer next = frameOf(*desktop.get());
            settled = next.pixels == frame.pixels && !frame.pixels.empty() &&
                              std::any_of(frame.pixels.begin(), frame.pixels.end(),
                                          [&](std::uint8_t b) { return b != frame.pixels[0]; })
                          ? settled + 1
                          : 0;
            frame = std::move(next);
        }
        for (int compress : {1, 6, 9})
            for (int quality : {-1, 5, 9}) {
                const Figures ours = runOurs(desktop.get(), compress, quality);
                const double encoder = encoderOnlyMs(frame, compress, quality);
                const Figures theirs = runLibvncserver(frame, compress, quality);
                const double time = theirs.ms > 0 ? ours.ms / theirs.ms : 0;
                const double size = theirs.bytes > 0 ? ours.bytes / theirs.bytes : 0;
                std::printf("%-8s %5d %7s | %10.1f %10.1f %10.1f | %12.0f %12.0f | %7.2f %7.2f\n",
                            scene.first.c_str(), compress,
                            quality < 0 ? "off" : std::to_string(quality).c_str(), ours.ms, encoder,
                            theirs.ms, ours.bytes, theirs.bytes, time, size);
                std::fflush(stdout);
                sumTime += time;
                sumSize += size;
                ++count;
            }
        kvlt::stop(shown);
    }
    if (count > 0)
        std::printf("mean ratios (ours / libvncserver): time %.2f, size %.2f\n", sumTime / count,
                    sumSize / count);
    return 0;
}
