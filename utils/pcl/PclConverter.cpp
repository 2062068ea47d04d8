#include "utils/pcl/PclConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <tiffio.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "ext/Exception.h"
#include "ext/proc/Heap.h"
#include "logging/Log.h"
#include "utils/pcl/PclByteSource.h"
#include "utils/pcl/PclInterpreter.h"
#include "utils/pcl/TextSearch.h"

namespace kvl {

namespace pcl {

namespace {

void checkGray(const cv::Mat& gray, int width, int height, const char* what) {
    if (gray.type() != CV_8UC1 || gray.cols != width || gray.rows != height)
        throw std::invalid_argument(
            fmt::format("{}: expected an 8-bit gray image of {}x{}", what, width, height));
}

struct DitherTap {
    int dx;
    int dy;
    int k;  // weight k / 42
};

// The 5 x 3 kernel right of and below the current pixel.
constexpr DitherTap kTaps[] = {
    {1, 0, 7}, {2, 0, 5},  {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4},
    {2, 1, 2}, {-2, 2, 1}, {-1, 2, 2}, {0, 2, 4},  {1, 2, 2}, {2, 2, 1},
};

// What each tap receives from a pixel of value v: the error is a function of v alone, so the
// truncated products are computed once for all 256 values (exactly as per pixel: single-precision
// error times the single-precision weight, truncated toward zero). The shares of the two pixels to
// the right are kept apart; those of each row below are packed eight to a word, byte k for the
// pixel k - 2 columns from the current one (bytes 5 to 7 are 0).
struct DitherTable {
    std::uint8_t right[256][2];
    std::uint64_t below[256][2];
    bool any[256];

    DitherTable() {
        for (int v = 0; v < 256; ++v) {
            const float error = static_cast<float>(v - (v < 128 ? 0 : 255));
            any[v] = false;
            below[v][0] = below[v][1] = 0;
            for (const DitherTap& tap : kTaps) {
                const float weight = static_cast<float>(tap.k) / 42.0f;
                const auto add = static_cast<std::int8_t>(static_cast<int>(error * weight));
                const auto byte = static_cast<std::uint8_t>(add);
                any[v] = any[v] || add != 0;
                if (tap.dy == 0)
                    right[v][tap.dx - 1] = byte;
                else
                    below[v][tap.dy - 1] |= std::uint64_t{byte} << (8 * (tap.dx + 2));
            }
        }
    }
};

// Eight byte-wise sums modulo 256 at once: no carry passes from one byte into the next.
std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    return ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
}

// The shares that the pixels of one row pass to the two rows below, collected eight columns at a
// time from column `base` on and added to those rows as the row's scan leaves each column
// behind. Nothing reads the rows below before the row is finished, and sums modulo 256 do not
// depend on their order, so the rows end up exactly as if every share had been added at once.
struct PendingShares {
    std::uint64_t rows[2] = {0, 0};
    int base = 0;

    // Moves the window to start at column `from` (never left of where it is), adding the shares
    // of the columns it leaves.
    void moveTo(int from, std::uint8_t* below1, std::uint8_t* below2) {
        while (base < from && (rows[0] | rows[1]) != 0) {
            below1[base] = static_cast<std::uint8_t>(below1[base] + rows[0]);
            below2[base] = static_cast<std::uint8_t>(below2[base] + rows[1]);
            rows[0] >>= 8;
            rows[1] >>= 8;
            ++base;
        }
        base = from;
    }
    // Adds the shares that are left; the last one lies left of the row's end.
    void flush(std::uint8_t* below1, std::uint8_t* below2) {
        moveTo(std::numeric_limits<int>::max(), below1, below2);
    }
};

// Whitens the pixels of a dithered row whose input pixel is lighter than 235.
void whitenLight(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] = in[x] > 235 ? 255 : out[x];
}

// The sums of five rows' pixels, column by column.
void columnSums(const std::uint8_t* __restrict r0, const std::uint8_t* __restrict r1,
                const std::uint8_t* __restrict r2, const std::uint8_t* __restrict r3,
                const std::uint8_t* __restrict r4, std::uint16_t* __restrict sums, int width) {
    for (int x = 0; x < width; ++x)
        sums[x] = static_cast<std::uint16_t>(r0[x] + r1[x] + r2[x] + r3[x] + r4[x]);
}

// The column sums of five rows made those of the five rows one lower: the top row's pixels out,
// the new bottom row's in (the sums modulo 2^16 come out exact).
void slideSums(const std::uint8_t* __restrict out, const std::uint8_t* __restrict in,
               std::uint16_t* __restrict sums, int width) {
    for (int x = 0; x < width; ++x)
        sums[x] = static_cast<std::uint16_t>(sums[x] - out[x] + in[x]);
}

// One row of the adaptive threshold: `sums` holds the column sums from two columns left of the
// row to two columns right of it.
void thresholdRow(const std::uint8_t* __restrict in, const std::uint16_t* __restrict sums,
                  std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x) {
        const auto sum = static_cast<std::uint16_t>(sums[x] + sums[x + 1] + sums[x + 2] +
                                                    sums[x + 3] + sums[x + 4]);
        const auto limit = static_cast<std::uint16_t>(25 * in[x] + 88);
        out[x] = sum < limit ? 255 : 0;
    }
}

// The adaptive threshold over the mean of each pixel's 5 x 5 block less 4 (the library's
// ADAPTIVE_THRESH_MEAN_C, THRESH_BINARY to 255, with the block's mean rounded to the nearest
// integer and the border replicated), in one pass over the image: a pixel is white where
// pixel - mean > -4, that is where pixel + 3 >= (sum + 12) / 25 with the block's sum, which is
// where sum < 25 * pixel + 88 (at most 6463: sixteen bits hold every figure).
void adaptiveThreshold(const cv::Mat& in, cv::Mat& out, std::vector<std::uint16_t>& columns) {
    const int width = in.cols;
    const int height = in.rows;
    out.create(height, width, CV_8UC1);
    columns.resize(static_cast<std::size_t>(width) + 4);
    std::uint16_t* const sums = columns.data() + 2;
    for (int y = 0; y < height; ++y) {
        const auto row = [&](int k) {
            return in.ptr<std::uint8_t>(std::clamp(y + k - 2, 0, height - 1));
        };
        columnSums(row(0), row(1), row(2), row(3), row(4), sums, width);
        sums[-2] = sums[-1] = sums[0];
        sums[width] = sums[width + 1] = sums[width - 1];
        thresholdRow(row(2), columns.data(), out.ptr<std::uint8_t>(y), width);
    }
}

// The row buffers of the median and the adaptive threshold, kept from box to box.
struct PageLines {
    std::vector<std::uint8_t> low, middle, high;
    cv::Mat blurred;
    std::vector<int> from, to;  // the span of each row to blur
    std::vector<std::uint16_t> areaSums, boxSums;
    std::vector<std::uint8_t> threshold;
};

// True when each of the eight bytes is 0 or 255, that is when no bit of a byte differs from the
// one above it.
bool blackOrWhite(std::uint64_t eight) {
    return ((eight ^ (eight >> 1)) & 0x7f7f7f7f7f7f7f7full) == 0;
}

// One row dithered in place, its errors passed on to the two rows below when they are given (not
// for the last two rows of the image).
void ditherRow(std::uint8_t* row, std::uint8_t* below1, std::uint8_t* below2, int width,
               const DitherTable& table) {
    const bool spreads = below1 != nullptr;
    PendingShares pending;
    int x = 0;
    while (x < width) {
        // Black and white pixels stay as they are and pass no error on: eight of them at a time,
        // in any mixture, are skipped whole.
        if ((x & 7) == 0 && x + 8 <= width) {
            std::uint64_t eight;
            std::memcpy(&eight, row + x, sizeof eight);
            if (blackOrWhite(eight)) {
                x += 8;
                continue;
            }
        }
        // Pixel by pixel up to the next eight, or on while pixels pass errors on. The next two
        // pixels' values are carried from pixel to pixel, so that no pixel waits on the row's
        // memory to take the share just added to it; the row is kept up to date all the same.
        int current = row[x];
        int next = x + 1 < width ? row[x + 1] : 0;
        bool spread = false;
        do {
            const int v = current;
            row[x] = static_cast<std::uint8_t>(v < 128 ? 0 : 255);
            // Only pixels two or more away from the left, right and bottom edges pass errors on.
            spread = spreads && x >= 2 && x + 2 < width && table.any[v];
            if (spread) {
                // Added modulo 256, without clamping.
                current = static_cast<std::uint8_t>(next + table.right[v][0]);
                next = static_cast<std::uint8_t>(row[x + 2] + table.right[v][1]);
                row[x + 1] = static_cast<std::uint8_t>(current);
                row[x + 2] = static_cast<std::uint8_t>(next);
                pending.moveTo(x - 2, below1, below2);
                pending.rows[0] = addBytes(pending.rows[0], table.below[v][0]);
                pending.rows[1] = addBytes(pending.rows[1], table.below[v][1]);
            } else {
                current = next;
                next = x + 2 < width ? row[x + 2] : 0;
            }
            ++x;
        } while (x < width && (spread || (x & 7) != 0));
    }
    if (spreads)
        pending.flush(below1, below2);
}

// The dithered image of the gray one, into `out`. Each row is copied from the gray image just
// before the scan reaches the row two above it, the first that passes errors to it.
void dither(const cv::Mat& gray, cv::Mat& out, int width, int height) {
    static const DitherTable table;
    out.create(height, width, CV_8UC1);
    const auto copyRow = [&](int y) {
        if (y < height)
            std::memcpy(out.ptr<std::uint8_t>(y), gray.ptr<std::uint8_t>(y),
                        static_cast<std::size_t>(width));
    };
    copyRow(0);
    copyRow(1);
    for (int y = 0; y < height; ++y) {
        copyRow(y + 2);
        std::uint8_t* const row = out.ptr<std::uint8_t>(y);
        const bool spreads = y + 2 < height;
        ditherRow(row, spreads ? out.ptr<std::uint8_t>(y + 1) : nullptr,
                  spreads ? out.ptr<std::uint8_t>(y + 2) : nullptr, width, table);
        // The row takes no more error from here on: the pixels that were light in the input
        // turn white now.
        whitenLight(gray.ptr<std::uint8_t>(y), row, width);
    }
}

// The gray image of a canvas whose rows are white past the given number of bytes (all drawn
// when there are none): the library's conversion of each band of rows up to the widest drawing
// on it, white beyond.
void grayOf(const cv::Mat& canvas, const std::vector<std::size_t>* drawnBytes, cv::Mat& gray) {
    gray.create(canvas.rows, canvas.cols, CV_8UC1);
    if (!drawnBytes) {
        cv::cvtColor(canvas, gray, cv::COLOR_BGR2GRAY);
        return;
    }
    constexpr int kBand = 32;
    const auto width = static_cast<std::size_t>(canvas.cols);
    for (int top = 0; top < canvas.rows; top += kBand) {
        const int bottom = std::min(canvas.rows, top + kBand);
        // The pixels that any drawn byte of the band belongs to.
        std::size_t drawn = 0;
        for (int y = top; y < bottom; ++y)
            drawn = std::max(drawn, (*drawnBytes)[static_cast<std::size_t>(y)]);
        drawn = std::min(width, (drawn + 2) / 3);
        if (drawn > 0) {
            const cv::Rect band(0, top, static_cast<int>(drawn), bottom - top);
            cv::Mat out = gray(band);
            cv::cvtColor(canvas(band), out, cv::COLOR_BGR2GRAY);
        }
        for (int y = top; y < bottom; ++y)
            std::memset(gray.ptr<std::uint8_t>(y) + drawn, 255, width - drawn);
    }
}

std::uint8_t median3(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Sorts each column of three pixels, one from each row, into its low, middle and high value.
void sortColumns(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                 const std::uint8_t* __restrict c, std::uint8_t* __restrict low,
                 std::uint8_t* __restrict middle, std::uint8_t* __restrict high, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint8_t lo = std::min(a[x], b[x]);
        const std::uint8_t hi = std::max(a[x], b[x]);
        low[x] = std::min(lo, c[x]);
        high[x] = std::max(hi, c[x]);
        middle[x] = std::max(lo, std::min(hi, c[x]));
    }
}

// The median of each pixel's nine from the sorted columns around it (column x + 1 of the sorted
// ones is the pixel's own): the median of the largest of the three low values, the median of the
// three middle ones and the smallest of the three high ones.
void medianRow(const std::uint8_t* __restrict low, const std::uint8_t* __restrict middle,
               const std::uint8_t* __restrict high, std::uint8_t* __restrict out, std::size_t n) {
    for (std::size_t x = 0; x < n; ++x) {
        const std::uint8_t lows = std::max(std::max(low[x], low[x + 1]), low[x + 2]);
        const std::uint8_t highs = std::min(std::min(high[x], high[x + 1]), high[x + 2]);
        out[x] = median3(lows, median3(middle[x], middle[x + 1], middle[x + 2]), highs);
    }
}

// The median of each pixel's 3 x 3 block (the border replicated) for columns `from` to `to`
// (exclusive) of row y, into `out` at those columns.
void medianSpan(const cv::Mat& gray, int y, int from, int to, PageLines& lines, std::uint8_t* out) {
    const int width = gray.cols;
    const int height = gray.rows;
    const std::size_t n = static_cast<std::size_t>(to - from);
    lines.low.resize(n + 2);
    lines.middle.resize(n + 2);
    lines.high.resize(n + 2);
    const std::uint8_t* a = gray.ptr<std::uint8_t>(std::max(y - 1, 0));
    const std::uint8_t* b = gray.ptr<std::uint8_t>(y);
    const std::uint8_t* c = gray.ptr<std::uint8_t>(std::min(y + 1, height - 1));
    // The columns left and right of the span, replicated at the image's edges.
    const int left = std::max(from - 1, 0);
    const int right = std::min(to, width - 1);
    sortColumns(a + left, b + left, c + left, lines.low.data(), lines.middle.data(),
                lines.high.data(), 1);
    sortColumns(a + from, b + from, c + from, lines.low.data() + 1, lines.middle.data() + 1,
                lines.high.data() + 1, n);
    sortColumns(a + right, b + right, c + right, lines.low.data() + n + 1,
                lines.middle.data() + n + 1, lines.high.data() + n + 1, 1);
    medianRow(lines.low.data(), lines.middle.data(), lines.high.data(), out + from, n);
}

// Both hold only 0 and 255: black where either is black is their bitwise and.
void andRow(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] &= in[x];
}

// Inside the text boxes, turns black every pixel of the dithered page that the adaptive threshold
// of the median-blurred page makes black. Only the blurred pixels the boxes need are computed,
// each once: on every row, the span of the boxes on the rows within two of it, widened by two.
// The image's border is replicated as for the whole image; every replicated pixel lies in such a
// span too.
void mergeThreshold(const cv::Mat& gray, const std::vector<cv::Rect>& boxes, cv::Mat& dithered,
                    PageLines& lines) {
    const int width = gray.cols;
    const int height = gray.rows;
    std::vector<int>& from = lines.from;
    std::vector<int>& to = lines.to;
    from.assign(static_cast<std::size_t>(height), width);
    to.assign(static_cast<std::size_t>(height), 0);
    for (const cv::Rect& box : boxes)
        for (int y = std::max(box.y - 2, 0); y < std::min(box.y + box.height + 2, height); ++y) {
            from[y] = std::min(from[y], std::max(box.x - 2, 0));
            to[y] = std::max(to[y], std::min(box.x + box.width + 2, width));
        }
    lines.blurred.create(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        if (from[y] < to[y])
            medianSpan(gray, y, from[y], to[y], lines, lines.blurred.ptr<std::uint8_t>(y));

    const auto blurredRow = [&](int y) {
        return lines.blurred.ptr<std::uint8_t>(std::clamp(y, 0, height - 1));
    };
    for (const cv::Rect& box : boxes) {
        const int left = std::max(box.x - 2, 0);
        const int right = std::min(box.x + box.width + 2, width);
        lines.areaSums.resize(static_cast<std::size_t>(right - left));
        lines.boxSums.resize(static_cast<std::size_t>(box.width) + 4);
        lines.threshold.resize(static_cast<std::size_t>(box.width));
        // The column sums two columns either side of the box; only a box at the image's edge
        // needs its edge columns replicated.
        const bool inside = box.x >= 2 && box.x + box.width + 2 <= width;
        for (int y = box.y; y < box.y + box.height; ++y) {
            // The five rows' sums of the row above move down by one row.
            if (y == box.y)
                columnSums(blurredRow(y - 2) + left, blurredRow(y - 1) + left, blurredRow(y) + left,
                           blurredRow(y + 1) + left, blurredRow(y + 2) + left,
                           lines.areaSums.data(), right - left);
            else
                slideSums(blurredRow(y - 3) + left, blurredRow(y + 2) + left, lines.areaSums.data(),
                          right - left);
            if (!inside)
                for (int j = 0; j < box.width + 4; ++j)
                    lines.boxSums[j] =
                        lines.areaSums[std::clamp(box.x - 2 + j, 0, width - 1) - left];
            thresholdRow(blurredRow(y) + box.x,
                         inside ? lines.areaSums.data() : lines.boxSums.data(),
                         lines.threshold.data(), box.width);
            andRow(lines.threshold.data(), dithered.ptr<std::uint8_t>(y) + box.x, box.width);
        }
    }
}

// The images a page goes through. A conversion keeps them from page to page, so that every page
// after the first reuses their memory.
struct PageImages {
    cv::Mat gray;
    cv::Mat upright;
    cv::Mat dithered;
    PageLines lines;
    TextSearch text;
};

// The prepared page of the gray page, in images.dithered.
void prepareGray(const cv::Mat& gray, PageImages& images) {
    const int width = gray.cols;
    const int height = gray.rows;
    dither(gray, images.dithered, width, height);

    TextRegion text = images.text.find(gray);
    text.intersect(cv::Rect(0, 0, width, height));
    // Inside text, a pixel is black where either the dither or the threshold made it black.
    mergeThreshold(gray, regionRectangles(text), images.dithered, images.lines);
}

// The prepared page, in images.dithered; the canvas's rows are white past drawnBytes (all drawn
// when there are none).
void preparePage(const cv::Mat& canvas, const std::vector<std::size_t>* drawnBytes, int orientation,
                 PageImages& images) {
    grayOf(canvas, drawnBytes, images.gray);
    if (orientation == 1) {
        cv::rotate(images.gray, images.upright, cv::ROTATE_90_COUNTERCLOCKWISE);
        prepareGray(images.upright, images);
    } else {
        prepareGray(images.gray, images);
    }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "eight pixels load first pixel lowest");

// Each byte with its bits in the opposite order.
struct BitReversal {
    std::uint8_t bytes[256];
    BitReversal() {
        for (int b = 0; b < 256; ++b) {
            int r = 0;
            for (int k = 0; k < 8; ++k)
                r |= ((b >> k) & 1) << (7 - k);
            bytes[b] = static_cast<std::uint8_t>(r);
        }
    }
};

void packRows(const cv::Mat& page, std::vector<std::uint8_t>& bits) {
#if CV_SIMD128
    static const BitReversal reversed;
#endif
    const int width = page.cols;
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    bits.assign(rowBytes * static_cast<std::size_t>(page.rows), 0);
    for (int y = 0; y < page.rows; ++y) {
        const std::uint8_t* in = page.ptr<std::uint8_t>(y);
        std::uint8_t* out = bits.data() + rowBytes * static_cast<std::size_t>(y);
        int x = 0;
#if CV_SIMD128
        // Sixteen pixels at a time: the top bits of their bytes, the first pixel's lowest,
        // complemented (1 for dark) and turned round to put the first pixel of each byte highest.
        for (; x + 16 <= width; x += 16) {
            const unsigned dark = ~static_cast<unsigned>(cv::v_signmask(cv::v_load(in + x)));
            out[x >> 3] = reversed.bytes[dark & 0xff];
            out[(x >> 3) + 1] = reversed.bytes[(dark >> 8) & 0xff];
        }
#endif
        // Eight pixels to a byte: the top bit of each complemented pixel (1 for dark) moves to
        // the low bit of its byte, and the multiplication gathers the eight, first pixel highest,
        // in the top byte (every partial product lands on a bit of its own).
        for (; x + 8 <= width; x += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, in + x, sizeof eight);
            const std::uint64_t dark = (~eight >> 7) & 0x0101010101010101ull;
            out[x >> 3] = static_cast<std::uint8_t>((dark * 0x8040201008040201ull) >> 56);
        }
        for (; x < width; ++x) {
            if (in[x] < 128)
                out[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        }
    }
}

}  // namespace

cv::Mat grayImage(const cv::Mat& canvas) {
    if (canvas.type() != CV_8UC3)
        throw std::invalid_argument("grayImage: expected an 8-bit image of three channels");
    cv::Mat gray;
    grayOf(canvas, nullptr, gray);
    return gray;
}

cv::Mat errorDiffusionDither(const cv::Mat& gray, int width, int height) {
    checkGray(gray, width, height, "errorDiffusionDither");
    cv::Mat out;
    dither(gray, out, width, height);
    return out;
}

cv::Mat adaptiveMeanThreshold(const cv::Mat& gray) {
    checkGray(gray, gray.cols, gray.rows, "adaptiveMeanThreshold");
    cv::Mat out;
    std::vector<std::uint16_t> columns;
    if (!gray.empty())
        adaptiveThreshold(gray, out, columns);
    return out;
}

TextRegion findTextRegions(const cv::Mat& gray, int width, int height) {
    checkGray(gray, width, height, "findTextRegions");
    return TextSearch().find(gray);
}

std::vector<cv::Rect> regionRectangles(const TextRegion& region) {
    return region.rectangles();
}

cv::Mat prepareFaxPage(const cv::Mat& canvas, int orientation) {
    PageImages images;
    preparePage(canvas, nullptr, orientation, images);
    return images.dithered;
}

std::vector<std::uint8_t> packFaxRows(const cv::Mat& page) {
    std::vector<std::uint8_t> bits;
    packRows(page, bits);
    return bits;
}

}  // namespace pcl

namespace {

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The library spreads some of its functions over a pool of threads of its own (the contour search
// thresholds its copy of the image so), while a conversion is to run wholly on its caller's
// thread. While any conversion of the process runs, the library runs everything sequentially on
// the calling thread; its own setting comes back when the last one ends.
class LibraryOnCallersThread {
  public:
    LibraryOnCallersThread() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (users_++ == 0) {
            saved_ = cv::getNumThreads();
            cv::setNumThreads(0);
        }
    }
    ~LibraryOnCallersThread() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ == 0)
            cv::setNumThreads(saved_);
    }
    LibraryOnCallersThread(const LibraryOnCallersThread&) = delete;
    LibraryOnCallersThread& operator=(const LibraryOnCallersThread&) = delete;

  private:
    static inline std::mutex mutex_;
    static inline int users_ = 0;
    static inline int saved_ = 0;
};

// Writes each finished page as one CCITT Group 3 directory.
class FaxTiffWriter final : public pcl::PclPageSink {
  public:
    FaxTiffWriter(TIFF* tiff, const std::string& path) : tiff_(tiff), path_(path) {}

    void onPage(const cv::Mat& canvas, int orientation, int pageNumber) override {
        write(canvas, nullptr, orientation, pageNumber);
    }
    void onDrawnPage(const cv::Mat& canvas, const std::vector<std::size_t>& drawnBytes,
                     int orientation, int pageNumber) override {
        write(canvas, &drawnBytes, orientation, pageNumber);
    }

  private:
    void write(const cv::Mat& canvas, const std::vector<std::size_t>* drawnBytes, int orientation,
               int pageNumber) {
        pcl::preparePage(canvas, drawnBytes, orientation, images_);
        const cv::Mat& page = images_.dithered;
        pcl::packRows(page, bits_);
        const std::vector<std::uint8_t>& bits = bits_;
        const int width = page.cols;
        const int height = page.rows;
        const int rowBytes = (width + 7) / 8;
        const int rowsPerStrip = std::max(1, 8192 / rowBytes);

        setTag(TIFFTAG_SUBFILETYPE, TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, 0u));
        setTag(TIFFTAG_ORIENTATION, TIFFSetField(tiff_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT));
        setTag(TIFFTAG_IMAGEWIDTH, TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, uint32_t(width)));
        setTag(TIFFTAG_IMAGELENGTH, TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, uint32_t(height)));
        setTag(TIFFTAG_BITSPERSAMPLE, TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 1));
        setTag(TIFFTAG_SAMPLESPERPIXEL, TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1));
        setTag(TIFFTAG_FILLORDER, TIFFSetField(tiff_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB));
        setTag(TIFFTAG_ROWSPERSTRIP,
               TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, uint32_t(rowsPerStrip)));
        setTag(TIFFTAG_PHOTOMETRIC,
               TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE));
        setTag(TIFFTAG_PLANARCONFIG,
               TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG));
        setTag(TIFFTAG_COMPRESSION,
               TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3));
        setTag(TIFFTAG_GROUP3OPTIONS, TIFFSetField(tiff_, TIFFTAG_GROUP3OPTIONS, 0u));
        setTag(TIFFTAG_FAXMODE, TIFFSetField(tiff_, TIFFTAG_FAXMODE, FAXMODE_NORTC));
        setTag(TIFFTAG_XRESOLUTION, TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, 204.0));
        setTag(TIFFTAG_YRESOLUTION, TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, 196.0));
        setTag(TIFFTAG_RESOLUTIONUNIT, TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH));
        setTag(TIFFTAG_SOFTWARE, TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "Tavrin Fax Printer"));

        tstrip_t strip = 0;
        for (int row = 0; row < height; row += rowsPerStrip, ++strip) {
            const int rows = std::min(rowsPerStrip, height - row);
            const tmsize_t size = static_cast<tmsize_t>(rows) * rowBytes;
            void* data = const_cast<std::uint8_t*>(bits.data()) +
                         static_cast<std::size_t>(row) * static_cast<std::size_t>(rowBytes);
            if (TIFFWriteEncodedStrip(tiff_, strip, data, size) < 0)
                KLOG_ERROR("couldn't write encoded strip {} with size {}", strip, size);
        }
        // A directory that cannot be written leaves a broken file; never report it as a page.
        if (!TIFFWriteDirectory(tiff_))
            throw ext::Exception("couldn't write the TIFF directory of page {}", pageNumber);
        KLOG_TRACE("complete page {} has been written to '{}'", pageNumber, path_);
    }

    static void setTag(ttag_t tag, int ok) {
        if (!ok)
            throw ext::Exception("couldn't set TIFF tag {}", tag);
    }

    TIFF* tiff_;
    const std::string path_;
    pcl::PageImages images_;
    std::vector<std::uint8_t> bits_;
};

}  // namespace

void PclConverter::convert(const std::string& pclPath, const std::string& tiffPath) {
    KLOG_INFO("converting PCL '{}'", pclPath);
    // A page and its images take some tens of megabytes, job after job: the next job is to find
    // them in memory already touched.
    ext::heap_keep_large_blocks();
    std::unique_ptr<std::FILE, FileCloser> pcl(std::fopen(pclPath.c_str(), "rb"));
    if (!pcl)
        throw std::runtime_error(fmt::format("couldn't open PCL file '{}'", pclPath));
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(tiffPath.c_str(), "w"));
    if (!tiff)
        throw std::runtime_error(fmt::format("couldn't open TIFF file '{}'", tiffPath));

    const LibraryOnCallersThread sequential;
    FaxTiffWriter writer(tiff.get(), tiffPath);
    // The page canvas of the thread's conversions: white again after every page, so that the next
    // job starts on it without filling eleven megabytes.
    static thread_local pcl::PclCanvas canvas;
    pcl::PclInterpreter interpreter(writer, canvas);
    pcl::PclByteSource source(pcl.get());
    interpreter.run(source);
    // A read error would otherwise pass for the end of the job and lose its remaining pages.
    if (std::ferror(pcl.get()))
        throw std::runtime_error(fmt::format("couldn't read PCL file '{}'", pclPath));
    tiff.reset();
    KLOG_INFO("finished processing '{}'", pclPath);
}

}  // namespace kvl
