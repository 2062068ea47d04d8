// Framebuffer copies with clipping, the pixel conversion from the desktop's 32-bit image, and the
// row-wise read of a clipped rectangle into a stream.

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"

namespace {

using ss::Framebuffer;
using ss::PixelFormat;
using ss::VncRect;

// The desktop's format: B, G, R, X bytes (a little-endian 32-bit value 0x00RRGGBB).
const PixelFormat kDesktop{};

std::uint32_t pixel32(const Framebuffer& fb, int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, fb.pixels.data() + (std::size_t(y) * fb.width + x) * 4, 4);
    return v;
}

// A source whose every pixel is distinct and non-zero.
Framebuffer numbered(int w, int h) {
    Framebuffer fb;
    fb.reset(w, h, kDesktop);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t v = 1 + y * w + x;
            std::memcpy(fb.pixels.data() + (std::size_t(y) * w + x) * 4, &v, 4);
        }
    return fb;
}

int copiedCount(const Framebuffer& fb) {
    int n = 0;
    for (int y = 0; y < fb.height; ++y)
        for (int x = 0; x < fb.width; ++x)
            n += pixel32(fb, x, y) != 0;
    return n;
}

TEST(Framebuffer, CopyIsClippedToTheDestination) {
    const Framebuffer source = numbered(100, 100);
    Framebuffer screen;
    screen.reset(1920, 1080, kDesktop);
    EXPECT_EQ(Framebuffer::copyFrom(screen, 1900, 1000, source, nullptr), 1);
    EXPECT_EQ(copiedCount(screen), 20 * 80);
    EXPECT_EQ(pixel32(screen, 1900, 1000), pixel32(source, 0, 0));
    EXPECT_EQ(pixel32(screen, 1919, 1079), pixel32(source, 19, 79));

    const struct { int x, y; } outside[] = {{-1, 0}, {1920, 0}, {0, -1}, {0, 1080}};
    for (const auto& p : outside) {
        Framebuffer fb;
        fb.reset(1920, 1080, kDesktop);
        Framebuffer::copyFrom(fb, p.x, p.y, source, nullptr);
        EXPECT_EQ(copiedCount(fb), 0) << p.x << "," << p.y;
    }
}

TEST(Framebuffer, SourceRectangleIsClippedToTheSource) {
    const Framebuffer source = numbered(100, 100);
    const struct {
        VncRect rect;
        int copied;
        int firstX, firstY;
    } cases[] = {
        {{10, 20, 30, 40}, 30 * 40, 10, 20},
        {{90, 95, 30, 30}, 10 * 5, 90, 95},
        // A corner left of or above the source counts as 0 and never reads past the source.
        {{-10, -5, 200, 200}, 100 * 100, 0, 0},
        {{0, 0, 0, 10}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Framebuffer fb;
        fb.reset(300, 300, kDesktop);
        Framebuffer::copyFrom(fb, 5, 7, source, &c.rect);
        EXPECT_EQ(copiedCount(fb), c.copied) << c.rect.x << "," << c.rect.y;
        if (c.copied) {
            EXPECT_EQ(pixel32(fb, 5, 7), pixel32(source, c.firstX, c.firstY));
        }
    }
}

PixelFormat rgb565(bool bigEndian) {
    PixelFormat f;
    f.bitsPerPixel = 16;
    f.depth = 16;
    f.bigEndian = bigEndian;
    f.redMax = 31;
    f.greenMax = 63;
    f.blueMax = 31;
    f.redShift = 11;
    f.greenShift = 5;
    f.blueShift = 0;
    return f;
}

PixelFormat bgr233() {
    PixelFormat f;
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

PixelFormat bigEndian32() {
    PixelFormat f;
    f.bigEndian = 1;
    return f;
}

// Red first in memory, as libvncclient asks by default.
PixelFormat redFirst32() {
    PixelFormat f;
    f.redShift = 0;
    f.blueShift = 16;
    return f;
}

TEST(Framebuffer, ConvertsEachPixelToTheViewersFormatAndByteOrder) {
    // Source colours as 0x00RRGGBB; expected destination bytes in memory order.
    const std::uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x804020, 0x000000};
    const struct {
        const char* name;
        PixelFormat format;
        std::vector<std::vector<std::uint8_t>> bytes;
    } cases[] = {
        {"565 little-endian",
         rgb565(false),
         {{0x00, 0xF8}, {0xE0, 0x07}, {0x1F, 0x00}, {0xFF, 0xFF}, {0x04, 0x82}, {0x00, 0x00}}},
        {"565 big-endian",
         rgb565(true),
         {{0xF8, 0x00}, {0x07, 0xE0}, {0x00, 0x1F}, {0xFF, 0xFF}, {0x82, 0x04}, {0x00, 0x00}}},
        {"BGR233", bgr233(), {{0x07}, {0x38}, {0xC0}, {0xFF}, {0x0B}, {0x00}}},
        {"32 big-endian",
         bigEndian32(),
         {{0x00, 0xFF, 0x00, 0x00},
          {0x00, 0x00, 0xFF, 0x00},
          {0x00, 0x00, 0x00, 0xFF},
          {0x00, 0xFF, 0xFF, 0xFF},
          {0x00, 0x80, 0x40, 0x20},
          {0x00, 0x00, 0x00, 0x00}}},
        {"32 red first",
         redFirst32(),
         {{0xFF, 0x00, 0x00, 0x00},
          {0x00, 0xFF, 0x00, 0x00},
          {0x00, 0x00, 0xFF, 0x00},
          {0xFF, 0xFF, 0xFF, 0x00},
          {0x80, 0x40, 0x20, 0x00},
          {0x00, 0x00, 0x00, 0x00}}},
    };
    Framebuffer source;
    source.reset(6, 1, kDesktop);
    for (int i = 0; i < 6; ++i)
        std::memcpy(source.pixels.data() + i * 4, &colours[i], 4);
    for (const auto& c : cases) {
        ASSERT_NE(c.format, kDesktop) << c.name;
        Framebuffer viewer;
        viewer.reset(6, 1, c.format);
        Framebuffer::copyFrom(viewer, 0, 0, source, nullptr);
        const std::size_t bpp = c.format.bytesPerPixel();
        for (std::size_t i = 0; i < 6; ++i) {
            const std::vector<std::uint8_t> got(viewer.pixels.begin() + i * bpp,
                                                viewer.pixels.begin() + (i + 1) * bpp);
            EXPECT_EQ(got, c.bytes[i]) << c.name << " colour " << i;
        }
    }
}

TEST(Framebuffer, LongRowsConvertAsTheirPixelsDoOneByOne) {
    // Rows of many pixels go through the row loops; each pixel must come out as convertPixel
    // makes it, in the destination's byte order, and nothing beside the copied area changes.
    PixelFormat bigRedFirst = redFirst32();
    bigRedFirst.bigEndian = 1;
    PixelFormat highShifts;
    highShifts.redShift = 24;
    highShifts.greenShift = 16;
    highShifts.blueShift = 8;
    Framebuffer source = numbered(45, 3);
    for (std::size_t i = 0; i < source.pixels.size(); ++i)
        source.pixels[i] = static_cast<std::uint8_t>(source.pixels[i] * 37 + i * 11);
    for (const PixelFormat& format : {redFirst32(), bigEndian32(), bigRedFirst, highShifts}) {
        Framebuffer viewer;
        viewer.reset(45, 3, format);
        const VncRect rect{2, 1, 41, 2};
        Framebuffer::copyFrom(viewer, 1, 0, source, &rect);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 45; ++x) {
                std::uint32_t want = 0;
                if (x >= 1 && x < 42 && y < 2)
                    want = ss::convertPixel(pixel32(source, x + 1, y + 1), kDesktop, format);
                const std::uint8_t* p = viewer.pixels.data() + (std::size_t(y) * 45 + x) * 4;
                EXPECT_EQ(ss::loadPixel(p, 4, format.bigEndian != 0), want)
                    << "shifts " << int(format.redShift) << " big-endian " << int(format.bigEndian)
                    << " at " << x << "," << y;
            }
    }
}

TEST(Framebuffer, WideComponentMaximaScaleWithoutDividingByZero) {
    PixelFormat wide = rgb565(false);
    wide.bitsPerPixel = 32;
    wide.depth = 24;
    wide.redMax = 1023;
    wide.redShift = 20;
    EXPECT_EQ(ss::convertPixel(0xFF0000, kDesktop, wide) >> 20, 1023u);
    PixelFormat zero = wide;
    zero.redMax = 0;
    EXPECT_EQ(ss::convertPixel(0xFF0000, kDesktop, zero), 0u);
}

struct StreamDeleter {
    void operator()(ss::MemoryStream* s) const { s->free(s); }
};
using Stream = std::unique_ptr<ss::MemoryStream, StreamDeleter>;

TEST(Framebuffer, ReadRectWritesTheClippedRowsAndShortensTheRectangle) {
    const Framebuffer fb = numbered(1920, 20);
    Stream stream(ss::memoryStreamCreate(0, 1 << 20));
    VncRect rect{1910, 0, 20, 10};
    EXPECT_EQ(Framebuffer::readRect(fb, stream.get(), rect), 1);
    EXPECT_EQ(rect.width, 10);
    EXPECT_EQ(rect.height, 10);
    ASSERT_EQ(stream->data.size(), 10u * 10 * 4);
    for (int row = 0; row < 10; ++row)
        EXPECT_EQ(std::memcmp(stream->data.data() + row * 40,
                              fb.pixels.data() + (std::size_t(row) * 1920 + 1910) * 4, 40),
                  0);

    VncRect outside{1920, 0, 5, 5};
    EXPECT_EQ(Framebuffer::readRect(fb, stream.get(), outside), 1);
    EXPECT_EQ(stream->data.size(), 400u);

    ss::VncStream noWrite;
    VncRect inside{0, 0, 4, 4};
    EXPECT_EQ(Framebuffer::readRect(fb, &noWrite, inside), 0);

    // A stream that fills up after two rows: 0, the two rows stay written.
    Stream small(ss::memoryStreamCreate(0, 2 * 16 + 8));
    VncRect four{0, 0, 4, 4};
    EXPECT_EQ(Framebuffer::readRect(fb, small.get(), four), 0);
    EXPECT_EQ(small->data.size(), 2u * 16);
}

}  // namespace
