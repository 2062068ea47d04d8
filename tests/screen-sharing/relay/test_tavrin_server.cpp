// The relay link's frames: inbound frames read from a socket pair, the outbound queues drained
// into a memory stream, and the link inside a running RFB server against a byte-level relay end.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integrations/screen-sharing/TavrinServer.h"
#include "integrations/screen-sharing/ext-vnc/TightExtension.h"
#include "screen-sharing/vnc/VncTestSupport.h"
#include "support/Poll.h"

namespace {

using vnct::Bytes;

struct Link {
    ss::TavrinServer* link = ss::tavrinServerCreate();
    int fds[2] = {-1, -1};
    std::unique_ptr<ss::ExtSocket> socket;  // the program's end
    ss::MemoryStream* output = ss::memoryStreamCreate(256, 1 << 20);

    Link() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        socket = std::make_unique<ss::ExtSocket>(fds[0]);
    }
    ~Link() {
        socket.reset();
        ::close(fds[1]);
        output->free(output);
        link->destroy(link);
    }
    // The relay writes the bytes after the type byte, which the RFB server has read.
    int receive(std::uint8_t type, const Bytes& rest) {
        if (!rest.empty()) {
            EXPECT_EQ(::write(fds[1], rest.data(), rest.size()), ssize_t(rest.size()));
        }
        return link->handleMessage(link, type, socket.get(), nullptr);
    }
    Bytes produce() {
        ss::memoryStreamEmpty(output);
        link->produceOutput(link, output);
        return output->data;
    }
};

struct LinkFixture : ::testing::Test, Link {};

Bytes bodyOf(const std::string& text) {
    Bytes b(4 + text.size());
    b[0] = 0xAA;
    b[1] = 0x55;
    b[2] = std::uint8_t(text.size() >> 8);
    b[3] = std::uint8_t(text.size());
    std::copy(text.begin(), text.end(), b.begin() + 4);
    return b;
}

TEST_F(LinkFixture, InboundPingIsAnsweredWithTheSamePongAndOtherKindsCountAsPong) {
    ASSERT_EQ(receive(64, {0xAA, 0x55, 0x00, 0x03, 0x00, 0x12, 0x34}), 1);
    EXPECT_EQ(produce(), (Bytes{64, 0xAA, 0x55, 0x00, 0x03, 0x01, 0x12, 0x34}));
    EXPECT_TRUE(produce().empty());

    for (std::uint8_t kind : {1, 2, 0xFF})
        ASSERT_EQ(receive(64, {0xAA, 0x55, 0x00, 0x03, kind, 0x00, kind}), 1);
    std::vector<std::uint16_t> pongs;
    for (std::uint16_t sequence = 0; link->takePong(sequence);)
        pongs.push_back(sequence);
    EXPECT_EQ(pongs, (std::vector<std::uint16_t>{1, 2, 0xFF}));
    EXPECT_TRUE(produce().empty()) << "a PONG is not answered";
}

TEST_F(LinkFixture, BadFramesFailAndGoodOnesAreDecoded) {
    struct Case {
        const char* label;
        std::uint8_t type;
        Bytes rest;
        int result;
    };
    const Case cases[] = {
        {"PING with a 4-byte body", 64, {0xAA, 0x55, 0x00, 0x04, 0, 0, 1, 2}, 0},
        {"PING with a 2-byte body", 64, {0xAA, 0x55, 0x00, 0x02, 0, 1}, 0},
        {"wrong magic", 65, {0x55, 0xAA, 0x00, 0x00}, 0},
        {"short header", 65, {0xAA, 0x55}, 0},
        {"body shorter than its length", 65, {0xAA, 0x55, 0x00, 0x08, 'Y', 'W'}, 0},
        {"shutdown reason from the relay is skipped", 66, {0xAA, 0x55, 0x00, 0x02, 0, 7}, 1},
        {"private data is only logged", 63, bodyOf("aGVsbG8="), 1},
        {"empty JSON body", 65, {0xAA, 0x55, 0x00, 0x00}, 1},
    };
    for (const Case& c : cases) {
        Link fresh;
        EXPECT_EQ(fresh.receive(c.type, c.rest), c.result) << c.label;
    }
}

TEST_F(LinkFixture, JsonBodiesDecodeUpToTheFirstCharacterOutsideTheAlphabet) {
    struct Case {
        const char* body;
        std::string text;
    };
    const Case cases[] = {
        {"eyJhIjoxfQ==", "{\"a\":1}"},
        {"abc", std::string("\x69\xb7", 2)},  // a group of 3 gives 2 bytes
        {"YWJj", "abc"},
        {"YW=J", "a"},
        {"YW*Jj", "a"},
        {"Y", ""},
    };
    for (const Case& c : cases)
        ASSERT_EQ(receive(65, bodyOf(c.body)), 1) << c.body;
    for (const Case& c : cases) {
        std::string text;
        ASSERT_TRUE(link->takeJson(text)) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
    std::string none;
    EXPECT_FALSE(link->takeJson(none));
}

// One frame of the produced output: type and body (base64 bodies decoded).
struct Frame {
    std::uint8_t type;
    Bytes body;
};

std::vector<Frame> framesOf(const Bytes& data) {
    std::vector<Frame> frames;
    for (std::size_t at = 0; at + 5 <= data.size();) {
        EXPECT_EQ(data[at + 1], 0xAA);
        EXPECT_EQ(data[at + 2], 0x55);
        const std::size_t length = (std::size_t(data[at + 3]) << 8) | data[at + 4];
        frames.push_back(
            {data[at], Bytes(data.begin() + long(at) + 5, data.begin() + long(at + 5 + length))});
        at += 5 + length;
    }
    return frames;
}

std::string decoded(const Frame& f) {
    return ss::tavrinBase64Decode(f.body.data(), f.body.size());
}

TEST_F(LinkFixture, QueuedFramesLeaveAsPingsPongsInfoJsonShutdown) {
    link->sendShutdownReason(0);
    ASSERT_TRUE(link->sendJson("{\"command\":\"x\"}"));
    ASSERT_EQ(link->init(link), 1);
    link->sendPing(7);
    ASSERT_EQ(receive(64, {0xAA, 0x55, 0x00, 0x03, 0x00, 0x00, 0x09}), 1);
    link->sendPing(8);

    const std::vector<Frame> frames = framesOf(produce());
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_EQ(frames[0].type, 64);
    EXPECT_EQ(frames[0].body, (Bytes{0, 0, 7}));
    EXPECT_EQ(frames[1].body, (Bytes{0, 0, 8}));
    EXPECT_EQ(frames[2].type, 64);
    EXPECT_EQ(frames[2].body, (Bytes{1, 0, 9}));
    EXPECT_EQ(frames[3].type, 62);
    EXPECT_EQ(frames[4].type, 65);
    EXPECT_EQ(decoded(frames[4]), "{\"command\":\"x\"}");
    EXPECT_EQ(frames[5].type, 66);
    EXPECT_EQ(frames[5].body, (Bytes{0, 0}));

    const nlohmann::json info = nlohmann::json::parse(decoded(frames[3]));
    utsname names{};
    ::uname(&names);
    EXPECT_EQ(info["message"], "M_SCREEN_SHARING");
    EXPECT_EQ(info["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(info["msgdata"]["version"], "3.17.8");
    EXPECT_EQ(info["msgdata"]["os_type"], "linux");
    EXPECT_EQ(info["msgdata"]["os_version"], names.release);
    EXPECT_FALSE(info["msgdata"]["os_arch"].get<std::string>().empty());
    EXPECT_EQ(info["msgdata"]["username"], ss::VncServer::accountName());

    EXPECT_TRUE(produce().empty());
    ASSERT_EQ(link->init(link), 1);
    const nlohmann::json again = nlohmann::json::parse(decoded(framesOf(produce()).at(0)));
    EXPECT_NE(again["id"], info["id"]) << "every session announces itself with a new id";
}

TEST_F(LinkFixture, JsonTooLongForOneFrameIsRefusedNotCut) {
    const std::string longest(ss::kTavrinMaxJsonBytes, 'a');
    EXPECT_TRUE(link->sendJson(longest));
    EXPECT_FALSE(link->sendJson(longest + "a"));
    const std::vector<Frame> frames = framesOf(produce());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body.size(), 65532u);
    EXPECT_EQ(decoded(frames[0]), longest);
}

// The link inside a running server: the relay end is a byte-level client.
struct ServedLink {
    vnct::Listener listener;
    vnct::ServerHolder server;
    std::unique_ptr<vnct::RawClient> relay;
    ss::TightExtension* tight = ss::tightExtensionCreate();
    ss::TavrinServer* link = ss::tavrinServerCreate();

    ServedLink() {
        relay = std::make_unique<vnct::RawClient>(vnct::connectTo(listener.port));
        server.start(listener.accept(), 32, 16, {tight, link});
        relay->read(12);
        relay->send(std::string("RFB 003.003\n"));
        relay->u32();
        relay->send(Bytes{1});
        const Bytes init = relay->read(24);
        relay->read(init.size() == 24 ? init[23] : 0);
    }
    ~ServedLink() {
        relay->close();
        server.reset();
        link->destroy(link);
        tight->destroy(tight);
    }
    // The next frame of the given type, skipping the others.
    Bytes nextFrame(std::uint8_t type) {
        for (int i = 0; i < 8; ++i) {
            const Bytes header = relay->read(5);
            if (header.size() != 5)
                return {};
            const Bytes body = relay->read((std::size_t(header[3]) << 8) | header[4]);
            if (header[0] == type) {
                Bytes whole = header;
                whole.insert(whole.end(), body.begin(), body.end());
                return whole;
            }
        }
        return {};
    }
};

TEST(TavrinServerInSession, AnnouncesItselfAndAnswersAPingFromTheOutputThread) {
    ServedLink s;
    const Bytes info = s.nextFrame(62);
    ASSERT_GT(info.size(), 5u);
    s.relay->send(Bytes{64, 0xAA, 0x55, 0x00, 0x03, 0x00, 0x12, 0x34});
    EXPECT_EQ(s.nextFrame(64), (Bytes{64, 0xAA, 0x55, 0x00, 0x03, 0x01, 0x12, 0x34}));
    s.link->sendPing(3);
    EXPECT_EQ(s.nextFrame(64), (Bytes{64, 0xAA, 0x55, 0x00, 0x03, 0x00, 0x00, 0x03}));
    EXPECT_EQ(s.server->endState(), ss::kVncRunning);
}

TEST(TavrinServerInSession, ABadFrameOrAnInboundType62EndsTheSessionAsFailure) {
    const Bytes cases[] = {
        {64, 0xAA, 0x55, 0x00, 0x04, 0x00, 0x12, 0x34, 0x00},
        {62, 0xAA, 0x55, 0x00, 0x00},
        {65, 0x12, 0x34, 0x00, 0x00},
    };
    for (const Bytes& frame : cases) {
        ServedLink s;
        ASSERT_FALSE(s.nextFrame(62).empty());
        s.relay->send(frame);
        EXPECT_TRUE(kvlt::eventually([&] { return s.server->endState() != 0; }, 10000));
        EXPECT_EQ(s.server->endState(), ss::kVncFailure) << int(frame[0]);
    }
}

}  // namespace
