#include "utils/pcl/PclConverter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <tiffio.h>
#include <opencv2/imgproc.hpp>

#include "ext/Exception.h"
#include "logging/Log.h"
#include "utils/pcl/PclByteSource.h"
#include "utils/pcl/PclInterpreter.h"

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
constexpr int kTapCount = sizeof kTaps / sizeof kTaps[0];

// What each tap receives from a pixel of value v: the error is a function of v alone, so the
// truncated products are computed once for all 256 values (exactly as per pixel: single-precision
// error times the single-precision weight, truncated toward zero).
struct DitherTable {
    std::int8_t add[256][kTapCount];
    bool any[256];

    DitherTable() {
        for (int v = 0; v < 256; ++v) {
            const float error = static_cast<float>(v - (v < 128 ? 0 : 255));
            any[v] = false;
            for (int i = 0; i < kTapCount; ++i) {
                const float weight = static_cast<float>(kTaps[i].k) / 42.0f;
                add[v][i] = static_cast<std::int8_t>(static_cast<int>(error * weight));
                any[v] = any[v] || add[v][i] != 0;
            }
        }
    }
};

// Whitens the pixels of a dithered row whose input pixel is lighter than 235.
void whitenLight(const std::uint8_t* __restrict in, std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] = in[x] > 235 ? 255 : out[x];
}

// The adaptive threshold over the mean of each pixel's 5 x 5 block less 4 (the library's
// ADAPTIVE_THRESH_MEAN_C, THRESH_BINARY to 255) of one row: a pixel is white where
// pixel - mean > -4, that is where pixel + 3 >= mean.
void thresholdRow(const std::uint8_t* __restrict in, const std::uint8_t* __restrict mean,
                  std::uint8_t* __restrict out, int width) {
    for (int x = 0; x < width; ++x)
        out[x] = in[x] + 3 >= mean[x] ? 255 : 0;
}

void ditherInPlace(cv::Mat& out, const cv::Mat& gray, int width, int height) {
    static const DitherTable table;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* rows[3] = {out.ptr<std::uint8_t>(y), nullptr, nullptr};
        const bool spreads = y + 2 < height;
        if (spreads) {
            rows[1] = out.ptr<std::uint8_t>(y + 1);
            rows[2] = out.ptr<std::uint8_t>(y + 2);
        }
        for (int x = 0; x < width; ++x) {
            // Black and white pixels stay as they are and pass no error on: eight of them at a
            // time are skipped whole.
            if ((x & 7) == 0 && x + 8 <= width) {
                std::uint64_t eight;
                std::memcpy(&eight, rows[0] + x, sizeof eight);
                if (eight == 0 || eight == ~std::uint64_t{0}) {
                    x += 7;
                    continue;
                }
            }
            const int v = rows[0][x];
            rows[0][x] = static_cast<std::uint8_t>(v < 128 ? 0 : 255);
            // Only pixels two or more away from the left, right and bottom edges pass errors on.
            if (!spreads || x < 2 || x + 2 >= width || !table.any[v])
                continue;
            const std::int8_t* add = table.add[v];
            for (int i = 0; i < kTapCount; ++i) {
                std::uint8_t& target = rows[kTaps[i].dy][x + kTaps[i].dx];
                // Added modulo 256, without clamping.
                target = static_cast<std::uint8_t>(target + add[i]);
            }
        }
        // The row takes no more error from here on: the pixels that were light in the input
        // turn white now.
        whitenLight(gray.ptr<std::uint8_t>(y), rows[0], width);
    }
}

// The images a page goes through. A conversion keeps them from page to page, so that every page
// after the first reuses their memory.
struct PageImages {
    cv::Mat gray;
    cv::Mat upright;
    cv::Mat dithered;
    cv::Mat blurred;
    cv::Mat mean;
    cv::Mat thresholded;
    cv::Mat gradient;
    cv::Mat binary;
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Point> polygon;
};

TextRegion findText(const cv::Mat& gray, PageImages& images) {
    TextRegion region;
    cv::Sobel(gray, images.gradient, CV_8U, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
    cv::threshold(images.gradient, images.binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    static const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(17, 3));
    cv::morphologyEx(images.binary, images.binary, cv::MORPH_CLOSE, element, cv::Point(-1, -1), 1,
                     cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    images.contours.clear();
    cv::findContours(images.binary, images.contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    for (const auto& contour : images.contours) {
        if (contour.size() <= 100)
            continue;
        cv::approxPolyDP(contour, images.polygon, 3, true);
        const cv::Rect box = cv::boundingRect(images.polygon);
        if (box.height < box.width && box.width > 0 && box.height > 0)
            region.unite(box);
    }
    return region;
}

// The prepared page, in images.dithered.
void preparePage(const cv::Mat& canvas, int orientation, PageImages& images) {
    cv::cvtColor(canvas, images.gray, cv::COLOR_BGR2GRAY);
    const cv::Mat* gray = &images.gray;
    if (orientation == 1) {
        cv::rotate(images.gray, images.upright, cv::ROTATE_90_COUNTERCLOCKWISE);
        gray = &images.upright;
    }
    const int width = gray->cols;
    const int height = gray->rows;
    gray->copyTo(images.dithered);
    ditherInPlace(images.dithered, *gray, width, height);

    cv::medianBlur(*gray, images.blurred, 3);
    cv::boxFilter(images.blurred, images.mean, images.blurred.type(), cv::Size(5, 5),
                  cv::Point(-1, -1), true, cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    images.thresholded.create(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        thresholdRow(images.blurred.ptr<std::uint8_t>(y), images.mean.ptr<std::uint8_t>(y),
                     images.thresholded.ptr<std::uint8_t>(y), width);

    TextRegion text = findText(*gray, images);
    text.intersect(cv::Rect(0, 0, width, height));
    // Inside text, a pixel is black where either the dither or the threshold made it black; both
    // hold only 0 and 255, so that is their bitwise and.
    for (const cv::Rect& box : regionRectangles(text)) {
        cv::Mat target = images.dithered(box);
        cv::bitwise_and(target, images.thresholded(box), target);
    }
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "eight pixels load first pixel lowest");

void packRows(const cv::Mat& page, std::vector<std::uint8_t>& bits) {
    const int width = page.cols;
    const std::size_t rowBytes = (static_cast<std::size_t>(width) + 7) / 8;
    bits.assign(rowBytes * static_cast<std::size_t>(page.rows), 0);
    for (int y = 0; y < page.rows; ++y) {
        const std::uint8_t* in = page.ptr<std::uint8_t>(y);
        std::uint8_t* out = bits.data() + rowBytes * static_cast<std::size_t>(y);
        int x = 0;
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

cv::Mat errorDiffusionDither(const cv::Mat& gray, int width, int height) {
    checkGray(gray, width, height, "errorDiffusionDither");
    cv::Mat out = gray.clone();
    ditherInPlace(out, gray, width, height);
    return out;
}

TextRegion findTextRegions(const cv::Mat& gray, int width, int height) {
    checkGray(gray, width, height, "findTextRegions");
    PageImages images;
    return findText(gray, images);
}

std::vector<cv::Rect> regionRectangles(const TextRegion& region) {
    return region.rectangles();
}

cv::Mat prepareFaxPage(const cv::Mat& canvas, int orientation) {
    PageImages images;
    preparePage(canvas, orientation, images);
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

// Writes each finished page as one CCITT Group 3 directory.
class FaxTiffWriter final : public pcl::PclPageSink {
  public:
    FaxTiffWriter(TIFF* tiff, const std::string& path) : tiff_(tiff), path_(path) {}

    void onPage(const cv::Mat& canvas, int orientation, int pageNumber) override {
        pcl::preparePage(canvas, orientation, images_);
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

  private:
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
    std::unique_ptr<std::FILE, FileCloser> pcl(std::fopen(pclPath.c_str(), "rb"));
    if (!pcl)
        throw std::runtime_error(fmt::format("couldn't open PCL file '{}'", pclPath));
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(tiffPath.c_str(), "w"));
    if (!tiff)
        throw std::runtime_error(fmt::format("couldn't open TIFF file '{}'", tiffPath));

    FaxTiffWriter writer(tiff.get(), tiffPath);
    pcl::PclInterpreter interpreter(writer);
    pcl::PclByteSource source(pcl.get());
    interpreter.run(source);
    // A read error would otherwise pass for the end of the job and lose its remaining pages.
    if (std::ferror(pcl.get()))
        throw std::runtime_error(fmt::format("couldn't read PCL file '{}'", pclPath));
    tiff.reset();
    KLOG_INFO("finished processing '{}'", pclPath);
}

}  // namespace kvl
