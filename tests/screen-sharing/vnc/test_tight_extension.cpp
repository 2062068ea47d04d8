// The Tight extension on framebuffers built in the test: how rectangles are split, the bytes of
// fills, raw and zlib pieces (inflated back with zlib, as a client does), large updates encoded
// side by side as one stream, JPEG only for a client that named a quality level, and the
// registration lists and names.

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/TightExtension.h"
#include "support/Command.h"
#include "support/Poll.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Tight {
    Tight() : ext(ss::tightExtensionCreate()) { ext->init(ext); }
    ~Tight() {
        ext->deinit(ext);
        ext->destroy(ext);
    }
    Tight(const Tight&) = delete;
    Tight& operator=(const Tight&) = delete;
    ss::TightExtension* ext;
};

// A 32-bit framebuffer of the server's announced format (B, G, R, X in memory).
ss::Framebuffer frame(int w, int h, std::uint32_t rgb = 0x102030) {
    ss::Framebuffer fb;
    fb.reset(w, h, ss::PixelFormat{});
    for (int i = 0; i < w * h; ++i) {
        fb.pixels[i * 4 + 0] = static_cast<std::uint8_t>(rgb);
        fb.pixels[i * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
        fb.pixels[i * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
    }
    return fb;
}

void noise(ss::Framebuffer& fb, ss::VncRect r, unsigned seed = 1) {
    std::mt19937 random(seed);
    const int bpp = fb.format.bytesPerPixel();
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            for (int b = 0; b < bpp; ++b)
                fb.pixels[(std::size_t(y) * fb.width + x) * bpp + b] =
                    static_cast<std::uint8_t>(random());
}

std::vector<ss::VncRect> split(Tight& t, const ss::VncRect& r, const ss::Framebuffer& fb) {
    ss::MemoryStream* out = ss::memoryStreamCreate(16, 1048560);
    t.ext->splitRect(t.ext, r, fb, out);
    std::vector<ss::VncRect> rects(out->data.size() / sizeof(ss::VncRect));
    std::memcpy(rects.data(), out->data.data(), rects.size() * sizeof(ss::VncRect));
    out->free(out);
    return rects;
}

Bytes encode(Tight& t, const ss::VncRect& r, const ss::Framebuffer& fb, int encoding = 7,
             int* result = nullptr) {
    ss::MemoryStream* out = ss::memoryStreamCreate(2048, 262140);
    const int ok = t.ext->encodeRect(t.ext, r, static_cast<std::uint8_t>(encoding), fb, out);
    if (result)
        *result = ok;
    Bytes bytes = out->data;
    out->free(out);
    return bytes;
}

std::string text(const std::vector<ss::VncRect>& rects) {
    std::string s;
    for (const ss::VncRect& r : rects)
        s += "(" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
             "," + std::to_string(r.height) + ")";
    return s;
}

// The compact length at data[at], moving at past it.
std::size_t compactLength(const Bytes& data, std::size_t& at) {
    std::size_t length = data[at] & 0x7F;
    if (data[at++] & 0x80) {
        length |= std::size_t(data[at] & 0x7F) << 7;
        if (data[at++] & 0x80)
            length |= std::size_t(data[at++]) << 14;
    }
    return length;
}

// The R, G, B bytes of a rectangle of the 32-bit framebuffer.
Bytes rgbOf(const ss::Framebuffer& fb, const ss::VncRect& r) {
    Bytes rgb;
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) {
            const std::uint8_t* p = &fb.pixels[(std::size_t(y) * fb.width + x) * 4];
            rgb.insert(rgb.end(), {p[2], p[1], p[0]});
        }
    return rgb;
}

TEST(TightExtension, SplitsSolidAreasAndTiles) {
    Tight t;
    // One colour, level 6: the right column strip and the last row stay, the solid area is 31 wide
    // and one row short of the rectangle.
    const ss::Framebuffer plain = frame(40, 40);
    EXPECT_EQ(text(split(t, {0, 0, 40, 40}, plain)), "(31,0,9,39)(0,39,40,1)(0,0,-31,-39)");

    // Too narrow or too low for a solid block: the rectangle as a whole.
    EXPECT_EQ(text(split(t, {0, 0, 31, 40}, plain)), "(0,0,31,40)");
    EXPECT_EQ(text(split(t, {0, 0, 40, 15}, plain)), "(0,0,40,15)");

    // 15 equal rows followed by a different one already make a solid block.
    ss::Framebuffer band = frame(32, 40);
    noise(band, {0, 15, 32, 25});
    EXPECT_EQ(text(split(t, {0, 0, 32, 40}, band)), "(31,0,1,15)(0,15,32,25)(0,0,-31,-15)");

    // A solid block further down: the rows above it join the non-solid region.
    ss::Framebuffer lower = frame(40, 60);
    noise(lower, {0, 0, 40, 10});
    noise(lower, {0, 40, 40, 20}, 2);
    EXPECT_EQ(text(split(t, {0, 0, 40, 60}, lower)),
              "(0,0,40,10)(31,10,9,30)(0,40,40,20)(0,10,-31,-30)");

    // Level 0 tiles a 100 × 100 non-solid rectangle into 7 bands of 4 tiles.
    ss::Framebuffer busy = frame(100, 100);
    noise(busy, {0, 0, 100, 100});
    t.ext->setPseudoEncoding(t.ext, -256);
    const std::vector<ss::VncRect> tiles = split(t, {0, 0, 100, 100}, busy);
    ASSERT_EQ(tiles.size(), 28u);
    for (std::size_t n = 0; n < tiles.size(); ++n) {
        const int band = int(n / 4), column = int(n % 4);
        EXPECT_EQ(tiles[n].x, column * 32) << n;
        EXPECT_EQ(tiles[n].y, band * 16) << n;
        EXPECT_EQ(tiles[n].width, column == 3 ? 4 : 32) << n;
        EXPECT_EQ(tiles[n].height, band == 6 ? 4 : 16) << n;
    }
    // Solid areas are tiled too, and every tile keeps the solid mark.
    const ss::Framebuffer big = frame(300, 300);
    int area = 0;
    for (const ss::VncRect& r : split(t, {0, 0, 300, 300}, big)) {
        const int pixels = std::abs(r.width) * std::abs(r.height);
        EXPECT_LE(pixels, 512);
        // Pieces left whole are at most a quarter of the tile size, whatever their width.
        if (pixels > 128) {
            EXPECT_LE(std::abs(r.width), 32);
        }
        area += pixels;
    }
    EXPECT_EQ(area, 300 * 300);
}

TEST(TightExtension, EncodesFillsRawAndZlibPieces) {
    Tight t;
    ss::Framebuffer fb = frame(64, 64, 0xA1B2C3);

    // A solid area: fill byte and R, G, B.
    EXPECT_EQ(encode(t, {0, 0, -31, -39}, fb), (Bytes{0x80, 0xA1, 0xB2, 0xC3}));

    // 3 × 1 pixels are 9 bytes: sent as they are; 7 × 1 are 21 bytes: through zlib.
    noise(fb, {0, 0, 64, 2});
    Bytes raw = encode(t, {5, 0, 3, 1}, fb);
    Bytes expected{0x00};
    const Bytes rgb3 = rgbOf(fb, {5, 0, 3, 1});
    expected.insert(expected.end(), rgb3.begin(), rgb3.end());
    EXPECT_EQ(raw, expected);

    // The zlib pieces of a session are one stream: the client's inflater follows it.
    z_stream inflater{};
    ASSERT_EQ(inflateInit(&inflater), Z_OK);
    for (const ss::VncRect& r :
         {ss::VncRect{0, 0, 7, 1}, ss::VncRect{0, 1, 64, 1}, ss::VncRect{10, 0, 20, 2}}) {
        const Bytes data = encode(t, r, fb);
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data[0], 0x00);
        std::size_t at = 1;
        const std::size_t length = compactLength(data, at);
        ASSERT_EQ(at + length, data.size());
        const Bytes want = rgbOf(fb, r);
        Bytes got(want.size());
        inflater.next_in = const_cast<Bytef*>(data.data() + at);
        inflater.avail_in = static_cast<uInt>(length);
        inflater.next_out = got.data();
        inflater.avail_out = static_cast<uInt>(got.size());
        EXPECT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(inflater.avail_in, 0u);
        EXPECT_EQ(got, want);
    }
    inflateEnd(&inflater);

    // Another encoding byte, or a rectangle outside the framebuffer, writes nothing.
    int result = -1;
    EXPECT_TRUE(encode(t, {0, 0, 7, 1}, fb, 5, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(encode(t, {60, 60, 10, 10}, fb, 7, &result).empty());
    EXPECT_EQ(result, 0);
}

// What a client makes of the pieces of updates: one inflater for stream 0 across all of them.
struct Client {
    Client() { inflateInit(&inflater); }
    ~Client() { inflateEnd(&inflater); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Checks one piece's data against the framebuffer; JPEG pieces are only parsed.
    void take(const ss::Framebuffer& fb, ss::VncRect r, const std::uint8_t* data,
              std::size_t size) {
        ASSERT_GE(size, 1u);
        if (r.width < 0 && r.height < 0) {
            EXPECT_EQ(Bytes(data, data + size),
                      (Bytes{0x80, rgbOf(fb, {r.x, r.y, 1, 1})[0], rgbOf(fb, {r.x, r.y, 1, 1})[1],
                             rgbOf(fb, {r.x, r.y, 1, 1})[2]}));
            return;
        }
        const Bytes piece(data, data + size);
        std::size_t at = 1;
        const std::size_t length = compactLength(piece, at);
        ASSERT_EQ(at + length, size) << text({r});
        if (data[0] == 0x90) {
            ++jpegs;
            return;
        }
        ASSERT_EQ(data[0], 0x00) << text({r});
        const Bytes want = rgbOf(fb, r);
        Bytes got(want.size());
        inflater.next_in = const_cast<Bytef*>(data + at);
        inflater.avail_in = static_cast<uInt>(length);
        inflater.next_out = got.data();
        inflater.avail_out = static_cast<uInt>(got.size());
        ASSERT_EQ(inflate(&inflater, Z_SYNC_FLUSH), Z_OK) << text({r});
        EXPECT_EQ(inflater.avail_in, 0u);
        ASSERT_EQ(got, want) << text({r});
        ++zlibs;
    }

    z_stream inflater{};
    int zlibs = 0, jpegs = 0;
};

// Encodes the pieces of one update together; checks them as the client and returns their bytes.
std::size_t update(Tight& t, Client& client, const ss::Framebuffer& fb,
                   std::vector<ss::VncRect> pieces) {
    ss::MemoryStream* out = ss::memoryStreamCreate(4096, std::size_t(1) << 28);
    std::vector<std::size_t> ends(pieces.size());
    std::vector<int> results(pieces.size());
    t.ext->encodeRects(t.ext, pieces.data(), pieces.size(), 7, fb, out, ends.data(),
                       results.data());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t from = i == 0 ? 0 : ends[i - 1];
        if (results[i] == 0) {
            EXPECT_EQ(ends[i], from) << "a failed piece writes nothing";
            continue;
        }
        client.take(fb, pieces[i], out->data.data() + from, ends[i] - from);
    }
    const std::size_t size = out->data.size();
    out->free(out);
    return size;
}

// Columns of noise: each row repeats the one above, so that a piece's data mostly refers back to
// the piece before it, in the same part of the update or in the one before. A band of one colour
// gives fills among the tiles, and zlib pieces beside them.
void columns(ss::Framebuffer& fb, unsigned seed) {
    const std::size_t row = std::size_t(fb.width) * 4;
    // The last 128 rows have columns of their own.
    const int last = fb.height - 128;
    noise(fb, {0, 0, fb.width, 1}, seed);
    noise(fb, {0, last, fb.width, 1}, seed + 1);
    for (int y = 1; y < fb.height; ++y)
        if (y != last)
            std::memcpy(&fb.pixels[std::size_t(y) * row], &fb.pixels[std::size_t(y - 1) * row],
                        row);
    for (int y = fb.height / 3; y < fb.height / 3 + 200; ++y)
        for (int x = 10; x < fb.width; ++x)
            std::memcpy(&fb.pixels[(std::size_t(y) * fb.width + x) * 4], "\x11\x22\x33\x00", 4);
}

TEST(TightExtension, LargeUpdatesEncodedTogetherAreOneStreamForTheClient) {
    ss::Framebuffer fb = frame(256, 4096);
    columns(fb, 3);
    const ss::VncRect whole{0, 0, 256, 4096};

    // The same pieces one by one on a session of their own: what the parts together must match.
    std::size_t alone = 0;
    {
        Tight t;
        t.ext->setPseudoEncoding(t.ext, -247);
        for (const ss::VncRect& r : split(t, whole, fb))
            alone += encode(t, r, fb).size();
    }

    Tight t;
    Client client;
    t.ext->setPseudoEncoding(t.ext, -247);
    std::vector<ss::VncRect> pieces = split(t, whole, fb);
    ASSERT_GT(pieces.size(), 20u);
    const std::size_t together = update(t, client, fb, pieces);
    EXPECT_GT(client.zlibs, 20);
    // Parts that did not start from what the client holds would send their first rows again.
    EXPECT_LE(together, alone + alone / 20 + 64) << alone;

    // A small update one piece at a time goes on from where the parts left the stream: what the
    // client holds now are the last columns, not those the session's own part ended with.
    const ss::VncRect small{3, 10, 100, 3};
    const Bytes data = encode(t, small, fb);
    client.take(fb, small, data.data(), data.size());

    // Another picture, with a piece outside the framebuffer among the others.
    columns(fb, 4);
    pieces = split(t, whole, fb);
    pieces.insert(pieces.begin() + 5, ss::VncRect{250, 4090, 20, 20});
    update(t, client, fb, pieces);

    // JPEG pieces among zlib ones and fills.
    t.ext->setPseudoEncoding(t.ext, -27);
    columns(fb, 5);
    const int before = client.zlibs;
    update(t, client, fb, split(t, whole, fb));
    EXPECT_GT(client.jpegs, 10);
    EXPECT_GT(client.zlibs, before);
    EXPECT_EQ(client.inflater.avail_in, 0u);
}

TEST(TightExtension, PixelsOfOtherFormatsGoWhole) {
    Tight t;
    ss::PixelFormat f565;
    f565.bitsPerPixel = 16;
    f565.depth = 16;
    f565.redMax = 31;
    f565.greenMax = 63;
    f565.blueMax = 31;
    f565.redShift = 11;
    f565.greenShift = 5;
    f565.blueShift = 0;
    ss::Framebuffer fb;
    fb.reset(40, 40, f565);
    for (std::size_t i = 0; i < fb.pixels.size(); i += 2) {
        fb.pixels[i] = 0x34;
        fb.pixels[i + 1] = 0x12;
    }
    EXPECT_FALSE(ss::tightThreeBytePixels(f565));
    EXPECT_EQ(text(split(t, {0, 0, 40, 40}, fb)), "(31,0,9,39)(0,39,40,1)(0,0,-31,-39)");
    EXPECT_EQ(encode(t, {0, 0, -31, -39}, fb), (Bytes{0x80, 0x34, 0x12}));
    EXPECT_EQ(encode(t, {0, 0, 5, 1}, fb),
              (Bytes{0x00, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12}));

    // A big-endian 32-bit format with other shifts still sends R, G, B.
    ss::PixelFormat swapped;
    swapped.bigEndian = 1;
    swapped.redShift = 0;
    swapped.greenShift = 8;
    swapped.blueShift = 16;
    ss::Framebuffer be;
    be.reset(4, 4, swapped);
    const std::uint8_t pixel[4] = {0x00, 0xC3, 0xB2, 0xA1};  // value 0x00C3B2A1
    for (std::size_t i = 0; i < be.pixels.size(); i += 4)
        std::memcpy(&be.pixels[i], pixel, 4);
    EXPECT_EQ(encode(t, {0, 0, -1, -1}, be), (Bytes{0x80, 0xA1, 0xB2, 0xC3}));
    // Each pixel of a row, the last one too.
    const std::uint8_t second[4] = {0x00, 0x13, 0x24, 0x35}, third[4] = {0x00, 0x46, 0x57, 0x68};
    std::memcpy(&be.pixels[4], second, 4);
    std::memcpy(&be.pixels[8], third, 4);
    EXPECT_EQ(encode(t, {0, 0, 3, 1}, be),
              (Bytes{0x00, 0xA1, 0xB2, 0xC3, 0x35, 0x24, 0x13, 0x68, 0x57, 0x46}));
}

double psnr(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    const double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(TightExtension, JpegOnlyAfterAQualityLevel) {
    Tight t;
    // A smooth picture with a little texture, as photos are.
    ss::Framebuffer fb = frame(128, 96);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) {
            std::uint8_t* p = &fb.pixels[(std::size_t(y) * 128 + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 2);
            p[1] = static_cast<std::uint8_t>(y * 2 + (x % 7));
            p[2] = static_cast<std::uint8_t>(255 - x - y);
        }
    const ss::VncRect r{0, 0, 128, 64};
    EXPECT_EQ(encode(t, r, fb)[0], 0x00) << "no quality level named yet";
    t.ext->setPseudoEncoding(t.ext, -32);
    EXPECT_EQ(encode(t, r, fb)[0], 0x00) << "quality level 0";
    // Too small for JPEG: 63 × 64 pixels, and 8 × 511 is fine but 7 rows are not.
    t.ext->setPseudoEncoding(t.ext, -27);
    EXPECT_EQ(encode(t, {0, 0, 63, 64}, fb)[0], 0x00);
    EXPECT_EQ(encode(t, {0, 0, 128, 7}, fb)[0], 0x00);

    const Bytes want = rgbOf(fb, r);
    for (const int pseudo : {-27, -23}) {
        t.ext->setPseudoEncoding(t.ext, pseudo);
        const Bytes data = encode(t, r, fb);
        ASSERT_EQ(data[0], 0x90);
        std::size_t at = 1;
        const std::size_t length = compactLength(data, at);
        ASSERT_EQ(at + length, data.size());
        tjhandle decoder = tjInitDecompress();
        int w = 0, h = 0, sub = 0, space = 0;
        ASSERT_EQ(tjDecompressHeader3(decoder, data.data() + at, length, &w, &h, &sub, &space), 0);
        EXPECT_EQ(w, 128);
        EXPECT_EQ(h, 64);
        Bytes got(std::size_t(w) * h * 3);
        ASSERT_EQ(
            tjDecompress2(decoder, data.data() + at, length, got.data(), w, 0, h, TJPF_RGB, 0), 0);
        tjDestroy(decoder);
        EXPECT_GT(psnr(got, want), pseudo == -23 ? 40.0 : 30.0) << pseudo;
        // The payload is a whole JPEG file for djpeg too.
        kvlt::TempDir dir("tight-jpeg");
        const std::string file = dir.path + "/piece.jpg";
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(data.data() + at, 1, length, out);
        std::fclose(out);
        EXPECT_EQ(kvlt::commandOutput("djpeg -pnm " + file + " | head -c 2"), "P6");
    }
}

TEST(TightExtension, RegistersItsNumbersAndNames) {
    Tight t;
    ss::MemoryStream* s = ss::memoryStreamCreate(4, 1024);
    ASSERT_EQ(t.ext->listEncodings(t.ext, s), 1);
    ASSERT_EQ(s->data.size(), 4u);
    std::int32_t seven = 0;
    std::memcpy(&seven, s->data.data(), 4);
    EXPECT_EQ(seven, 7);
    ss::memoryStreamEmpty(s);
    ASSERT_EQ(t.ext->listPseudoEncodings(t.ext, s), 1);
    std::vector<std::int32_t> pseudo(s->data.size() / 4);
    std::memcpy(pseudo.data(), s->data.data(), s->data.size());
    s->free(s);
    ASSERT_EQ(pseudo.size(), 20u);
    EXPECT_EQ(pseudo[0], -256);
    EXPECT_EQ(pseudo[1], -32);
    EXPECT_EQ(pseudo[2], -255);
    EXPECT_EQ(pseudo[19], -23);

    const struct {
        std::int32_t number;
        int result;
        const char* name;
    } names[] = {{7, 1, "Tight"},
                 {-250, 1, "TightCompressLevel6"},
                 {-23, 1, "TightQualityLevel9"},
                 {-32, 1, "TightQualityLevel0"},
                 {-257, 0, ""},
                 {-22, 0, ""},
                 {0, 0, ""}};
    for (const auto& c : names) {
        char buffer[256] = {};
        EXPECT_EQ(t.ext->encodingName(t.ext, c.number, buffer, sizeof buffer), c.result)
            << c.number;
        EXPECT_STREQ(buffer, c.name) << c.number;
    }
    char small[6] = {};
    t.ext->encodingName(t.ext, -250, small, sizeof small);
    EXPECT_STREQ(small, "Tight");

    EXPECT_EQ(t.ext->setPseudoEncoding(t.ext, -246), 0);
    EXPECT_EQ(t.ext->setPseudoEncoding(t.ext, -33), 0);
    EXPECT_EQ(t.ext->setPseudoEncoding(t.ext, -247), 1);
    EXPECT_EQ(t.ext->compressionLevel, 9);
    EXPECT_EQ(t.ext->setEncoding(t.ext, 7), 1);
}

TEST(TightExtension, CompactLengths) {
    const struct {
        std::uint32_t length;
        Bytes bytes;
    } cases[] = {{0, {0x00}},
                 {127, {0x7F}},
                 {128, {0x80, 0x01}},
                 {300, {0xAC, 0x02}},
                 {16383, {0xFF, 0x7F}},
                 {16384, {0x80, 0x80, 0x01}},
                 {4194303, {0xFF, 0xFF, 0xFF}}};
    for (const auto& c : cases) {
        std::uint8_t out[3] = {};
        const std::size_t n = ss::tightCompactLength(c.length, out);
        EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.length;
    }
}

}  // namespace
