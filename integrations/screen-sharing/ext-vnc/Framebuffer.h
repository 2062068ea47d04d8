#pragma once

// Pixel buffers of the RFB server: the desktop's captured image and the server's own framebuffer,
// with the copy between them (converting the pixel format when the two differ) and the row-wise
// read of a rectangle into a stream. No lock of its own: callers hold their owner's lock.

#include <cstdint>
#include <cstring>
#include <vector>

#include "integrations/screen-sharing/ext/MemoryStream.h"

namespace ss {

struct PixelFormat {
    std::uint8_t bitsPerPixel = 32;
    std::uint8_t depth = 24;
    std::uint8_t trueColour = 1;
    // Multi-byte pixels are stored most significant byte first when set.
    std::uint8_t bigEndian = 0;
    std::uint16_t redMax = 255;
    std::uint16_t greenMax = 255;
    std::uint16_t blueMax = 255;
    std::uint8_t redShift = 16;
    std::uint8_t greenShift = 8;
    std::uint8_t blueShift = 0;

    int bytesPerPixel() const { return bitsPerPixel / 8; }
};

// Equal when every field is; the byte order only counts for pixels of more than one byte.
bool operator==(const PixelFormat& a, const PixelFormat& b);
inline bool operator!=(const PixelFormat& a, const PixelFormat& b) {
    return !(a == b);
}

struct VncRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct Framebuffer {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // width × height × bytes per pixel, rows top to bottom without gaps.
    std::vector<std::uint8_t> pixels;
    PixelFormat format;

    // Sets the size and format and sizes the pixels (zeroed).
    void reset(std::int32_t w, std::int32_t h, const PixelFormat& f);

    // Copies the source rectangle (the whole source when null) of source into destination with its
    // top-left corner at (x, y), clipped to both; converts pixel by pixel when the formats differ.
    // Returns 1.
    static int copyFrom(Framebuffer& destination, std::int32_t x, std::int32_t y,
                        const Framebuffer& source, const VncRect* sourceRect);

    // Clips rect to the framebuffer (in place), then writes its rows top to bottom through the
    // stream's write. 1 on success or when nothing is left to write; 0 when the stream has no
    // write or a row was not written whole (earlier rows stay written).
    static int readRect(const Framebuffer& framebuffer, VncStream* stream, VncRect& rect);
};

// The value of a pixel of `bytes` bytes at p, in big- or little-endian byte order.
std::uint32_t loadPixel(const std::uint8_t* p, int bytes, bool bigEndian);

// The same for a pixel of 4 bytes, and its store, for loops over many pixels.
inline std::uint32_t loadPixel32(const std::uint8_t* p, bool bigEndian) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    constexpr bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    return bigEndian == hostBigEndian ? v : __builtin_bswap32(v);
}
inline void storePixel32(std::uint8_t* p, bool bigEndian, std::uint32_t v) {
    constexpr bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    if (bigEndian != hostBigEndian)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// One pixel of the source format converted to the destination format (the value's low
// bitsPerPixel bits hold the pixel).
std::uint32_t convertPixel(std::uint32_t value, const PixelFormat& source,
                           const PixelFormat& destination);

}  // namespace ss
