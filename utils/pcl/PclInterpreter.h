#pragma once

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
    cv::Mat canvas_;
    std::vector<std::size_t> drawnBytes_;  // of each canvas row, from its start
};

}  // namespace kvl::pcl
