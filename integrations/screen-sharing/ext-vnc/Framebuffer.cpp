#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"

#include <algorithm>
#include <cstring>

namespace ss {

std::uint32_t loadPixel(const std::uint8_t* p, int bytes, bool bigEndian) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        v |= static_cast<std::uint32_t>(p[i]) << shift;
    }
    return v;
}

namespace {

void storePixel(std::uint8_t* p, int bytes, bool bigEndian, std::uint32_t v) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        p[i] = static_cast<std::uint8_t>(v >> shift);
    }
}

std::uint32_t scaleComponent(std::uint32_t c, std::uint32_t sourceMax, std::uint32_t destMax) {
    if (sourceMax == 0 || destMax == 0)
        return 0;
    // The viewer-facing scaling: whole steps of 255 ÷ maximum on both sides.
    if (sourceMax <= 255 && destMax <= 255)
        return (c * (255 / sourceMax)) / (255 / destMax);
    // Components wider than a byte (a client may ask for any maximum) scale proportionally.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) * destMax / sourceMax);
}

std::uint32_t shiftedComponent(std::uint32_t c, int shift) {
    return shift < 32 ? c << shift : 0;
}

// Both formats of 4-byte pixels in the same byte order, with the same maximum per component and
// every shift inside the pixel: converting only moves each component, no scaling is needed.
bool onlyMovesComponents(const PixelFormat& s, const PixelFormat& d) {
    return s.bytesPerPixel() == 4 && d.bytesPerPixel() == 4 &&
           (s.bigEndian != 0) == (d.bigEndian != 0) && s.redMax == d.redMax &&
           s.greenMax == d.greenMax && s.blueMax == d.blueMax && s.redShift < 32 &&
           s.greenShift < 32 && s.blueShift < 32 && d.redShift < 32 && d.greenShift < 32 &&
           d.blueShift < 32;
}

// One row of such pixels (the rows of the two buffers never overlap). Blocks of a fixed number of
// pixels let the compiler use vector instructions.
template <bool BigEndian>
void moveComponentsOrdered(const std::uint8_t* __restrict in, std::uint8_t* __restrict out,
                           std::int64_t count, const PixelFormat& s, const PixelFormat& d) {
    const unsigned rs = s.redShift, gs = s.greenShift, bs = s.blueShift;
    const unsigned rd = d.redShift, gd = d.greenShift, bd = d.blueShift;
    const std::uint32_t rm = s.redMax, gm = s.greenMax, bm = s.blueMax;
    const auto move = [&](std::int64_t i) {
        const std::uint32_t v = loadPixel32(in + i * 4, BigEndian);
        storePixel32(out + i * 4, BigEndian,
                     ((v >> rs) & rm) << rd | ((v >> gs) & gm) << gd | ((v >> bs) & bm) << bd);
    };
    constexpr int kBlock = 8;
    std::int64_t i = 0;
    for (; i + kBlock <= count; i += kBlock)
#pragma GCC ivdep
        for (int k = 0; k < kBlock; ++k)
            move(i + k);
    for (; i < count; ++i)
        move(i);
}

void moveComponents(const std::uint8_t* in, std::uint8_t* out, std::int64_t count,
                    const PixelFormat& s, const PixelFormat& d) {
    if (s.bigEndian != 0)
        moveComponentsOrdered<true>(in, out, count, s, d);
    else
        moveComponentsOrdered<false>(in, out, count, s, d);
}

}  // namespace

bool operator==(const PixelFormat& a, const PixelFormat& b) {
    const bool orderMatters = a.bitsPerPixel > 8 || b.bitsPerPixel > 8;
    return a.bitsPerPixel == b.bitsPerPixel && a.depth == b.depth && a.trueColour == b.trueColour &&
           (!orderMatters || (a.bigEndian != 0) == (b.bigEndian != 0)) && a.redMax == b.redMax &&
           a.greenMax == b.greenMax && a.blueMax == b.blueMax && a.redShift == b.redShift &&
           a.greenShift == b.greenShift && a.blueShift == b.blueShift;
}

void Framebuffer::reset(std::int32_t w, std::int32_t h, const PixelFormat& f) {
    width = std::max(w, 0);
    height = std::max(h, 0);
    format = f;
    pixels.assign(static_cast<std::size_t>(width) * height * f.bytesPerPixel(), 0);
}

std::uint32_t convertPixel(std::uint32_t v, const PixelFormat& s, const PixelFormat& d) {
    auto component = [&](int sourceShift, std::uint32_t sourceMax, std::uint32_t destMax,
                         int destShift) {
        const std::uint32_t c = (sourceShift < 32 ? v >> sourceShift : 0) & sourceMax;
        return shiftedComponent(scaleComponent(c, sourceMax, destMax), destShift);
    };
    return component(s.redShift, s.redMax, d.redMax, d.redShift) |
           component(s.greenShift, s.greenMax, d.greenMax, d.greenShift) |
           component(s.blueShift, s.blueMax, d.blueMax, d.blueShift);
}

int Framebuffer::copyFrom(Framebuffer& dst, std::int32_t x, std::int32_t y, const Framebuffer& src,
                          const VncRect* sourceRect) {
    VncRect r = sourceRect ? *sourceRect : VncRect{0, 0, src.width, src.height};
    if (x < 0 || x >= dst.width || y < 0 || y >= dst.height)
        return 1;
    // A negative source corner counts as 0; the extent is cut to the source from there, so no row
    // is read past the source's end.
    r.x = std::max(r.x, 0);
    r.y = std::max(r.y, 0);
    std::int64_t w = std::min<std::int64_t>(r.width, std::int64_t(src.width) - r.x);
    std::int64_t h = std::min<std::int64_t>(r.height, std::int64_t(src.height) - r.y);
    w = std::min<std::int64_t>(w, std::int64_t(dst.width) - x);
    h = std::min<std::int64_t>(h, std::int64_t(dst.height) - y);
    if (r.x >= dst.width || r.y >= dst.height || w <= 0 || h <= 0)
        return 1;

    const int sbpp = src.format.bytesPerPixel();
    const int dbpp = dst.format.bytesPerPixel();
    if (sbpp < 1 || sbpp > 4 || dbpp < 1 || dbpp > 4)
        return 1;
    const std::size_t srcStride = static_cast<std::size_t>(src.width) * sbpp;
    const std::size_t dstStride = static_cast<std::size_t>(dst.width) * dbpp;
    if (src.pixels.size() < srcStride * src.height || dst.pixels.size() < dstStride * dst.height)
        return 1;

    const bool same = src.format == dst.format;
    const bool moveOnly = !same && onlyMovesComponents(src.format, dst.format);
    for (std::int64_t row = 0; row < h; ++row) {
        const std::uint8_t* in = src.pixels.data() + (r.y + row) * srcStride + r.x * sbpp;
        std::uint8_t* out = dst.pixels.data() + (y + row) * dstStride + std::size_t(x) * dbpp;
        if (same) {
            std::memcpy(out, in, static_cast<std::size_t>(w) * sbpp);
            continue;
        }
        if (moveOnly) {
            moveComponents(in, out, w, src.format, dst.format);
            continue;
        }
        for (std::int64_t col = 0; col < w; ++col) {
            const std::uint32_t v = loadPixel(in + col * sbpp, sbpp, src.format.bigEndian != 0);
            storePixel(out + col * dbpp, dbpp, dst.format.bigEndian != 0,
                       convertPixel(v, src.format, dst.format));
        }
    }
    return 1;
}

int Framebuffer::readRect(const Framebuffer& fb, VncStream* stream, VncRect& rect) {
    if (rect.x < 0) {
        rect.width += rect.x;
        rect.x = 0;
    }
    if (rect.y < 0) {
        rect.height += rect.y;
        rect.y = 0;
    }
    rect.width = static_cast<std::int32_t>(
        std::min<std::int64_t>(rect.width, std::int64_t(fb.width) - rect.x));
    rect.height = static_cast<std::int32_t>(
        std::min<std::int64_t>(rect.height, std::int64_t(fb.height) - rect.y));
    if (rect.width <= 0 || rect.height <= 0)
        return 1;
    if (!stream || !stream->write)
        return 0;
    const std::size_t bpp = static_cast<std::size_t>(fb.format.bytesPerPixel());
    const std::size_t stride = static_cast<std::size_t>(fb.width) * bpp;
    const std::size_t rowBytes = static_cast<std::size_t>(rect.width) * bpp;
    for (std::int32_t row = 0; row < rect.height; ++row) {
        const std::size_t offset = (std::size_t(rect.y) + row) * stride + std::size_t(rect.x) * bpp;
        if (offset + rowBytes > fb.pixels.size())
            return 0;
        std::size_t written = 0;
        if (stream->write(stream, fb.pixels.data() + offset, rowBytes, &written) != 1 ||
            written != rowBytes)
            return 0;
    }
    return 1;
}

}  // namespace ss
