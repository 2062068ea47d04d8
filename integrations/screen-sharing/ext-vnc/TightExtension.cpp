#include "integrations/screen-sharing/ext-vnc/TightExtension.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "ext/proc/Process.h"
#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"
#include "logging/Log.h"

namespace ss {

namespace {

constexpr const char* kTightLogSource = "integrations/screen-sharing/ext-vnc/vnc-server-ext-tight";

#define TIGHT_LOG(severity, ...) \
    ::kvl::logFormatted(::kvl::severityLevel::severity, kTightLogSource, __LINE__, __VA_ARGS__)

constexpr std::uint8_t kFill = 0x80;
constexpr std::uint8_t kJpeg = 0x90;
constexpr std::uint8_t kBasic = 0x00;
constexpr std::uint8_t kBasicResetStream0 = 0x01;
constexpr int kInitialZlibLevel = 5;
constexpr std::int32_t kDefaultLevel = 6;
constexpr std::int32_t kMaxPieceWidth = 2048;
constexpr std::int32_t kMinRun = 32;
constexpr std::int32_t kMinSolidRows = 16;

TightExtension* self(VncExtension* ext) {
    return static_cast<TightExtension*>(ext);
}

bool compressionNumber(std::int32_t n) {
    return n >= -256 && n <= -247;
}
bool qualityNumber(std::int32_t n) {
    return n >= -32 && n <= -23;
}

bool write(VncStream* stream, const void* data, std::size_t count) {
    std::size_t written = 0;
    return stream->write(stream, data, count, &written) == 1 && written == count;
}

bool writeByte(VncStream* stream, std::uint8_t byte) {
    return write(stream, &byte, 1);
}

bool writeCompact(VncStream* stream, std::size_t length) {
    std::uint8_t bytes[3];
    return write(stream, bytes, tightCompactLength(static_cast<std::uint32_t>(length), bytes));
}

// Writes the 3-byte forms of count pixels (R, G, B by the format's shifts) to out; four pixels at a
// time go out as three 4-byte words. InOrder: the format's components are its first three bytes in
// memory, red first (the desktop's own layout), so that packing only drops every fourth byte.
template <bool BigEndian, bool InOrder>
void packPixelsOrdered(const std::uint8_t* __restrict in, std::size_t count, const PixelFormat& f,
                       std::uint8_t* __restrict out) {
    const unsigned rs = f.redShift, gs = f.greenShift, bs = f.blueShift;
    const auto pack = [&](std::size_t n) {
        const std::uint32_t v = loadPixel32(in + n * 4, BigEndian);
        if constexpr (InOrder)
            return v & 0xFFFFFF;
        return ((v >> rs) & 0xFF) | ((v >> gs) & 0xFF) << 8 | ((v >> bs) & 0xFF) << 16;
    };
    std::size_t n = 0;
    for (; n + 4 <= count; n += 4) {
        const std::uint32_t a = pack(n), b = pack(n + 1), c = pack(n + 2), d = pack(n + 3);
        storePixel32(out + n * 3, false, a | b << 24);
        storePixel32(out + n * 3 + 4, false, b >> 8 | c << 16);
        storePixel32(out + n * 3 + 8, false, c >> 16 | d << 8);
    }
    for (; n < count; ++n) {
        const std::uint32_t v = pack(n);
        out[n * 3] = static_cast<std::uint8_t>(v);
        out[n * 3 + 1] = static_cast<std::uint8_t>(v >> 8);
        out[n * 3 + 2] = static_cast<std::uint8_t>(v >> 16);
    }
}

void packPixels(const std::uint8_t* in, std::size_t count, const PixelFormat& f,
                std::uint8_t* out) {
    if (f.bigEndian != 0)
        packPixelsOrdered<true, false>(in, count, f, out);
    else if (f.redShift == 0 && f.greenShift == 8 && f.blueShift == 16)
        packPixelsOrdered<false, true>(in, count, f, out);
    else
        packPixelsOrdered<false, false>(in, count, f, out);
}

// ---- operations ----

void tightDestroy(VncExtension* ext) {
    TightExtension* t = self(ext);
    if (t->work)
        t->work->free(t->work);
    delete t;
}

int tightInit(VncExtension* ext) {
    TightExtension* t = self(ext);
    t->splitTable = {{512, 32},   {2048, 64},  {6144, 128},  {8192, 128},  {8192, 128},
                     {8192, 128}, {8192, 128}, {16384, 256}, {16384, 256}, {32768, 256}};
    t->jpeg = std::make_unique<JpegCompressor>();
    t->zlib = std::make_unique<ZlibStream>(kInitialZlibLevel);
    t->compressionLevel = kDefaultLevel;
    t->qualityLevel = kDefaultLevel;
    t->qualityRequested = false;
    t->stream0Reset = false;
    t->history.clear();
    t->zlibBehind = false;
    return 1;
}

int tightDeinit(VncExtension* ext) {
    TightExtension* t = self(ext);
    t->helpers.reset();
    t->jpeg.reset();
    t->zlib.reset();
    return 1;
}

int tightSetEncoding(VncExtension*, std::int32_t) {
    return 1;
}

int tightSetPseudoEncoding(VncExtension* ext, std::int32_t number) {
    TightExtension* t = self(ext);
    if (compressionNumber(number)) {
        t->compressionLevel = number & 0x0F;
        TIGHT_LOG(debug, "tight compression level: {}", t->compressionLevel);
        return 1;
    }
    if (qualityNumber(number)) {
        t->qualityLevel = number & 0x0F;
        t->qualityRequested = true;
        TIGHT_LOG(debug, "tight jpeg quality level: {}", t->qualityLevel);
        return 1;
    }
    return 0;
}

int tightListEncodings(VncExtension*, VncStream* stream) {
    const std::int32_t number = kTightEncoding;
    return write(stream, &number, sizeof number) ? 1 : 0;
}

int tightListPseudoEncodings(VncExtension*, VncStream* stream) {
    std::int32_t numbers[20];
    for (int level = 0; level < 10; ++level) {
        numbers[2 * level] = -256 + level;
        numbers[2 * level + 1] = -32 + level;
    }
    return write(stream, numbers, sizeof numbers) ? 1 : 0;
}

int tightEncodingName(VncExtension*, std::int32_t number, char* buffer, std::size_t size) {
    if (!buffer || size == 0)
        return 0;
    if (number == kTightEncoding)
        std::snprintf(buffer, size, "Tight");
    else if (compressionNumber(number))
        std::snprintf(buffer, size, "TightCompressLevel%d", number & 0x0F);
    else if (qualityNumber(number))
        std::snprintf(buffer, size, "TightQualityLevel%d", number & 0x0F);
    else
        return 0;
    return 1;
}

// ---- splitting ----

struct PixelGrid {
    const Framebuffer& fb;
    std::size_t bpp;
    std::size_t stride;
    const std::uint8_t* at(std::int32_t x, std::int32_t y) const {
        return fb.pixels.data() + std::size_t(y) * stride + std::size_t(x) * bpp;
    }
};

void addBox(std::vector<pixman_box16_t>& boxes, const VncRect& rect) {
    pixman_box16_t box;
    if (regionBoxOf(rect, box))
        boxes.push_back(box);
}

// Whether two pixels of bpp bytes are equal, byte for byte; FourBytes: bpp is 4, so that the scan
// of the common format compares whole words.
template <bool FourBytes>
bool samePixel(const std::uint8_t* a, const std::uint8_t* b, std::size_t bpp) {
    if constexpr (FourBytes) {
        std::uint32_t x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        return x == y;
    }
    return std::memcmp(a, b, bpp) == 0;
}

// Whether the bytes of two runs of kMinRun pixels are equal; FourBytes as above, so that the
// fixed-size comparison runs inline.
template <bool FourBytes>
bool sameRun(const std::uint8_t* a, const std::uint8_t* b, std::size_t bpp) {
    if constexpr (FourBytes) {
        std::uint64_t differ = 0;
        for (std::size_t n = 0; n < 4 * kMinRun; n += 8) {
            std::uint64_t x, y;
            std::memcpy(&x, a + n, 8);
            std::memcpy(&y, b + n, 8);
            differ |= x ^ y;
        }
        return differ == 0;
    }
    return std::memcmp(a, b, bpp * kMinRun) == 0;
}

// Looks for a solid block in R; appends it and the pieces around it when found.
template <bool FourBytes>
bool findSolidBlock(const PixelGrid& grid, const VncRect& r, std::vector<VncRect>& solids,
                    std::vector<pixman_box16_t>& nonSolid, std::deque<VncRect>& work) {
    for (std::int32_t j = 0; j < r.height; ++j) {
        const std::int32_t rowsLeft = r.height - j;
        const std::uint8_t* remembered = nullptr;
        std::int32_t run = 0;
        for (std::int32_t i = 0; i < r.width; ++i) {
            const std::uint8_t* p = grid.at(r.x + i, r.y + j);
            if (i == 0 || !samePixel<FourBytes>(p, remembered, grid.bpp)) {
                remembered = p;
                run = 1;
                continue;
            }
            if (++run < kMinRun)
                continue;
            // k counts the rows from row j down whose run equals row j's (row j itself included).
            std::int32_t k = 0;
            if (rowsLeft > 1) {
                const std::uint8_t* base = grid.at(r.x + i - (kMinRun - 1), r.y + j);
                k = 2;
                for (const std::uint8_t* row = base + grid.stride;
                     k < rowsLeft && sameRun<FourBytes>(base, row, grid.bpp); row += grid.stride)
                    ++k;
            }
            if (k < kMinSolidRows) {
                run = 0;
                continue;
            }
            const std::int32_t start = i - (kMinRun - 1);
            const std::int32_t rows = k - 1;
            solids.push_back(VncRect{r.x + start, r.y + j, i - start, rows});
            if (j > 0 && r.width > 0)
                addBox(nonSolid, VncRect{r.x, r.y, r.width, j});
            for (const VncRect& part :
                 {VncRect{r.x, r.y + j, start, rows}, VncRect{r.x + i, r.y + j, r.width - i, rows},
                  VncRect{r.x, r.y + j + rows, r.width, r.height - (j + rows)}})
                if (part.width > 0 && part.height > 0)
                    work.push_back(part);
            return true;
        }
    }
    return false;
}

void appendPieces(const TightExtension::SplitRow& row, const VncRect& r, bool solid,
                  std::vector<VncRect>& out) {
    const auto emit = [&](VncRect piece) {
        if (solid) {
            piece.width = -piece.width;
            piece.height = -piece.height;
        }
        out.push_back(piece);
    };
    if (r.width <= kMaxPieceWidth &&
        std::int64_t(r.width) * r.height <= std::int64_t(row.maxSize) / 4) {
        emit(r);
        return;
    }
    const std::int32_t tw = std::min(r.width, row.maxWidth);
    const std::int32_t th = std::max<std::int32_t>(1, row.maxSize / tw);
    for (std::int32_t y = 0; y < r.height; y += th)
        for (std::int32_t x = 0; x < r.width; x += tw)
            emit(VncRect{r.x + x, r.y + y, std::min(tw, r.width - x), std::min(th, r.height - y)});
}

void tightSplitRect(VncExtension* ext, const VncRect& input, const Framebuffer& fb,
                    VncStream* stream) {
    TightExtension* t = self(ext);
    const std::int32_t level =
        t->compressionLevel >= 0 && t->compressionLevel <= 9 ? t->compressionLevel : kDefaultLevel;
    const TightExtension::SplitRow row = t->splitTable.size() == 10
                                             ? t->splitTable[std::size_t(level)]
                                             : TightExtension::SplitRow{8192, 128};
    // Only the part inside the framebuffer is examined.
    VncRect clipped = input;
    if (clipped.x < 0) {
        clipped.width += clipped.x;
        clipped.x = 0;
    }
    if (clipped.y < 0) {
        clipped.height += clipped.y;
        clipped.y = 0;
    }
    clipped.width = std::min(clipped.width, fb.width - clipped.x);
    clipped.height = std::min(clipped.height, fb.height - clipped.y);

    const PixelGrid grid{fb, std::size_t(fb.format.bytesPerPixel()),
                         std::size_t(fb.width) * std::size_t(fb.format.bytesPerPixel())};
    std::deque<VncRect> work;
    if (clipped.width > 0 && clipped.height > 0 && grid.bpp > 0 &&
        fb.pixels.size() >= grid.stride * std::size_t(fb.height))
        work.push_back(clipped);
    std::vector<VncRect> solids;
    // The non-solid areas are joined into one region at the end, not one by one.
    std::vector<pixman_box16_t> nonSolidBoxes;
    while (!work.empty()) {
        const VncRect r = work.front();
        const bool found = grid.bpp == 4
                               ? findSolidBlock<true>(grid, r, solids, nonSolidBoxes, work)
                               : findSolidBlock<false>(grid, r, solids, nonSolidBoxes, work);
        if (!found && r.width > 0 && r.height > 0)
            addBox(nonSolidBoxes, r);
        work.pop_front();
    }
    Region nonSolid;
    pixman_region_init_rects(&nonSolid, nonSolidBoxes.data(),
                             static_cast<int>(nonSolidBoxes.size()));
    std::vector<VncRect> out;
    std::vector<VncRect> plain(regionRectCount(&nonSolid));
    plain.resize(regionRects(&nonSolid, plain.data(), plain.size()));
    pixman_region_fini(&nonSolid);
    for (const VncRect& r : plain)
        appendPieces(row, r, false, out);
    for (const VncRect& r : solids)
        appendPieces(row, r, true, out);
    if (!out.empty())
        write(stream, out.data(), out.size() * sizeof(VncRect));
}

// ---- encoding ----

// What a piece becomes, decided before it is read: stream 0 must know which pieces it carries.
enum class Piece { Fill, Unreadable, Jpeg, Short, Zlib };

bool insideWork(const VncRect& rect, const Framebuffer& fb, std::size_t maxSize) {
    const std::size_t bpp = std::size_t(fb.format.bytesPerPixel());
    const std::size_t stride = std::size_t(fb.width) * bpp;
    return rect.x >= 0 && rect.y >= 0 && rect.width > 0 && rect.height > 0 &&
           rect.width <= fb.width - rect.x && rect.height <= fb.height - rect.y &&
           std::size_t(rect.width) * bpp * std::size_t(rect.height) <= maxSize &&
           fb.pixels.size() >= stride * std::size_t(fb.height);
}

std::size_t pixelBytes(const VncRect& rect, const Framebuffer& fb) {
    const std::size_t size =
        tightThreeBytePixels(fb.format) ? 3 : std::size_t(fb.format.bytesPerPixel());
    return std::size_t(std::abs(rect.width)) * std::size_t(std::abs(rect.height)) * size;
}

Piece pieceOf(const TightExtension* t, const VncRect& rect, const Framebuffer& fb) {
    if (rect.width < 0 && rect.height < 0)
        return Piece::Fill;
    if (!insideWork(rect, fb, t->work->maxSize))
        return Piece::Unreadable;
    if (t->qualityRequested && t->qualityLevel >= 1 && tightThreeBytePixels(fb.format) &&
        rect.width >= 8 && rect.height >= 8 && std::int64_t(rect.width) * rect.height >= 4096)
        return Piece::Jpeg;
    return pixelBytes(rect, fb) < 12 ? Piece::Short : Piece::Zlib;
}

// Reads the rectangle's pixels into the work buffer row by row, in the 3-byte form when packed;
// false (the buffer empty) when the rectangle is not inside the framebuffer whole or its pixels do
// not fit the buffer.
bool readPixels(MemoryStream* work, const VncRect& rect, const Framebuffer& fb) {
    memoryStreamEmpty(work);
    if (!insideWork(rect, fb, work->maxSize))
        return false;
    const bool packed = tightThreeBytePixels(fb.format);
    const std::size_t bpp = std::size_t(fb.format.bytesPerPixel());
    const std::size_t stride = std::size_t(fb.width) * bpp;
    const std::size_t rowBytes = std::size_t(rect.width) * bpp;
    const std::size_t outRow = packed ? std::size_t(rect.width) * 3 : rowBytes;
    work->data.resize(outRow * std::size_t(rect.height));
    work->position = work->data.size();
    const std::uint8_t* in = fb.pixels.data() + std::size_t(rect.y) * stride + rect.x * bpp;
    std::uint8_t* out = work->data.data();
    for (std::int32_t row = 0; row < rect.height; ++row, in += stride, out += outRow) {
        if (packed)
            packPixels(in, std::size_t(rect.width), fb.format, out);
        else
            std::memcpy(out, in, rowBytes);
    }
    return true;
}

int writeFill(const VncRect& rect, const Framebuffer& fb, VncStream* stream) {
    const int bpp = fb.format.bytesPerPixel();
    if (rect.x < 0 || rect.y < 0 || rect.x >= fb.width || rect.y >= fb.height || bpp < 1)
        return 0;
    const std::size_t offset = (std::size_t(rect.y) * fb.width + rect.x) * bpp;
    if (offset + bpp > fb.pixels.size())
        return 0;
    const std::uint8_t* pixel = fb.pixels.data() + offset;
    if (!writeByte(stream, kFill))
        return 0;
    if (tightThreeBytePixels(fb.format)) {
        std::uint8_t packed[3];
        packPixels(pixel, 1, fb.format, packed);
        return write(stream, packed, 3) ? 1 : 0;
    }
    return write(stream, pixel, std::size_t(bpp)) ? 1 : 0;
}

// The JPEG form of the pixels in the work buffer; false (logged, the compressor replaced) when the
// library failed.
bool writeJpeg(const TightExtension* t, std::unique_ptr<JpegCompressor>& jpeg,
               const MemoryStream* work, const VncRect& rect, VncStream* stream, int& result) {
    if (!jpeg)
        jpeg = std::make_unique<JpegCompressor>();
    if (jpeg->compress(work->data.data(), rect.width, rect.height, t->qualityLevel * 10 + 10)) {
        result = writeByte(stream, kJpeg) && writeCompact(stream, jpeg->size()) &&
                         write(stream, jpeg->data(), jpeg->size())
                     ? 1
                     : 0;
        return true;
    }
    TIGHT_LOG(error, "jpeg encoding error");
    jpeg = std::make_unique<JpegCompressor>();
    return false;
}

bool writeZlib(const ZlibStream& zlib, std::uint8_t control, VncStream* stream) {
    return writeByte(stream, control) && writeCompact(stream, zlib.size()) &&
           write(stream, zlib.data(), zlib.size());
}

// Keeps the last window of what stream 0 carried.
void remember(std::vector<std::uint8_t>& history, const std::uint8_t* bytes, std::size_t length) {
    const std::size_t window = ZlibStream::kWindow;
    if (length >= window) {
        history.assign(bytes + length - window, bytes + length);
        return;
    }
    history.insert(history.end(), bytes, bytes + length);
    if (history.size() > 2 * window)
        history.erase(history.begin(), history.end() - window);
}

// Fewer than 12 bytes go as they are, without a length.
bool writeShort(const std::uint8_t* pixels, std::size_t length, VncStream* stream) {
    return writeByte(stream, kBasic) && write(stream, pixels, length);
}

// Before the session's stream 0 compresses: primed with what the client holds when helpers
// compressed the last of it.
void catchUp(TightExtension* t) {
    if (t->zlibBehind) {
        const std::size_t keep = std::min(t->history.size(), ZlibStream::kWindow);
        t->zlib->prime(t->history.data() + t->history.size() - keep, keep);
    }
    t->zlibBehind = false;
}

// The session's stream 0 control byte: the first rectangle after a new stream names the reset.
std::uint8_t basicControl(TightExtension* t) {
    const std::uint8_t control = t->stream0Reset ? kBasicResetStream0 : kBasic;
    t->stream0Reset = false;
    return control;
}

// After a failed deflate: a new stream 0, which the client resets its own for with the next
// rectangle that names the reset.
void restartStream0(TightExtension* t) {
    TIGHT_LOG(error, "zlib encoding error");
    t->zlib = std::make_unique<ZlibStream>(t->compressionLevel);
    t->stream0Reset = true;
    t->history.clear();
    t->zlibBehind = false;
}

bool encodeLossless(TightExtension* t, const std::uint8_t* pixels, std::size_t length,
                    VncStream* stream) {
    if (length < 12)
        return writeShort(pixels, length, stream);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!t->zlib)
            t->zlib = std::make_unique<ZlibStream>(kInitialZlibLevel);
        catchUp(t);
        if (t->zlib->compress(pixels, length)) {
            remember(t->history, pixels, length);
            return writeZlib(*t->zlib, basicControl(t), stream);
        }
        restartStream0(t);
    }
    return false;
}

int encodePixels(TightExtension* t, const VncRect& rect, const Framebuffer& fb, VncStream* stream) {
    const Piece piece = pieceOf(t, rect, fb);
    if (!readPixels(t->work, rect, fb))
        return 0;
    int result = 0;
    if (piece == Piece::Jpeg && writeJpeg(t, t->jpeg, t->work, rect, stream, result))
        return result;
    // After a JPEG error the rectangle goes out lossless instead.
    return encodeLossless(t, t->work->data.data(), t->work->data.size(), stream) ? 1 : 0;
}

int tightEncodeRect(VncExtension* ext, const VncRect& rect, std::uint8_t encoding,
                    const Framebuffer& fb, VncStream* stream) {
    if (encoding != kTightEncoding)
        return 0;
    if (rect.width < 0 && rect.height < 0)
        return writeFill(rect, fb, stream);
    if (rect.width <= 0 || rect.height <= 0)
        return 0;
    return encodePixels(self(ext), rect, fb, stream);
}

// ---- large updates, side by side ----

// Below this many bytes of pixels a part is not worth a thread of its own.
constexpr std::size_t kPartBytes = 128 * 1024;
constexpr std::size_t kMostThreads = 8;

}  // namespace

// One part of an update: a run of its pieces with the buffer, compressor and stream that encode it.
struct TightPart {
    std::size_t begin = 0, end = 0;
    MemoryStream* output = memoryStreamCreate(4096, std::size_t(1) << 28);
    MemoryStream* work = memoryStreamCreate(1024, 262140);
    std::unique_ptr<JpegCompressor> jpeg;
    std::unique_ptr<ZlibStream> zlib;
    std::vector<std::uint8_t> window;
    std::vector<std::size_t> ends;  // within output
    std::vector<int> results;
    // The first piece whose outcome left the plan (a compressor failed), or end.
    std::size_t left = 0;
    bool zlibFailed = false;
    bool carried = false;  // some piece went through stream 0

    TightPart() = default;
    TightPart(const TightPart&) = delete;
    TightPart& operator=(const TightPart&) = delete;
    ~TightPart() {
        output->free(output);
        work->free(work);
    }
};

// The helper threads: part 0 of a run is the calling thread's, part n the nth helper's.
struct TightHelpers {
    explicit TightHelpers(std::size_t count) : parts(count) {
        for (std::size_t n = 1; n < count; ++n)
            threads.emplace_back([this, n] { serve(n); });
    }
    ~TightHelpers() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }
    TightHelpers(const TightHelpers&) = delete;
    TightHelpers& operator=(const TightHelpers&) = delete;

    // Runs job(n) for the first count parts, part 0 here; returns when all are done.
    void run(std::size_t count, const std::function<void(std::size_t)>& job) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            current = &job;
            running = count;
            pending = count - 1;
            ++round;
        }
        wake.notify_all();
        job(0);
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return pending == 0; });
        current = nullptr;
    }

    std::vector<TightPart> parts;

  private:
    void serve(std::size_t n) {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || round != seen; });
            if (stopping)
                return;
            seen = round;
            if (n >= running)
                continue;
            const std::function<void(std::size_t)>* job = current;
            lock.unlock();
            (*job)(n);
            lock.lock();
            if (--pending == 0)
                done.notify_one();
        }
    }

    std::mutex mutex;
    std::condition_variable wake, done;
    std::vector<std::thread> threads;
    const std::function<void(std::size_t)>* current = nullptr;
    std::size_t running = 0, pending = 0;
    std::uint64_t round = 0;
    bool stopping = false;
};

TightExtension::TightExtension() = default;
TightExtension::~TightExtension() = default;

namespace {

// The last bytes (at most the window) that stream 0 carried before piece end: those of the zlib
// pieces before it, then what it carried before the update.
void windowBefore(const TightExtension* t, const VncRect* rects, const std::vector<Piece>& pieces,
                  std::size_t end, const Framebuffer& fb, MemoryStream* work,
                  std::vector<std::uint8_t>& window) {
    const std::size_t size = ZlibStream::kWindow;
    window.resize(size);
    std::size_t have = 0;  // filled from the back
    for (std::size_t i = end; i-- > 0 && have < size;) {
        if (pieces[i] != Piece::Zlib || !readPixels(work, rects[i], fb))
            continue;
        const std::size_t take = std::min(work->data.size(), size - have);
        std::memcpy(window.data() + size - have - take,
                    work->data.data() + work->data.size() - take, take);
        have += take;
    }
    const std::size_t take = std::min(t->history.size(), size - have);
    if (take > 0)
        std::memcpy(window.data() + size - have - take,
                    t->history.data() + t->history.size() - take, take);
    have += take;
    window.erase(window.begin(), window.begin() + std::ptrdiff_t(size - have));
}

// Encodes the part's pieces as planned; stops at the first piece a compressor failed on. Part 0
// goes on the session's stream, the others on their own, primed with what the client holds when
// it reaches them.
void encodePart(TightExtension* t, TightPart& part, bool first, const VncRect* rects,
                const std::vector<Piece>& pieces, const Framebuffer& fb) {
    memoryStreamEmpty(part.output);
    part.ends.clear();
    part.results.clear();
    part.left = part.end;
    part.zlibFailed = false;
    part.carried = false;
    MemoryStream* work = first ? t->work : part.work;
    std::unique_ptr<JpegCompressor>& jpeg = first ? t->jpeg : part.jpeg;
    const int level = t->zlib->level();
    bool primed = false;
    for (std::size_t i = part.begin; i < part.end; ++i) {
        const VncRect& rect = rects[i];
        int result = 0;
        if (pieces[i] == Piece::Fill) {
            result = writeFill(rect, fb, part.output);
        } else if (pieces[i] != Piece::Unreadable && readPixels(work, rect, fb)) {
            if (pieces[i] == Piece::Jpeg) {
                if (!writeJpeg(t, jpeg, work, rect, part.output, result)) {
                    part.left = i;
                    return;
                }
            } else if (pieces[i] == Piece::Short) {
                result = writeShort(work->data.data(), work->data.size(), part.output) ? 1 : 0;
            } else {
                if (!primed && !first) {
                    if (!part.zlib || part.zlib->failed() || part.zlib->level() != level)
                        part.zlib = std::make_unique<ZlibStream>(level, ZlibStream::Continuation{});
                    windowBefore(t, rects, pieces, i, fb, part.work, part.window);
                    // The pixels were read over by the window.
                    readPixels(work, rect, fb);
                    part.zlib->prime(part.window.data(), part.window.size());
                } else if (!primed) {
                    catchUp(t);
                }
                primed = true;
                ZlibStream& zlib = first ? *t->zlib : *part.zlib;
                if (!zlib.compress(work->data.data(), work->data.size())) {
                    part.left = i;
                    part.zlibFailed = true;
                    return;
                }
                result = writeZlib(zlib, first ? basicControl(t) : kBasic, part.output) ? 1 : 0;
                part.carried = true;
            }
        }
        part.ends.push_back(part.output->data.size());
        part.results.push_back(result);
    }
}

void tightEncodeRects(VncExtension* ext, const VncRect* rects, std::size_t count,
                      std::uint8_t encoding, const Framebuffer& fb, MemoryStream* stream,
                      std::size_t* ends, int* results) {
    TightExtension* t = self(ext);
    const auto written = [&] { return stream->data.size(); };
    const auto oneByOne = [&](std::size_t from) {
        for (std::size_t i = from; i < count; ++i) {
            results[i] = tightEncodeRect(ext, rects[i], encoding, fb, stream);
            ends[i] = written();
        }
    };
    std::vector<Piece> pieces(count);
    std::size_t total = 0;
    std::size_t firstZlib = count;
    for (std::size_t i = 0; i < count; ++i) {
        pieces[i] = pieceOf(t, rects[i], fb);
        if (pieces[i] != Piece::Fill && pieces[i] != Piece::Unreadable)
            total += pixelBytes(rects[i], fb);
        if (pieces[i] == Piece::Zlib && firstZlib == count)
            firstZlib = i;
    }
    const std::size_t threads =
        std::min({ext::usable_processors(), kMostThreads, total / kPartBytes, count});
    if (encoding != kTightEncoding || threads < 2 || !t->zlib || t->zlib->failed()) {
        oneByOne(0);
        return;
    }
    if (!t->helpers || t->helpers->parts.size() < threads)
        t->helpers = std::make_unique<TightHelpers>(threads);
    std::vector<TightPart>& parts = t->helpers->parts;
    // Parts of about equal bytes; the session's stream starts (or restarts) the client's with
    // the update's first zlib piece, so that piece is part 0's.
    const bool startsStream = t->zlib->startsClientStream() || t->stream0Reset;
    std::size_t used = 0, at = 0, bytes = 0;
    for (std::size_t n = 0; n < threads && at < count; ++n) {
        TightPart& part = parts[used++];
        part.begin = at;
        const std::size_t target = total * (n + 1) / threads;
        while (at < count && (bytes < target || n + 1 == threads ||
                              (n == 0 && startsStream && at <= firstZlib))) {
            if (pieces[at] != Piece::Fill && pieces[at] != Piece::Unreadable)
                bytes += pixelBytes(rects[at], fb);
            ++at;
        }
        part.end = at;
    }
    const std::function<void(std::size_t)> job = [&](std::size_t n) {
        if (n < used)
            encodePart(t, parts[n], n == 0, rects, pieces, fb);
    };
    t->helpers->run(used, job);

    std::size_t base = written();
    std::size_t left = count;
    bool zlibFailed = false, helped = false;
    for (std::size_t n = 0; n < used && left == count; ++n) {
        TightPart& part = parts[n];
        const std::size_t kept = part.left - part.begin;
        std::size_t size = 0;
        for (std::size_t i = 0; i < kept; ++i) {
            size = part.ends[i];
            results[part.begin + i] = part.results[i];
            ends[part.begin + i] = base + size;
        }
        if (size > 0)
            write(stream, part.output->data.data(), size);
        base += size;
        helped = helped || (n > 0 && part.carried);
        if (part.left != part.end) {
            left = part.left;
            zlibFailed = part.zlibFailed;
        }
    }
    // Stream 0 goes on from what the client holds after the kept pieces.
    std::vector<std::uint8_t> history;
    windowBefore(t, rects, pieces, left, fb, t->work, history);
    t->history.swap(history);
    t->zlibBehind = t->zlibBehind || helped;
    if (left == count)
        return;
    // A compressor failed: the rest goes one by one as encodeRect does, from a new stream 0 when
    // a deflate failed.
    if (zlibFailed)
        restartStream0(t);
    else
        t->zlibBehind = true;
    oneByOne(left);
}

}  // namespace

std::size_t tightCompactLength(std::uint32_t length, std::uint8_t out[3]) {
    out[0] = static_cast<std::uint8_t>(length & 0x7F);
    if (length < 0x80)
        return 1;
    out[0] |= 0x80;
    out[1] = static_cast<std::uint8_t>((length >> 7) & 0x7F);
    if (length < 0x4000)
        return 2;
    out[1] |= 0x80;
    out[2] = static_cast<std::uint8_t>((length >> 14) & 0xFF);
    return 3;
}

bool tightThreeBytePixels(const PixelFormat& f) {
    return f.trueColour != 0 && f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 &&
           f.greenMax == 255 && f.blueMax == 255 && f.redShift <= 24 && f.greenShift <= 24 &&
           f.blueShift <= 24;
}

TightExtension* tightExtensionCreate() {
    auto* t = new TightExtension();
    t->destroy = &tightDestroy;
    t->init = &tightInit;
    t->deinit = &tightDeinit;
    t->setEncoding = &tightSetEncoding;
    t->setPseudoEncoding = &tightSetPseudoEncoding;
    t->splitRect = &tightSplitRect;
    t->encodeRect = &tightEncodeRect;
    t->encodeRects = &tightEncodeRects;
    t->listEncodings = &tightListEncodings;
    t->listPseudoEncodings = &tightListPseudoEncodings;
    t->encodingName = &tightEncodingName;
    t->work = memoryStreamCreate(1024, 262140);
    return t;
}

}  // namespace ss
