#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "utils/pcl/PclByteSource.h"

namespace kvl::pcl {

// PCL page-size codes understood by the fax printer.
constexpr int kPageFormatLetter = 2;
constexpr int kPageFormatA4 = 26;
// A job never yields more pages than this; the rest of the stream is ignored.
constexpr int kMaxPages = 200;

// Receives every page the interpreter finishes (ended by a form feed).
class PclPageSink {
  public:
    virtual ~PclPageSink() = default;
    // canvas: 8-bit, three bytes per pixel (blue, green, red), page width x page height as set up;
    // orientation: 0 portrait, 1 landscape; pageNumber counts from 1.
    virtual void onPage(const cv::Mat& canvas, int orientation, int pageNumber) = 0;
    // The same page with the number of bytes drawn on each canvas row, from the row's start: the
    // rest of every row is white. This is what the interpreter calls; by default it hands the
    // page to onPage.
    virtual void onDrawnPage(const cv::Mat& canvas, const std::vector<std::size_t>& drawnBytes,
                             int orientation, int pageNumber) {
        (void)drawnBytes;
        onPage(canvas, orientation, pageNumber);
    }
};

// The page canvas, white but for what was drawn on it, with the extent of the drawing on each
// row. Its memory is kept from page to page and, when the same canvas serves one job after the
// other, from job to job: making it white again only touches the bytes that were drawn.
class PclCanvas {
  public:
    // A white canvas of width x height pixels of three bytes each.
    void setUp(int width, int height);
    // White again, drawing extents back to 0.
    void whiten();

    cv::Mat& image() { return image_; }
    const cv::Mat& image() const { return image_; }
    bool empty() const { return image_.empty(); }
    // Notes that the first `bytes` bytes of row y may have been drawn on.
    void drawn(int y, std::size_t bytes) {
        std::size_t& extent = drawnBytes_[static_cast<std::size_t>(y)];
        extent = std::max(extent, bytes);
    }
    const std::vector<std::size_t>& drawnBytes() const { return drawnBytes_; }

  private:
    // Every byte is 255 but the first drawnBytes_[y] of each row y of image_.
    std::vector<std::uint8_t> storage_;
    cv::Mat image_;
    std::vector<std::size_t> drawnBytes_;
};

// The interpreter of the fax printer driver's small PCL subset: page size, orientation,
// resolution, cursor position, 24-bit raster rows, rectangle fills and the form feed. Everything
// else is skipped. The stream is untrusted: every number saturates instead of overflowing, every
// write into the canvas is bounds-checked, and the end of the stream in the middle of a command
// simply ends the scan (a page not ended by a form feed is not delivered). Command checks that
// fail throw ext::Exception with the offending number.
class PclInterpreter {
  public:
    explicit PclInterpreter(PclPageSink& sink, int maxPages = kMaxPages);
    // Draws on the given canvas (which must outlive the interpreter) instead of one of its own.
    PclInterpreter(PclPageSink& sink, PclCanvas& canvas, int maxPages = kMaxPages);

    // Scans the whole stream (or up to maxPages pages). One call per interpreter object.
    void run(PclByteSource& in);

    int pagesWritten() const { return pagesWritten_; }
    int pageWidth() const { return pageWidth_; }
    int pageHeight() const { return pageHeight_; }

  private:
    // Each returns false when the stream ended inside the sequence.
    bool ampersandSequence(PclByteSource& in);
    bool starSequence(PclByteSource& in);
    bool positionCommand(PclByteSource& in);
    bool pageSetUp(PclByteSource& in);
    bool rasterCommand(PclByteSource& in);
    bool rectangleCommand(PclByteSource& in);
    void fillRectangle(std::int64_t pattern);
    void endPage();

    PclPageSink& sink_;
    const int maxPages_;

    int pageFormat_ = 0;
    int orientation_ = -1;
    std::int64_t resolution_ = 0;
    bool setUpPending_ = false;
    int pageWidth_ = 0;
    int pageHeight_ = 0;
    std::int64_t xPosition_ = 0;
    std::int64_t currentRow_ = 0;
    bool rowPositioned_ = false;
    std::int64_t rectWidth_ = 0;
    std::int64_t rectHeight_ = 0;
    std::int64_t shadePercent_ = 0;
    int pagesWritten_ = 0;
    bool pageSetUp_ = false;
    PclCanvas ownCanvas_;
    PclCanvas& canvas_;
};

}  // namespace kvl::pcl
