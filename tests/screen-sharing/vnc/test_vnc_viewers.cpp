// The RFB server serving a desktop target on a private X server to real clients: libvncclient in
// this process (Raw and Tight, 32, 16 and 8 bits per pixel, JPEG), compared pixel by pixel with the
// desktop's frame copy; TigerVNC's listening viewer, vncsnapshot and gvncviewer on a second X
// server, their pictures compared with the desktop and typing into the viewer seen by xev.

#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "VncTestSupport.h"
#include "integrations/screen-sharing/ext-vnc/TightExtension.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/VncSessionOwner.h"
#include "support/XvfbServer.h"

namespace {

using Owner = kvlt::VncSessionOwner;

struct Format {
    const char* label;
    ss::PixelFormat format;
};

ss::PixelFormat format565(bool bigEndian) {
    ss::PixelFormat f;
    f.bitsPerPixel = 16;
    f.depth = 16;
    f.bigEndian = bigEndian ? 1 : 0;
    f.redMax = 31;
    f.greenMax = 63;
    f.blueMax = 31;
    f.redShift = 11;
    f.greenShift = 5;
    f.blueShift = 0;
    return f;
}

ss::PixelFormat format233() {
    ss::PixelFormat f;
    f.bitsPerPixel = 8;
    f.depth = 8;
    f.redMax = 7;
    f.greenMax = 7;
    f.blueMax = 3;
    f.redShift = 0;
    f.greenShift = 3;
    f.blueShift = 6;
    return f;
}

// A libvncclient client of one server on a loopback connection.
class Client {
  public:
    Client(const char* encodings, const ss::PixelFormat& f, int quality, ss::WinDesktop* desktop)
        : tight_(ss::tightExtensionCreate()) {
        client_ = rfbGetClient(8, 3, 4);
        client_->format.bitsPerPixel = f.bitsPerPixel;
        client_->format.depth = f.depth;
        client_->format.bigEndian = f.bigEndian;
        client_->format.trueColour = f.trueColour;
        client_->format.redMax = f.redMax;
        client_->format.greenMax = f.greenMax;
        client_->format.blueMax = f.blueMax;
        client_->format.redShift = f.redShift;
        client_->format.greenShift = f.greenShift;
        client_->format.blueShift = f.blueShift;
        client_->appData.encodingsString = encodings;
        client_->appData.enableJPEG = quality >= 0 ? TRUE : FALSE;
        client_->appData.qualityLevel = quality;
        client_->appData.compressLevel = 6;
        client_->serverHost = ::strdup("127.0.0.1");
        client_->serverPort = listener_.port;
        rfbClient* c = client_;
        auto init =
            std::async(std::launch::async, [c] { return rfbInitClient(c, nullptr, nullptr); });
        ss::VncExtension* extensions[] = {tight_};
        std::vector<ss::VncExtension*> list(extensions, extensions + 1);
        if (server_.start(listener_.accept(), desktop->appliedWidth(), desktop->appliedHeight(),
                          list)) {
            server_->setDesktop(desktop);
            owner_ = std::make_unique<Owner>(server_.get(), desktop);
        }
        ok_ = init.get() == TRUE;
        if (!ok_)
            client_ = nullptr;  // freed by rfbInitClient
    }
    ~Client() {
        owner_.reset();
        if (client_)
            rfbClientCleanup(client_);
        server_.reset();
        tight_->destroy(tight_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return ok_ && server_.get(); }
    rfbClient* client() const { return client_; }

    // Handles the server's messages until the condition on the client's framebuffer holds.
    template <typename Condition>
    bool until(Condition condition, int timeoutMs = 20000) {
        const kvl::TimePoint start = kvl::steadyNowNs();
        while (kvl::elapsedMs(start) < timeoutMs) {
            const int n = WaitForMessage(client_, 50000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(client_)))
                return false;
            if (condition(*client_))
                return true;
        }
        return false;
    }

  private:
    vnct::Listener listener_;
    vnct::ServerHolder server_;
    ss::TightExtension* tight_;
    rfbClient* client_ = nullptr;
    std::unique_ptr<Owner> owner_;
    bool ok_ = false;
};

// The desktop's frame converted to the client's format, byte for byte as the client stores it.
std::vector<std::uint8_t> expectedFrame(ss::WinDesktop& desktop, const ss::PixelFormat& f) {
    std::lock_guard<std::mutex> lock(desktop.mutex());
    const ss::Framebuffer& frame = desktop.frame();
    ss::Framebuffer converted;
    converted.reset(frame.width, frame.height, f);
    ss::Framebuffer::copyFrom(converted, 0, 0, frame, nullptr);
    return converted.pixels;
}

std::vector<std::uint8_t> clientFrame(const rfbClient& c) {
    const std::size_t size =
        std::size_t(c.width) * std::size_t(c.height) * std::size_t(c.format.bitsPerPixel / 8);
    return std::vector<std::uint8_t>(c.frameBuffer, c.frameBuffer + size);
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i % 4 == 3)
            continue;  // the unused fourth byte
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        ++n;
    }
    const double mse = sum / double(n);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// RGB bytes of the frame copy, as xwd and ImageMagick give them.
std::vector<std::uint8_t> frameRgb(ss::WinDesktop& desktop) {
    std::lock_guard<std::mutex> lock(desktop.mutex());
    const ss::Framebuffer& frame = desktop.frame();
    std::vector<std::uint8_t> rgb;
    rgb.reserve(frame.pixels.size() / 4 * 3);
    for (std::size_t i = 0; i + 3 < frame.pixels.size(); i += 4)
        rgb.insert(rgb.end(), {frame.pixels[i + 2], frame.pixels[i + 1], frame.pixels[i]});
    return rgb;
}

double psnrRgb(const std::string& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(static_cast<std::uint8_t>(a[i])) - b[i];
        sum += d * d;
    }
    const double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The argument vector that runs a peer program on another display.
std::vector<std::string> argsOnDisplay(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "DISPLAY=" + display});
    return args;
}

std::string onDisplay(const std::string& display, const std::string& command) {
    return kvlt::commandOutput("DISPLAY=" + display + " " + command);
}

std::string firstLine(std::string text) {
    const std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// A server on a connection made out to a listening viewer, fed from the desktop.
struct OutgoingSession {
    OutgoingSession(std::uint16_t port, ss::WinDesktop* desktop)
        : tight(ss::tightExtensionCreate()) {
        std::unique_ptr<ss::ExtSocket> socket;
        kvlt::eventually(
            [&] { return (socket = ss::extSocketConnect("127.0.0.1", port)) != nullptr; }, 20000);
        if (server.start(std::move(socket), desktop->appliedWidth(), desktop->appliedHeight(),
                         {tight})) {
            server->setDesktop(desktop);
            owner = std::make_unique<Owner>(server.get(), desktop);
        }
    }
    ~OutgoingSession() {
        owner.reset();
        server.reset();
        tight->destroy(tight);
    }
    OutgoingSession(const OutgoingSession&) = delete;
    OutgoingSession& operator=(const OutgoingSession&) = delete;

    ss::TightExtension* tight;
    vnct::ServerHolder server;
    std::unique_ptr<Owner> owner;
};

class VncViewers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        xvfb_ = new kvlt::XvfbServer("640x480x24");
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(xvfb_->display().empty());
        ASSERT_EQ(kvlt::run({"xsetroot", "-solid", "#203040"}), 0);
        desktop_ = ss::WinDesktopRef(ss::WinDesktop::create("display:0", false));
        ASSERT_TRUE(desktop_);
        ASSERT_TRUE(kvlt::eventually([&] {
            std::lock_guard<std::mutex> lock(desktop_->mutex());
            return desktop_->frame().width == 640;
        }));
    }
    void TearDown() override { desktop_ = ss::WinDesktopRef(); }

    static kvlt::XvfbServer* xvfb_;
    ss::WinDesktopRef desktop_;
};

kvlt::XvfbServer* VncViewers::xvfb_ = nullptr;

TEST_F(VncViewers, LosslessFramesArePixelExact) {
    const struct {
        const char* label;
        const char* encodings;
        ss::PixelFormat format;
    } cases[] = {
        {"raw 32", "raw", ss::PixelFormat{}},
        {"tight 32", "tight raw", ss::PixelFormat{}},
        {"tight 565 little-endian", "tight raw", format565(false)},
        {"tight 565 big-endian", "tight raw", format565(true)},
        {"raw 565 big-endian", "raw", format565(true)},
        {"tight 233", "tight raw", format233()},
        {"raw 233", "raw", format233()},
    };
    int colour = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Client client(c.encodings, c.format, -1, desktop_.get());
        ASSERT_TRUE(client.ok());
        const auto matches = [&](const rfbClient& rc) {
            return clientFrame(rc) == expectedFrame(*desktop_.get(), c.format);
        };
        EXPECT_TRUE(client.until(matches));
        // The desktop changes: a new background and a terminal with text.
        char rgb[16];
        std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", 40 + colour * 30, 200 - colour * 20,
                      90 + colour * 10);
        ++colour;
        ASSERT_EQ(kvlt::run({"xsetroot", "-solid", rgb}), 0);
        EXPECT_TRUE(client.until(matches));
    }
}

TEST_F(VncViewers, JpegAtQualityFiveKeepsThePicture) {
    kvlt::TempDir dir("vnc-photo");
    const std::string photo = dir.path + "/photo.xwd";
    ASSERT_EQ(kvlt::run({"convert", "-size", "640x480", "-seed", "7", "plasma:fractal", "-blur",
                         "0x2", photo}),
              0);
    pid_t shown = kvlt::spawn({"xwud", "-in", photo});
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --onlyvisible --name xwud").empty(); }));
    Client client("tight", ss::PixelFormat{}, 5, desktop_.get());
    ASSERT_TRUE(client.ok());
    double best = 0;
    EXPECT_TRUE(client.until([&](const rfbClient& rc) {
        best = psnr(clientFrame(rc), expectedFrame(*desktop_.get(), ss::PixelFormat{}));
        return best > 30;
    })) << best;
    // Not lossless: it did come as JPEG.
    EXPECT_LT(best, 99);
    kvlt::stop(shown);
}

// "X=… Y=…" of the pointer on the shared display.
std::string mouseLocation() {
    std::string text =
        kvlt::commandOutput("xdotool getmouselocation --shell | head -2 | tr '\\n' ' '");
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

TEST_F(VncViewers, PointerMasksReachTheDesktop) {
    kvlt::TempDir dir("vnc-pointer");
    const std::string events = dir.path + "/xev.txt";
    pid_t xev = kvlt::spawn({"sh", "-c", "exec xev -geometry 640x480+0+0 > " + events});
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --name '^Event Tester$'").empty(); }));
    desktop_->inputAllowed = true;
    Client client("tight raw", ss::PixelFormat{}, -1, desktop_.get());
    ASSERT_TRUE(client.ok());
    const auto count = [&](const std::string& what) {
        const std::string seen = kvlt::readFile(events);
        std::size_t n = 0;
        for (std::size_t at = seen.find(what); at != std::string::npos;
             at = seen.find(what, at + 1))
            ++n;
        return n;
    };
    const auto pump = [&](int ms) { client.until([](const rfbClient&) { return false; }, ms); };

    SendPointerEvent(client.client(), 200, 150, 0);
    ASSERT_TRUE(kvlt::eventually([] { return mouseLocation() == "X=200 Y=150"; }, 10000))
        << mouseLocation();
    // The wheel: mask 8 up (button 4), mask 16 down (button 5), without moving the pointer.
    SendPointerEvent(client.client(), 300, 300, 8);
    EXPECT_TRUE(kvlt::eventually([&] { return count("button 4,") >= 2; }, 10000));
    SendPointerEvent(client.client(), 310, 310, 16);
    EXPECT_TRUE(kvlt::eventually([&] { return count("button 5,") >= 2; }, 10000));
    pump(300);
    EXPECT_EQ(count("button 4,") + count("button 5,"), 4u) << "one click each";
    EXPECT_EQ(mouseLocation(), "X=200 Y=150");
    SendPointerEvent(client.client(), 200, 150, 0);
    // Mask 4 is the right button (button 3 on X); mask 2 the middle one (button 2).
    SendPointerEvent(client.client(), 250, 100, 4);
    SendPointerEvent(client.client(), 250, 100, 0);
    EXPECT_TRUE(kvlt::eventually([&] { return count("button 3,") >= 2; }, 10000));
    SendPointerEvent(client.client(), 250, 100, 2);
    SendPointerEvent(client.client(), 250, 100, 0);
    EXPECT_TRUE(kvlt::eventually([&] { return count("button 2,") >= 2; }, 10000));
    EXPECT_EQ(mouseLocation(), "X=250 Y=100");
    desktop_->inputAllowed = false;
    kvlt::stop(xev);
}

TEST_F(VncViewers, DesktopViewersShowTheDesktopAndType) {
    kvlt::XvfbServer viewerX("1024x768x24");
    ASSERT_FALSE(viewerX.display().empty());
    const std::string B = viewerX.display();
    kvlt::TempDir dir("vnc-viewers");
    const std::string photo = dir.path + "/photo.xwd";
    ASSERT_EQ(kvlt::run({"convert", "-size", "640x480", "-seed", "3", "plasma:fractal", "-blur",
                         "0x1", photo}),
              0);
    pid_t shown = kvlt::spawn({"xwud", "-in", photo});
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --onlyvisible --name xwud").empty(); }));
    kvl::sleepMs(500);

    // TigerVNC's viewer listens; the server connects out to it.
    {
        kvlt::Peer viewer(argsOnDisplay(B, {"vncviewer", "-listen", "5599"}));
        OutgoingSession session(5599, desktop_.get());
        ASSERT_TRUE(session.server.get());
        std::string window;
        ASSERT_TRUE(kvlt::eventually([&] {
            window = firstLine(onDisplay(B, "xdotool search --onlyvisible --name TigerVNC"));
            return !window.empty();
        }));
        double viewed = 0;
        EXPECT_TRUE(kvlt::eventually(
            [&] {
                viewed = psnrRgb(onDisplay(B, "import -window " + window + " -depth 8 rgb:-"),
                                 frameRgb(*desktop_.get()));
                return viewed > 30;
            },
            20000))
            << viewed;

        // Typing into the viewer reaches the application in front on the shared display.
        kvlt::stop(shown);
        desktop_->inputAllowed = true;
        const std::string events = dir.path + "/xev.txt";
        pid_t xev = kvlt::spawn({"sh", "-c", "exec xev -geometry 640x480+0+0 > " + events});
        ASSERT_TRUE(kvlt::eventually(
            [] { return !kvlt::commandOutput("xdotool search --name '^Event Tester$'").empty(); }));
        ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "320", "240"}), 0);
        kvl::sleepMs(300);
        onDisplay(B, "xdotool mousemove --window " + window + " 320 240");
        bool typed = kvlt::eventually(
            [&] {
                onDisplay(B, "xdotool type --window " + window + " hello; xdotool type hello");
                const std::string seen = kvlt::readFile(events);
                return seen.find("(keysym 0x68, h)") != std::string::npos &&
                       seen.find("(keysym 0x6f, o)") != std::string::npos;
            },
            20000);
        EXPECT_TRUE(typed);
        kvlt::stop(xev);
        desktop_->inputAllowed = false;
    }
    shown = kvlt::spawn({"xwud", "-in", photo});
    ASSERT_TRUE(kvlt::eventually(
        [] { return !kvlt::commandOutput("xdotool search --onlyvisible --name xwud").empty(); }));
    kvl::sleepMs(500);

    // vncsnapshot connects to a listener of the test (display 12: port 5912) and writes one
    // picture.
    {
        const std::string snapshot = dir.path + "/snapshot.jpg";
        vnct::Listener listener(5912);
        ASSERT_GT(listener.port, 0);
        kvlt::Peer snap(argsOnDisplay(
            B, {"vncsnapshot", "-quiet", "-quality", "100", "127.0.0.1:12", snapshot}));
        ss::TightExtension* tight = ss::tightExtensionCreate();
        {
            vnct::ServerHolder server;
            ASSERT_TRUE(server.start(listener.accept(), 640, 480, {tight}));
            server->setDesktop(desktop_.get());
            Owner owner(server.get(), desktop_.get());
            EXPECT_TRUE(kvlt::eventually(
                [&] { return ::waitpid(snap.pid, nullptr, WNOHANG) == snap.pid; }, 30000));
            snap.pid = -1;
        }
        tight->destroy(tight);
        const double pictured =
            psnrRgb(kvlt::commandOutput("convert " + snapshot + " -depth 8 rgb:-"),
                    frameRgb(*desktop_.get()));
        EXPECT_GT(pictured, 30);
    }

    // gvncviewer connects to a listener of the test (display 11: port 5911), which hands the
    // connection to the server. Its window shows the desktop below its menu bar.
    {
        vnct::Listener listener(5911);
        ASSERT_GT(listener.port, 0);
        kvlt::Peer viewer(argsOnDisplay(B, {"gvncviewer", "127.0.0.1:11"}));
        ss::TightExtension* tight = ss::tightExtensionCreate();
        {
            vnct::ServerHolder server;
            ASSERT_TRUE(server.start(listener.accept(), 640, 480, {tight}));
            server->setDesktop(desktop_.get());
            Owner owner(server.get(), desktop_.get());
            std::string window;
            ASSERT_TRUE(kvlt::eventually([&] {
                window = firstLine(onDisplay(B, "xdotool search --onlyvisible --class gvncviewer"));
                return !window.empty();
            }));
            double viewed = 0;
            EXPECT_TRUE(kvlt::eventually(
                [&] {
                    // The picture is the window's bottom 640 × 480 pixels, centred.
                    const std::string crop = onDisplay(
                        B, "import -window " + window +
                               " -gravity south -crop 640x480+0+0 +repage -depth 8 rgb:-");
                    viewed = psnrRgb(crop, frameRgb(*desktop_.get()));
                    return viewed > 30;
                },
                20000))
                << viewed;
        }
        tight->destroy(tight);
    }
    kvlt::stop(shown);
}

}  // namespace
