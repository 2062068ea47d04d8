// The RFB server against a byte-level client on a loopback connection: the handshake and its
// failures, SetEncodings and DesktopSize, update requests, pixel formats, long updates, the
// one-time full capture request and messages that end the session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VncTestSupport.h"
#include "integrations/screen-sharing/ext-vnc/TightExtension.h"
#include "support/Poll.h"

namespace {

using vnct::Bytes;

struct Session {
    vnct::Listener listener;
    vnct::ServerHolder server;
    std::unique_ptr<vnct::RawClient> client;
    ss::TightExtension* tight = nullptr;

    explicit Session(int width = 64, int height = 48, bool withTight = true) {
        if (withTight)
            tight = ss::tightExtensionCreate();
        const int fd = vnct::connectTo(listener.port);
        client = std::make_unique<vnct::RawClient>(fd);
        std::vector<ss::VncExtension*> extensions;
        if (tight)
            extensions.push_back(tight);
        server.start(listener.accept(), width, height, extensions);
    }
    ~Session() {
        client->close();
        server.reset();
        if (tight)
            tight->destroy(tight);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Version 3.3, security None, ClientInit: returns the ServerInit bytes up to the name length.
    Bytes handshake(const std::string& version = "RFB 003.003\n") {
        const Bytes greeting = client->read(12);
        EXPECT_EQ(std::string(greeting.begin(), greeting.end()), "RFB 003.003\n");
        client->send(version);
        EXPECT_EQ(client->u32(), 1u);
        client->send(Bytes{1});
        return client->read(24);
    }
    std::string name(const Bytes& serverInit) {
        const std::size_t length = (std::size_t(serverInit[20]) << 24) | (serverInit[21] << 16) |
                                   (serverInit[22] << 8) | serverInit[23];
        const Bytes text = client->read(length);
        return std::string(text.begin(), text.end());
    }
    void ready() { name(handshake()); }
    std::int32_t endStateSoon() {
        kvlt::eventually([&] { return server->endState() != 0; }, 10000);
        return server->endState();
    }
};

struct RectHeader {
    int x, y, w, h;
    std::int32_t encoding;
};

RectHeader rectHeader(vnct::RawClient& c) {
    RectHeader r{};
    r.x = c.u16();
    r.y = c.u16();
    r.w = c.u16();
    r.h = c.u16();
    r.encoding = static_cast<std::int32_t>(c.u32());
    return r;
}

// The header of the next FramebufferUpdate: its rectangle count, -1 when none came.
int updateCount(vnct::RawClient& c, int timeoutMs = 10000) {
    const Bytes header = c.read(4, timeoutMs);
    if (header.size() != 4 || header[0] != 0)
        return -1;
    return (header[2] << 8) | header[3];
}

TEST(VncServer, HandshakeOfVersion33AndServerInit) {
    Session s(1920, 1080);
    const Bytes init = s.handshake();
    ASSERT_EQ(init.size(), 24u);
    EXPECT_EQ(init[0] << 8 | init[1], 1920);
    EXPECT_EQ(init[2] << 8 | init[3], 1080);
    // 32 bits per pixel, depth 24, little-endian, true colour, maxima 255, shifts 16, 8, 0.
    EXPECT_EQ(Bytes(init.begin() + 4, init.begin() + 20),
              (Bytes{32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}));
    const std::string name = s.name(init);
    EXPECT_EQ(name, ss::VncServer::accountName());
    EXPECT_NE(name.find('\\'), std::string::npos);
    EXPECT_LE(name.size(), 231u);
    EXPECT_EQ(s.server->endState(), 0);
    s.client->close();
    EXPECT_EQ(s.endStateSoon(), ss::kVncClientGone);
}

TEST(VncServer, HandshakeFailures) {
    {
        // Another major version is told why and dropped.
        Session s;
        EXPECT_EQ(s.client->read(12).size(), 12u);
        s.client->send("RFB 004.000\n");
        EXPECT_EQ(s.client->u32(), 0u);
        const std::string reason = "RFB version mismatch: server 3.8, client 4.0";
        EXPECT_EQ(s.client->u32(), reason.size());
        const Bytes text = s.client->read(reason.size());
        EXPECT_EQ(std::string(text.begin(), text.end()), reason);
        EXPECT_TRUE(s.client->closedByPeer());
        EXPECT_EQ(s.endStateSoon(), ss::kVncEnded);
    }
    for (const std::string& first :
         {std::string("GET / HTTP/1.1\r\n"), std::string("hello world!")}) {
        Session s;
        EXPECT_EQ(s.client->read(12).size(), 12u);
        s.client->send(first);
        EXPECT_TRUE(s.client->closedByPeer()) << first;
        EXPECT_EQ(s.endStateSoon(), ss::kVncEnded) << first;
    }
    {
        // A client gone before ClientInit.
        Session s;
        EXPECT_EQ(s.client->read(12).size(), 12u);
        s.client->send("RFB 003.008\n");
        EXPECT_EQ(s.client->u32(), 1u);
        s.client->close();
        EXPECT_EQ(s.endStateSoon(), ss::kVncEnded);
    }
}

TEST(VncServer, FirstEncodingOfTheListIsTheEncoding) {
    const struct {
        std::vector<std::int32_t> list;
        std::int32_t encoding;
    } cases[] = {{{7, 0}, 7}, {{0, 7}, 0}, {{-223, 7}, 0}, {{99, 7}, 0}, {{7, -223, -32}, 7}};
    for (const auto& c : cases) {
        Session s;
        s.ready();
        s.client->send(vnct::setEncodings(c.list));
        s.client->send(vnct::updateRequest(false, 0, 0, 16, 16));
        ASSERT_EQ(updateCount(*s.client), 1) << c.encoding;
        const RectHeader r = rectHeader(*s.client);
        EXPECT_EQ(r.encoding, c.encoding);
        EXPECT_EQ(r.w, 16);
        EXPECT_EQ(r.h, 16);
        if (c.encoding == 0) {
            EXPECT_EQ(s.client->read(16 * 16 * 4).size(), 16u * 16 * 4);
        }
    }
}

TEST(VncServer, RequestsAndUpdates) {
    Session s(64, 48, false);
    s.ready();
    // Without SetEncodings nothing is sent.
    s.client->send(vnct::updateRequest(false, 0, 0, 64, 48));
    EXPECT_TRUE(s.client->silentFor(300));
    s.client->send(vnct::setEncodings({0}));
    ASSERT_EQ(updateCount(*s.client), 1);
    RectHeader r = rectHeader(*s.client);
    EXPECT_EQ(r.w, 64);
    EXPECT_EQ(r.h, 48);
    EXPECT_EQ(s.client->read(64 * 48 * 4).size(), 64u * 48 * 4);

    // A zero-size request adds nothing; an incremental request while nothing changes gets
    // nothing.
    s.client->send(vnct::updateRequest(false, 0, 0, 0, 48));
    s.client->send(vnct::updateRequest(false, 0, 0, 64, 0));
    s.client->send(vnct::updateRequest(true, 0, 0, 64, 48));
    EXPECT_TRUE(s.client->silentFor(400));

    // Parts outside the framebuffer are cut off.
    s.client->send(vnct::updateRequest(false, 60, 40, 100, 100));
    ASSERT_EQ(updateCount(*s.client), 1);
    r = rectHeader(*s.client);
    EXPECT_EQ(r.x, 60);
    EXPECT_EQ(r.y, 40);
    EXPECT_EQ(r.w, 4);
    EXPECT_EQ(r.h, 8);
    EXPECT_EQ(s.client->read(4 * 8 * 4).size(), 4u * 8 * 4);

    // Colour-map entries are read past, and the session goes on; so do clipboard text, scale
    // messages and input without a desktop.
    Bytes fix{1, 0, 0, 0, 0, 2};
    fix.insert(fix.end(), 12, 0x55);
    s.client->send(fix);
    Bytes cut{6, 0, 0, 0};
    vnct::put32(cut, 5000);
    cut.insert(cut.end(), 5000, 'x');
    s.client->send(cut);
    s.client->send(Bytes{8, 0, 0, 0});
    s.client->send(Bytes{4, 1, 0, 0, 0, 0, 0, 0x41});
    s.client->send(Bytes{5, 8, 0, 1, 0, 1});
    s.client->send(vnct::updateRequest(false, 1, 2, 3, 4));
    ASSERT_EQ(updateCount(*s.client), 1);
    r = rectHeader(*s.client);
    EXPECT_EQ(r.x, 1);
    EXPECT_EQ(r.w, 3);
    EXPECT_EQ(s.client->read(3 * 4 * 4).size(), 3u * 4 * 4);
    EXPECT_EQ(s.server->endState(), 0);
}

TEST(VncServer, PixelFormatsOfTheClient) {
    {
        Session s(32, 8, false);
        s.ready();
        ss::PixelFormat f;
        f.bitsPerPixel = 16;
        f.depth = 16;
        f.bigEndian = 1;
        f.redMax = 31;
        f.greenMax = 63;
        f.blueMax = 31;
        f.redShift = 11;
        f.greenShift = 5;
        f.blueShift = 0;
        s.client->send(vnct::setPixelFormat(f));
        s.client->send(vnct::setEncodings({0}));
        s.client->send(vnct::updateRequest(false, 0, 0, 32, 8));
        ASSERT_EQ(updateCount(*s.client), 1);
        const RectHeader r = rectHeader(*s.client);
        EXPECT_EQ(r.w, 32);
        EXPECT_EQ(s.client->read(32 * 8 * 2).size(), 32u * 8 * 2);
        EXPECT_TRUE(s.client->silentFor(200)) << "two bytes a pixel";
    }
    {
        // A colour map is not served.
        Session s(32, 8, false);
        s.ready();
        ss::PixelFormat f;
        f.bitsPerPixel = 8;
        f.depth = 8;
        f.trueColour = 0;
        s.client->send(vnct::setPixelFormat(f));
        EXPECT_TRUE(s.client->closedByPeer());
        EXPECT_EQ(s.endStateSoon(), ss::kVncFailure);
    }
}

TEST(VncServer, DesktopSizeOnlyWhenTheClientAsked) {
    Session s(64, 48);
    s.ready();
    s.client->send(vnct::setEncodings({7, -223}));
    kvl::sleepMs(200);
    s.server->updateFramebuffer(80, 60, nullptr);
    ASSERT_EQ(updateCount(*s.client), 1);
    RectHeader r = rectHeader(*s.client);
    EXPECT_EQ(r.encoding, -223);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.w, 80);
    EXPECT_EQ(r.h, 60);
    // Then the whole new framebuffer once it is asked for.
    EXPECT_TRUE(s.client->silentFor(300));
    s.client->send(vnct::updateRequest(true, 0, 0, 80, 60));
    const int count = updateCount(*s.client);
    ASSERT_GE(count, 1);
    int area = 0;
    for (int n = 0; n < count; ++n) {
        r = rectHeader(*s.client);
        EXPECT_EQ(r.encoding, 7);
        area += r.w * r.h;
        // A black framebuffer: every piece is a fill or zlib data; read it past by its control.
        const std::uint8_t control = s.client->u8();
        if (control == 0x80) {
            s.client->read(3);
        } else {
            std::size_t length = 0, shift = 0;
            std::uint8_t b;
            do {
                b = s.client->u8();
                length |= std::size_t(b & 0x7F) << shift;
                shift += 7;
            } while ((b & 0x80) && shift < 21);
            s.client->read(length);
        }
    }
    EXPECT_EQ(area, 80 * 60);

    // A list without -223 turns it off again: a later size change sends nothing.
    s.client->send(vnct::setEncodings({7}));
    kvl::sleepMs(200);
    s.server->updateFramebuffer(64, 48, nullptr);
    EXPECT_TRUE(s.client->silentFor(1500));
}

TEST(VncServer, LongUpdatesGoInSeveralMessages) {
    // A checkerboard of one-pixel requests: 70000 rectangles.
    const int w = 400, h = 350;
    Session s(w, h, false);
    s.ready();
    Bytes requests;
    for (int y = 0; y < h; ++y)
        for (int x = y % 2; x < w; x += 2) {
            const Bytes one = vnct::updateRequest(false, x, y, 1, 1);
            requests.insert(requests.end(), one.begin(), one.end());
        }
    ASSERT_TRUE(s.client->send(requests));
    s.client->send(vnct::setEncodings({0}));
    const int first = updateCount(*s.client, 60000);
    EXPECT_EQ(first, 65534);
    for (int n = 0; n < first; ++n) {
        const RectHeader r = rectHeader(*s.client);
        ASSERT_EQ(r.w * r.h, 1);
        ASSERT_EQ(s.client->read(4).size(), 4u);
    }
    EXPECT_EQ(updateCount(*s.client), w * h / 2 - 65534);
}

TEST(VncServer, FullCaptureRequestOnceAfterTwoSeconds) {
    Session s(64, 48, false);
    s.ready();
    // What the first hand-over asks for: the whole screen.
    ss::Region* start = s.server->takeCaptureRegion();
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(ss::regionRectCount(start), 1u);
    ss::regionFree(start);
    EXPECT_EQ(s.server->takeCaptureRegion(), nullptr);
    ss::Region* full = nullptr;
    ASSERT_TRUE(
        kvlt::eventually([&] { return (full = s.server->takeCaptureRegion()) != nullptr; }, 10000));
    ss::VncRect r;
    ASSERT_EQ(ss::regionRects(full, &r, 1), 1u);
    EXPECT_EQ(r.width, 64);
    EXPECT_EQ(r.height, 48);
    ss::regionFree(full);
    kvl::sleepMs(2500);
    EXPECT_EQ(s.server->takeCaptureRegion(), nullptr);
}

TEST(VncServer, UnknownMessageEndsTheSession) {
    Session s;
    s.ready();
    s.client->send(Bytes{7});
    EXPECT_TRUE(s.client->closedByPeer());
    EXPECT_EQ(s.endStateSoon(), ss::kVncFailure);
}

TEST(VncServer, ReleasingEndsABlockedSession) {
    // The last release ends the main thread while it waits for the client.
    auto s = std::make_unique<Session>();
    s->ready();
    s->server.reset();
    EXPECT_TRUE(s->client->closedByPeer());
}

}  // namespace
