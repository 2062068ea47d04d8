#include "utils/pcl/TextSearch.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <memory>

#include <opencv2/imgproc/imgproc_c.h>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

namespace kvl::pcl {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "eight pixels load first pixel lowest");

struct StorageRelease {
    void operator()(CvMemStorage* storage) const { cvReleaseMemStorage(&storage); }
};

// The eight bytes (0 or 255) of eight pixels from their bits, the first pixel in the low bit.
struct BitBytes {
    std::uint64_t bytes[256];
    BitBytes() {
        for (int bits = 0; bits < 256; ++bits) {
            bytes[bits] = 0;
            for (int k = 0; k < 8; ++k)
                if (bits & (1 << k))
                    bytes[bits] |= std::uint64_t{0xff} << (8 * k);
        }
    }
};

// Sets in `out` every bit that lies at most `k` (1 to 63) bits from a set bit of `in`, along a row
// of `words` words; bits beyond the row count as clear.
void spreadRow(const std::uint64_t* __restrict in, std::uint64_t* __restrict out, int words,
               int k) {
    for (int i = 0; i < words; ++i) {
        const std::uint64_t before = i > 0 ? in[i - 1] >> (64 - k) : 0;
        const std::uint64_t after = i + 1 < words ? in[i + 1] << (64 - k) : 0;
        out[i] = in[i] | (in[i] << k) | before | (in[i] >> k) | after;
    }
}

// Every bit within 8 of a set bit, in place: spreads of 1, 2, 4 and 1 reach 8 each way.
void spreadEight(std::uint64_t* row, std::uint64_t* scratch, int words) {
    spreadRow(row, scratch, words, 1);
    spreadRow(scratch, row, words, 2);
    spreadRow(row, scratch, words, 4);
    spreadRow(scratch, row, words, 1);
}

// The gradient of the columns right of each pixel less that of the columns left of it, the
// middle row counting twice, saturated to 0..255. Reflected about the edge pixels, the left and
// right neighbours of an edge column are the same column, so both edge columns are 0.
void gradientRow(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                 const std::uint8_t* __restrict c, std::uint16_t* __restrict sums,
                 std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x)
        sums[x] = static_cast<std::uint16_t>(a[x] + 2 * b[x] + c[x]);
    out[0] = 0;
    for (int x = 1; x < width - 1; ++x) {
        // At most 1020 either way: sixteen bits hold it.
        const auto d = static_cast<std::int16_t>(sums[x + 1] - sums[x - 1]);
        out[x] = static_cast<std::uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
    }
    out[width - 1] = 0;
}

// True when every pixel of the row has the value of its first.
bool uniformRow(const std::uint8_t* row, int width) {
    const std::uint64_t pattern = row[0] * 0x0101010101010101ull;
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, row + x, sizeof eight);
        if (eight != pattern)
            return false;
    }
    for (; x < width; ++x)
        if (row[x] != row[0])
            return false;
    return true;
}

// The largest figure of a run of contour points and the first point that has it.
struct Farthest {
    std::int32_t figure = 0;
    int point = -1;  // none when the largest figure is 0
};

// The largest figure(k) of points from..to-1, and the first point with it. Each block of points
// gets its largest figure in a loop the compiler vectorises; the point itself is then looked for
// in the first block that has the largest.
template <typename Figure>
Farthest farthestPoint(int from, int to, const Figure& figure) {
    constexpr int kBlock = 64;
    std::int32_t best = 0;
    int block = from;
    for (int b = from; b < to; b += kBlock) {
        const int end = std::min(to, b + kBlock);
        std::int32_t largest = 0;
        for (int k = b; k < end; ++k) {
            const std::int32_t f = figure(k);
            largest = f > largest ? f : largest;
        }
        if (largest > best) {
            best = largest;
            block = b;
        }
    }
    Farthest result;
    if (best > 0) {
        int k = block;
        while (figure(k) != best)
            ++k;
        result = {best, k};
    }
    return result;
}

// The approximation's epsilon (3 pixels), squared.
constexpr std::int64_t kEpsilonSquared = 9;

// Sixteen bits by sixteen, the products the compiler multiplies eight at a time.
inline std::int16_t difference(std::int32_t a, std::int32_t b) {
    return static_cast<std::int16_t>(a - b);
}

// Two points of the contour far apart, and whether all its points lie near the first.
struct FarApart {
    int first = 0;
    int second = 0;
    bool near = false;
};

// 1. The farthest point from the first one, the farthest from that one and the farthest from that
// one again (the first of equally far ones, each time), of the contour's n coordinates (twice
// round).
FarApart pointsFarApart(const std::int16_t* xs, const std::int16_t* ys, int n) {
    int first = 0;
    int offset = 0;
    bool near = false;
    for (int round = 0; round < 3; ++round) {
        first = (first + offset) % n;
        const std::int16_t x0 = xs[first];
        const std::int16_t y0 = ys[first];
        const Farthest farthest = farthestPoint(first + 1, first + n, [=](int k) {
            const std::int16_t dx = difference(xs[k], x0);
            const std::int16_t dy = difference(ys[k], y0);
            return std::int32_t{dx} * dx + std::int32_t{dy} * dy;
        });
        if (farthest.figure > 0)
            offset = farthest.point - first;
        near = farthest.figure <= kEpsilonSquared;
    }
    return {first, (first + offset) % n, near};
}

// 3. Kept points that lie almost on the straight line between their neighbours go, on lines
// neither horizontal nor vertical, as long as more than two are left; the points move up in place,
// round the closed polygon from its last point, as in the library. Gives how many are left.
int dropStraightPoints(std::vector<cv::Point>& points) {
    const int count = static_cast<int>(points.size());
    int kept = count;
    const auto next = [count](int& i) {
        const int at = i;
        if (++i >= count)
            i = 0;
        return at;
    };
    int pos = count - 1;
    cv::Point start = points[next(pos)];
    int write = pos;
    cv::Point middle = points[next(pos)];
    for (int i = 0; i < count && kept > 2; ++i) {
        const cv::Point end = points[next(pos)];
        const std::int64_t dx = end.x - start.x;
        const std::int64_t dy = end.y - start.y;
        const std::int64_t cross =
            std::int64_t{middle.x - start.x} * dy - std::int64_t{middle.y - start.y} * dx;
        const std::int64_t inner = std::int64_t{middle.x - start.x} * (end.x - middle.x) +
                                   std::int64_t{middle.y - start.y} * (end.y - middle.y);
        // cross^2 <= epsilon^2 / 2 * (dx^2 + dy^2)
        if (2 * cross * cross <= kEpsilonSquared * (dx * dx + dy * dy) && dx != 0 && dy != 0 &&
            inner >= 0) {
            --kept;
            points[next(write)] = start = end;
            middle = points[next(pos)];
            ++i;
            continue;
        }
        points[next(write)] = start = middle;
        middle = end;
    }
    return kept;
}

// The bounding box of the first `count` points (at least one).
cv::Rect boundingBox(const std::vector<cv::Point>& points, int count) {
    int left = points[0].x, right = points[0].x, top = points[0].y, bottom = points[0].y;
    for (int i = 1; i < count; ++i) {
        left = std::min(left, points[i].x);
        right = std::max(right, points[i].x);
        top = std::min(top, points[i].y);
        bottom = std::max(bottom, points[i].y);
    }
    return cv::Rect(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace

int TextSearch::otsuThreshold(const std::uint32_t (&histogram)[256], std::uint64_t total) {
    // The library's own arithmetic, step for step, so that the same threshold comes out.
    const double scale = 1. / static_cast<double>(total);
    double mu = 0;
    for (int i = 0; i < 256; ++i)
        mu += i * static_cast<double>(histogram[i]);
    mu *= scale;
    double mu1 = 0, q1 = 0;
    double maxSigma = 0;
    int maxValue = 0;
    for (int i = 0; i < 256; ++i) {
        const double p = histogram[i] * scale;
        mu1 *= q1;
        q1 += p;
        const double q2 = 1. - q1;
        if (std::min(q1, q2) < FLT_EPSILON || std::max(q1, q2) > 1. - FLT_EPSILON)
            continue;
        mu1 = (mu1 + i * p) / q1;
        const double mu2 = (mu - q1 * mu1) / q2;
        const double sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
        if (sigma > maxSigma) {
            maxSigma = sigma;
            maxValue = i;
        }
    }
    return maxValue;
}

cv::Rect TextSearch::approximatedBox(const std::vector<cv::Point>& contour) {
    const int n = static_cast<int>(contour.size());
    // Below 2^14 every coordinate difference fits 16 bits and every figure here 32 bits, and every
    // figure of the library's floating-point arithmetic is exact, so both take the same decisions.
    constexpr int kLimit = 1 << 14;
    const bool small = std::all_of(contour.begin(), contour.end(), [](const cv::Point& p) {
        return p.x > -kLimit && p.x < kLimit && p.y > -kLimit && p.y < kLimit;
    });
    if (n == 0 || !small) {
        cv::approxPolyDP(contour, polygon_, 3, true);
        return cv::boundingRect(polygon_);
    }
    // The coordinates twice round the contour: every stretch of it, wherever it starts, is one
    // run of indices.
    xs_.resize(2 * static_cast<std::size_t>(n));
    ys_.resize(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        xs_[i] = xs_[i + n] = static_cast<std::int16_t>(contour[i].x);
        ys_[i] = ys_[i + n] = static_cast<std::int16_t>(contour[i].y);
    }
    polygon_.clear();
    const FarApart ends = pointsFarApart(xs_.data(), ys_.data(), n);
    if (ends.near)
        polygon_.push_back(contour[ends.first]);
    else
        keepSplitPoints(contour, ends.first, ends.second);
    return boundingBox(polygon_, dropStraightPoints(polygon_));
}

// 2. Each stretch from a kept point to the next, the one after the first point first, is split at
// its point farthest from the line through its ends, until every point of a stretch lies within
// epsilon of that line; the start of each such stretch is kept.
void TextSearch::keepSplitPoints(const std::vector<cv::Point>& contour, int first, int second) {
    const int n = static_cast<int>(contour.size());
    const std::int16_t* const xs = xs_.data();
    const std::int16_t* const ys = ys_.data();
    slices_.clear();
    slices_.emplace_back(second, first);
    slices_.emplace_back(first, second);
    while (!slices_.empty()) {
        const auto [start, end] = slices_.back();
        slices_.pop_back();
        const int last = end > start ? end : end + n;
        bool within = true;
        int split = start;
        if (start + 1 < last) {
            const std::int16_t dx = difference(xs[last], xs[start]);
            const std::int16_t dy = difference(ys[last], ys[start]);
            const std::int16_t x0 = xs[start];
            const std::int16_t y0 = ys[start];
            // The distance from the line through the ends, times the line's length.
            const Farthest farthest = farthestPoint(start + 1, last, [=](int k) {
                const std::int32_t c = std::int32_t{difference(ys[k], y0)} * dx -
                                       std::int32_t{difference(xs[k], x0)} * dy;
                return c < 0 ? -c : c;
            });
            if (farthest.figure > 0)
                split = farthest.point;
            within = std::int64_t{farthest.figure} * farthest.figure <=
                     kEpsilonSquared * (std::int64_t{dx} * dx + std::int64_t{dy} * dy);
        }
        if (within) {
            polygon_.push_back(contour[start]);
        } else {
            slices_.emplace_back(split % n, end);
            slices_.emplace_back(start, split % n);
        }
    }
}

void TextSearch::gradientAndHistogram(const cv::Mat& gray, std::uint32_t (&histogram)[256]) {
    const int width = width_;
    const int height = height_;
    gradient_.create(height, width, CV_8UC1);
    columns_.resize(static_cast<std::size_t>(width));
    // Four histograms taken in turn, so that runs of equal values do not wait on one counter.
    std::uint32_t counts[4][256] = {};
    std::uint64_t zeroBlocks = 0;
    std::uint64_t zeroPixels = 0;
    // Rows of one value throughout (the blank rows of a page): three of them in a row give no
    // gradient.
    uniform_.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        uniform_[y] = uniformRow(gray.ptr<std::uint8_t>(y), width);
    flat_.resize(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        const int above = height == 1 ? 0 : y == 0 ? 1 : y - 1;
        const int below = height == 1 ? 0 : y == height - 1 ? height - 2 : y + 1;
        std::uint8_t* out = gradient_.ptr<std::uint8_t>(y);
        flat_[y] = uniform_[above] && uniform_[y] && uniform_[below];
        if (flat_[y]) {
            // Not even written: the binarisation knows the row to be clear.
            zeroPixels += static_cast<std::uint64_t>(width);
            continue;
        }
        gradientRow(gray.ptr<std::uint8_t>(above), gray.ptr<std::uint8_t>(y),
                    gray.ptr<std::uint8_t>(below), columns_.data(), out, width);
        // Most of a page has no gradient: blocks of eight zeros are only counted.
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            std::uint64_t eight;
            std::memcpy(&eight, out + x, sizeof eight);
            if (eight == 0) {
                ++zeroBlocks;
                continue;
            }
            for (int k = 0; k < 8; ++k)
                ++counts[k & 3][out[x + k]];
        }
        for (; x < width; ++x)
            ++counts[0][out[x]];
    }
    for (int v = 0; v < 256; ++v)
        histogram[v] = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
    histogram[0] += static_cast<std::uint32_t>(8 * zeroBlocks + zeroPixels);
}

// One bit per pixel: set where the gradient is above the threshold.
void TextSearch::binarise(int threshold) {
    bits_.assign(static_cast<std::size_t>(height_) * words_, 0);
    const auto t = static_cast<std::uint8_t>(threshold);
    const int width = width_;
    const int height = height_;
    for (int y = 0; y < height; ++y) {
        if (flat_[y])
            continue;
        const std::uint8_t* in = gradient_.ptr<std::uint8_t>(y);
        auto* row = reinterpret_cast<std::uint8_t*>(bits_.data() + std::size_t(y) * words_);
        int x = 0;
#if CV_SIMD128
        // Sixteen pixels at a time: the top bits of the comparison's bytes, the first pixel's
        // lowest, are the sixteen bits of the pixels.
        const cv::v_uint8x16 limit = cv::v_setall_u8(t);
        for (; x + 16 <= width; x += 16) {
            const auto mask =
                static_cast<std::uint16_t>(cv::v_signmask(cv::v_load(in + x) > limit));
            std::memcpy(row + x / 8, &mask, sizeof mask);
        }
#endif
        for (; x < width; ++x)
            if (in[x] > t)
                row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | 1u << (x % 8));
    }
}

// The closing, dilation then erosion, with the 17 x 3 rectangle centred on each pixel. Pixels
// outside the image count as clear for the dilation and as set for the erosion, so they never
// change a result; the erosion is the dilation of the complement, complemented.
void TextSearch::close() {
    const std::size_t words = static_cast<std::size_t>(words_);
    const int tail = width_ % 64;
    const std::uint64_t lastMask = tail == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << tail) - 1;
    row_.resize(words);
    work_.resize(bits_.size());
    for (int pass = 0; pass < 2; ++pass) {
        std::uint64_t* source = bits_.data();
        if (pass == 1) {
            for (std::size_t i = 0; i < bits_.size(); ++i)
                bits_[i] = ~bits_[i];
            for (int y = 0; y < height_; ++y)
                source[std::size_t(y) * words + words - 1] &= lastMask;
        }
        for (int y = 0; y < height_; ++y) {
            // A row all clear or all set (the many empty rows of a page, or their complement)
            // stays as it is.
            std::uint64_t* row = source + std::size_t(y) * words;
            const bool clear =
                std::all_of(row, row + words, [](std::uint64_t w) { return w == 0; });
            const bool set = row[words - 1] == lastMask &&
                             std::all_of(row, row + words - 1,
                                         [](std::uint64_t w) { return w == ~std::uint64_t{0}; });
            if (!clear && !set)
                spreadEight(row, row_.data(), words_);
        }
        for (int y = 0; y < height_; ++y) {
            const std::uint64_t* mid = source + std::size_t(y) * words;
            const std::uint64_t* up = y > 0 ? mid - words : nullptr;
            const std::uint64_t* down = y + 1 < height_ ? mid + words : nullptr;
            std::uint64_t* out = work_.data() + std::size_t(y) * words;
            for (std::size_t i = 0; i < words; ++i)
                out[i] = mid[i] | (up ? up[i] : 0) | (down ? down[i] : 0);
            out[words - 1] &= lastMask;
        }
        bits_.swap(work_);
    }
    for (int y = 0; y < height_; ++y) {
        std::uint64_t* row = bits_.data() + std::size_t(y) * words;
        for (std::size_t i = 0; i < words; ++i)
            row[i] = ~row[i];
        row[words - 1] &= lastMask;
    }
}

// The outer contours, band by band: rows without a set pixel separate the image into bands that
// no contour crosses, and tracing each band by itself, cut to the columns its pixels span and
// placed at its offset, gives the very contours of the whole image.
void TextSearch::traceBands(TextRegion& region) {
    const std::unique_ptr<CvMemStorage, StorageRelease> storage(cvCreateMemStorage(0));
    int y = 0;
    while (y < height_) {
        if (rowEmpty(y)) {
            ++y;
            continue;
        }
        const Band band = bandFrom(y);
        y = band.bottom;
        frameBand(band);
        traceFramedBand(storage.get(), band, region);
    }
}

const std::uint64_t* TextSearch::rowBits(int y) const {
    return bits_.data() + std::size_t(y) * static_cast<std::size_t>(words_);
}

bool TextSearch::rowEmpty(int y) const {
    const std::uint64_t* row = rowBits(y);
    return std::all_of(row, row + words_, [](std::uint64_t w) { return w == 0; });
}

TextSearch::Band TextSearch::bandFrom(int top) {
    const std::size_t words = static_cast<std::size_t>(words_);
    std::fill(row_.begin(), row_.end(), 0);
    int y = top;
    for (; y < height_ && !rowEmpty(y); ++y) {
        const std::uint64_t* row = rowBits(y);
        for (std::size_t i = 0; i < words; ++i)
            row_[i] |= row[i];
    }
    std::size_t first = 0;
    while (row_[first] == 0)
        ++first;
    std::size_t last = words - 1;
    while (row_[last] == 0)
        --last;
    const int left = static_cast<int>(first * 64) + __builtin_ctzll(row_[first]);
    const int right = static_cast<int>(last * 64) + 63 - __builtin_clzll(row_[last]);
    // Whole bytes of bits are expanded: the band starts at a multiple of eight columns.
    const int from = left & ~7;
    return {top, y, from, right + 1 - from};
}

// The band with a frame of one clear pixel, as the library's contour search frames its copy of
// the image: tracing the framed band in place spares that copy.
void TextSearch::frameBand(const Band& band) {
    static const BitBytes expand;
    const int columns = band.columns;
    band_.create(band.bottom - band.top + 2, columns + 2, CV_8UC1);
    std::memset(band_.ptr<std::uint8_t>(0), 0, static_cast<std::size_t>(columns) + 2);
    std::memset(band_.ptr<std::uint8_t>(band.bottom - band.top + 1), 0,
                static_cast<std::size_t>(columns) + 2);
    for (int r = band.top; r < band.bottom; ++r) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(rowBits(r)) + band.from / 8;
        std::uint8_t* const framed = band_.ptr<std::uint8_t>(r - band.top + 1);
        framed[0] = 0;
        framed[columns + 1] = 0;
        std::uint8_t* const out = framed + 1;
        int x = 0;
        for (; x + 8 <= columns; x += 8)
            std::memcpy(out + x, &expand.bytes[bytes[x / 8]], 8);
        for (; x < columns; ++x)
            out[x] = (bytes[x / 8] >> (x % 8)) & 1 ? 255 : 0;
    }
}

// The same search as the library's findContours, on the framed band (the frame's pixel (0, 0)
// lies at column from - 1 and row top - 1), with the contours in the same order; only those of
// more than 100 points are copied out, and the boxes of their approximations that are wider than
// tall join the region.
void TextSearch::traceFramedBand(CvMemStorage* storage, const Band& band, TextRegion& region) {
    cvClearMemStorage(storage);
    CvMat image = cvMat(band_);
    CvSeq* contours = nullptr;
    cvFindContours(&image, storage, &contours, sizeof(CvContour), CV_RETR_EXTERNAL,
                   CV_CHAIN_APPROX_NONE, cvPoint(band.from - 1, band.top - 1));
    if (!contours)
        return;
    CvSeq* const all = cvTreeToNodeSeq(contours, sizeof(CvSeq), storage);
    for (int i = 0; i < all->total; ++i) {
        const CvSeq* const contour = *reinterpret_cast<CvSeq**>(cvGetSeqElem(all, i));
        if (contour->total <= 100)
            continue;
        contour_.resize(static_cast<std::size_t>(contour->total));
        cvCvtSeqToArray(contour, contour_.data());
        const cv::Rect box = approximatedBox(contour_);
        if (box.height < box.width && box.width > 0 && box.height > 0)
            region.unite(box);
    }
}

TextRegion TextSearch::find(const cv::Mat& gray) {
    TextRegion region;
    width_ = gray.cols;
    height_ = gray.rows;
    if (gray.empty())
        return region;
    words_ = (width_ + 63) / 64;
    std::uint32_t histogram[256];
    gradientAndHistogram(gray, histogram);
    binarise(otsuThreshold(histogram, std::uint64_t(width_) * height_));
    close();
    traceBands(region);
    return region;
}

}  // namespace kvl::pcl
