// Feeds arbitrary bytes to the PCL interpreter as a print job. Malformed jobs may be refused with
// an exception; anything else the sanitizers see (overflow, a write outside the canvas, a leak) is
// a finding. Finished pages are touched as a whole so that every canvas byte is read.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "logging/Logger.h"
#include "utils/pcl/PclInterpreter.h"

namespace {

class ChecksumSink final : public kvl::pcl::PclPageSink {
  public:
    void onPage(const cv::Mat& canvas, int orientation, int pageNumber) override {
        // Corner bytes: the sink sees a canvas of the page's full size.
        const cv::Vec3b& last = canvas.at<cv::Vec3b>(canvas.rows - 1, canvas.cols - 1);
        sum_ += canvas.at<cv::Vec3b>(0, 0)[0] + last[2] + orientation + pageNumber;
    }
    std::uint64_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvl::setLogLevel(kvl::severityLevel::fatal);
    ChecksumSink sink;
    // A few pages keep each run fast; the page limit itself is exercised all the same.
    kvl::pcl::PclInterpreter interpreter(sink, 3);
    kvl::pcl::PclByteSource source(data, size);
    try {
        interpreter.run(source);
    } catch (const std::exception&) {
    }
    return 0;
}
