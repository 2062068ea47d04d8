#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/pcl/TextRegion.h"

namespace kvl {

// Turns one print job of the fax printer (a PCL stream in the driver's raster subset) into a
// multi-page CCITT Group 3 fax TIFF: 1728 dots wide, 204 x 196 dpi, one directory per page.
// The converter holds no state between calls; one conversion runs wholly on the caller's thread.
class PclConverter {
  public:
    // Reads the PCL file (UTF-8 path) and creates or truncates the TIFF file. Every failure is an
    // exception (std::runtime_error for files that cannot be opened, ext::Exception for a job the
    // printer driver cannot have written). After a failure the TIFF holds the pages written so far.
    void convert(const std::string& pclPath, const std::string& tiffPath);
};

namespace pcl {

// The gray image of a canvas of blue, green and red bytes, as the library's BGR-to-gray
// conversion gives it.
cv::Mat grayImage(const cv::Mat& canvas);

// Error diffusion over a 5 x 3 kernel (weights /42) of an 8-bit gray image; returns an image of
// the same size holding only 0 and 255. Pixels lighter than 235 in the input end up white.
cv::Mat errorDiffusionDither(const cv::Mat& gray, int width, int height);

// The adaptive threshold of an 8-bit gray image: 255 where pixel - mean > -4, with the mean of
// the pixel's 5 x 5 block rounded to the nearest integer and the border replicated; else 0.
cv::Mat adaptiveMeanThreshold(const cv::Mat& gray);

// Wide, horizontally dense areas (lines of text) of an 8-bit gray image.
TextRegion findTextRegions(const cv::Mat& gray, int width, int height);

// The disjoint rectangles of a region as x, y, width, height.
std::vector<cv::Rect> regionRectangles(const TextRegion& region);

// The 1-bit-ready page of a finished canvas: gray conversion, rotation of a landscape page
// (orientation 1) to upright, dither, adaptive threshold merged in inside text regions. The
// result is 8-bit, 0 for black and 255 for white, 1728 columns wide.
cv::Mat prepareFaxPage(const cv::Mat& canvas, int orientation);

// Packs a prepared page to one bit per pixel, most significant bit first, 1 for black; each row
// takes width / 8 bytes rounded up.
std::vector<std::uint8_t> packFaxRows(const cv::Mat& page);

}  // namespace pcl
}  // namespace kvl
