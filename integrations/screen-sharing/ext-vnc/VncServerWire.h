#pragma once

// Big-endian wire forms of the RFB server: a writer that builds one message in memory and a
// reader over a received body of known length.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "logging/Log.h"

// The RFB server's log lines name this source.
#define VNC_LOG(severity, ...)                          \
    ::kvl::logFormatted(::kvl::severityLevel::severity, \
                        "integrations/screen-sharing/ext-vnc/vnc-server", __LINE__, __VA_ARGS__)

namespace ss {

struct WireWriter {
    std::vector<std::uint8_t> data;

    void u8(std::uint8_t v) { data.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    }
    // The 16 bytes of a pixel format, its three padding bytes included.
    void pixelFormat(const PixelFormat& f) {
        u8(f.bitsPerPixel);
        u8(f.depth);
        u8(f.bigEndian);
        u8(f.trueColour);
        u16(f.redMax);
        u16(f.greenMax);
        u16(f.blueMax);
        u8(f.redShift);
        u8(f.greenShift);
        u8(f.blueShift);
        u8(0);
        u8(0);
        u8(0);
    }
};

// Reads are bounded by the body's length; past its end they give 0.
class WireReader {
  public:
    WireReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    std::uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
    std::uint16_t u16() {
        const std::uint16_t hi = u8();
        return static_cast<std::uint16_t>((hi << 8) | u8());
    }
    std::uint32_t u32() {
        const std::uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    PixelFormat pixelFormat() {
        PixelFormat f;
        f.bitsPerPixel = u8();
        f.depth = u8();
        f.bigEndian = u8();
        f.trueColour = u8();
        f.redMax = u16();
        f.greenMax = u16();
        f.blueMax = u16();
        f.redShift = u8();
        f.greenShift = u8();
        f.blueShift = u8();
        return f;
    }

  private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
};

}  // namespace ss
