#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/pcl/TextRegion.h"

struct CvMemStorage;

namespace kvl::pcl {

// The search for lines of text on a gray page: the horizontal gradient (Sobel, x order 1,
// aperture 3, saturated to 8 bits, borders reflected about the edge pixel), binarised at its Otsu
// threshold, closed with a 17 x 3 rectangle (pixels outside the image take no part), and the
// bounding boxes of the approximated outer contours that are wider than tall and have more than
// 100 points. Every step gives exactly what the library's function of the same name gives; they
// are done here in a few passes over the page on the caller's thread, with the binary image kept
// at one bit per pixel, and the contours are traced only in the bands of rows that hold any.
//
// The buffers are kept from page to page, so every page after the first reuses their memory.
class TextSearch {
  public:
    TextRegion find(const cv::Mat& gray);

    // The Otsu threshold of an 8-bit histogram of `total` pixels, as the library computes it.
    static int otsuThreshold(const std::uint32_t (&histogram)[256], std::uint64_t total);

    // The bounding box of the library's polygon approximation (approxPolyDP) of a closed contour
    // with epsilon 3: the same box as the library's functions give, found with whole numbers.
    cv::Rect approximatedBox(const std::vector<cv::Point>& contour);

  private:
    void gradientAndHistogram(const cv::Mat& gray, std::uint32_t (&histogram)[256]);
    void binarise(int threshold);
    void close();
    // A band of rows that hold set pixels, between rows that hold none, and the columns its
    // pixels span, from a multiple of eight.
    struct Band {
        int top;
        int bottom;  // the first row after the band
        int from;
        int columns;
    };
    void traceBands(TextRegion& region);
    const std::uint64_t* rowBits(int y) const;
    bool rowEmpty(int y) const;
    // The band that starts at the row, its rows' bits joined in row_.
    Band bandFrom(int top);
    void frameBand(const Band& band);
    void traceFramedBand(CvMemStorage* storage, const Band& band, TextRegion& region);
    // The contour's points kept by the splits of the approximation, from its points far apart
    // `first` and `second`, into polygon_.
    void keepSplitPoints(const std::vector<cv::Point>& contour, int first, int second);

    int width_ = 0;
    int height_ = 0;
    int words_ = 0;  // 64-bit words per bit row
    cv::Mat gradient_;
    std::vector<std::uint16_t> columns_;
    std::vector<std::uint8_t> uniform_;  // of each gray row: all of one value
    std::vector<std::uint8_t> flat_;     // of each gradient row: 0 throughout, left unwritten
    std::vector<std::uint64_t> bits_;    // height_ rows of words_ words, pixel x at bit x % 64
    std::vector<std::uint64_t> work_;
    std::vector<std::uint64_t> row_;
    cv::Mat band_;
    std::vector<cv::Point> contour_;
    std::vector<cv::Point> polygon_;
    std::vector<std::int16_t> xs_, ys_;  // the contour's coordinates, twice round
    std::vector<std::pair<int, int>> slices_;
};

}  // namespace kvl::pcl
