#pragma once

// The pages of fax TIFFs for comparison: every page as an 8-bit image (0 black, 255 white) and how
// alike two bilevel pages are.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace kvlt {

// Every page of a bilevel TIFF as an 8-bit image, 0 black and 255 white.
inline std::vector<cv::Mat> readTiffPages(const std::string& path) {
    std::vector<cv::Mat> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return pages;
    do {
        uint32_t width = 0, height = 0;
        uint16_t photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        cv::Mat page(int(height), int(width), CV_8UC1, cv::Scalar(255));
        std::vector<std::uint8_t> line(TIFFScanlineSize(tiff));
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff, line.data(), y) < 0) {
                TIFFClose(tiff);
                ADD_FAILURE() << "cannot decode row " << y << " of " << path;
                return {};
            }
            std::uint8_t* out = page.ptr<std::uint8_t>(int(y));
            for (uint32_t x = 0; x < width; ++x) {
                const bool bit = line[x >> 3] & (0x80 >> (x & 7));
                const bool black = photometric == PHOTOMETRIC_MINISWHITE ? bit : !bit;
                out[x] = black ? 0 : 255;
            }
        }
        pages.push_back(page);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return pages;
}

// How alike two bilevel pages are: the share of equal pixels, and one minus the mean difference
// of black density over 16 x 16 blocks (halftones of pictures differ pixel by pixel, not in tone).
struct Similarity {
    double pixels = 0;
    double blocks = 0;
};

inline Similarity compare(const cv::Mat& a, const cv::Mat& b) {
    Similarity s;
    if (a.size() != b.size())
        return s;
    s.pixels = 1.0 - double(cv::countNonZero(a != b)) / double(a.total());
    cv::Mat da, db;
    cv::resize(a, da, cv::Size(a.cols / 16, a.rows / 16), 0, 0, cv::INTER_AREA);
    cv::resize(b, db, cv::Size(b.cols / 16, b.rows / 16), 0, 0, cv::INTER_AREA);
    cv::Mat diff;
    cv::absdiff(da, db, diff);
    s.blocks = 1.0 - cv::mean(diff)[0] / 255.0;
    return s;
}

}  // namespace kvlt
