#pragma once

// The Tight encoding (number 7) for the RFB server, with its compression-level and JPEG-quality
// pseudo-encodings: each update rectangle is split into solid areas and tiles of bounded size, and
// each piece goes out as a solid fill, as JPEG or as zlib-compressed pixels on one stream per
// session. Created once by its owner and handed to every server; the servers call it from their
// threads, one server at a time, so it has no lock of its own. A large update's pieces are encoded
// by helper threads side by side (encodeRects), their parts of stream 0 primed with what the client
// holds when it reaches them; the server's thread waits for them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/JpegCompressor.h"
#include "integrations/screen-sharing/ext-vnc/VncExtension.h"
#include "integrations/screen-sharing/ext-vnc/ZlibStream.h"
#include "integrations/screen-sharing/ext/MemoryStream.h"

namespace ss {

constexpr std::int32_t kTightEncoding = 7;

struct TightHelpers;

struct TightExtension : VncExtension {
    TightExtension();
    ~TightExtension();
    TightExtension(const TightExtension&) = delete;
    TightExtension& operator=(const TightExtension&) = delete;

    struct SplitRow {
        std::int32_t maxSize;   // pixels of a piece
        std::int32_t maxWidth;  // pixels of a piece's width
    };

    MemoryStream* work = nullptr;
    std::unique_ptr<JpegCompressor> jpeg;
    std::unique_ptr<ZlibStream> zlib;
    std::vector<SplitRow> splitTable;
    std::int32_t compressionLevel = 0;
    std::int32_t qualityLevel = 0;
    // JPEG goes only to a client that named a quality level in this session: a client that never
    // did may not decode it.
    bool qualityRequested = false;
    bool stream0Reset = false;
    // The last bytes (at most the deflate window) that the current stream 0 carried, and whether
    // helpers compressed some of them, so that the session's stream must be primed before it goes
    // on.
    std::vector<std::uint8_t> history;
    bool zlibBehind = false;
    // Made with the first update large enough for them; ended with the session.
    std::unique_ptr<TightHelpers> helpers;
};

// A new extension with all levels 0 and no compressor or stream; its destroy frees it.
TightExtension* tightExtensionCreate();

// The Tight compact length: 1 to 3 bytes, 7 bits each, the top bit saying that another follows.
std::size_t tightCompactLength(std::uint32_t length, std::uint8_t out[3]);

// Whether pixels of this format go out in the 3-byte form (R, G, B).
bool tightThreeBytePixels(const PixelFormat& format);

}  // namespace ss
