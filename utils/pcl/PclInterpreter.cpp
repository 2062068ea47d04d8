#include "utils/pcl/PclInterpreter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "ext/Exception.h"
#include "logging/Log.h"

namespace kvl::pcl {

namespace {

constexpr int kFormFeed = 0x0C;
constexpr int kRequiredDpi = 200;
// Landscape rectangles are placed relative to this X offset of the driver's landscape origin.
constexpr std::int64_t kLandscapeXOffset = 205;

bool isDigit(int b) {
    return b >= '0' && b <= '9';
}
bool isCapital(int b) {
    return b >= 'A' && b <= 'Z';
}
int toUpperAscii(int b) {
    return (b >= 'a' && b <= 'z') ? b - 'a' + 'A' : b;
}

// Appends one decimal digit, saturating instead of overflowing.
std::int64_t addDigit(std::int64_t value, int digit) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (value > (kMax - digit) / 10)
        return kMax;
    return value * 10 + digit;
}

// The decimal number at the start of text (0 when it starts with no digit).
std::int64_t leadingNumber(const std::string& text) {
    std::int64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c))
            break;
        value = addDigit(value, c - '0');
    }
    return value;
}

struct Number {
    std::int64_t value = 0;
    int next = -1;  // the byte after the digits, -1 at the end of the stream
};

// Reads up to maxDigits decimal digits and the byte that follows them.
Number readNumber(PclByteSource& in, int maxDigits) {
    Number n;
    int digits = 0;
    int b = in.next();
    while (isDigit(b) && digits < maxDigits) {
        n.value = addDigit(n.value, b - '0');
        ++digits;
        b = in.next();
    }
    n.next = b;
    return n;
}

// Command texts go to the log; control bytes of a hostile stream must not.
std::string printable(std::string text) {
    for (char& c : text) {
        if (c < 0x20 || c > 0x7e)
            c = '?';
    }
    return text;
}

}  // namespace

void PclCanvas::setUp(int width, int height) {
    whiten();
    const std::size_t bytes =
        std::size_t{3} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Memory that is already there is white throughout.
    if (storage_.size() < bytes)
        storage_.assign(bytes, 255);
    image_ = cv::Mat(height, width, CV_8UC3, storage_.data());
    drawnBytes_.assign(static_cast<std::size_t>(height), 0);
}

void PclCanvas::whiten() {
    for (int y = 0; y < image_.rows; ++y) {
        std::size_t& extent = drawnBytes_[static_cast<std::size_t>(y)];
        std::memset(image_.ptr<std::uint8_t>(y), 255, extent);
        extent = 0;
    }
}

PclInterpreter::PclInterpreter(PclPageSink& sink, int maxPages)
    : PclInterpreter(sink, ownCanvas_, maxPages) {}

PclInterpreter::PclInterpreter(PclPageSink& sink, PclCanvas& canvas, int maxPages)
    : sink_(sink), maxPages_(maxPages), canvas_(canvas) {}

void PclInterpreter::run(PclByteSource& in) {
    while (pagesWritten_ < maxPages_) {
        const int b = in.next();
        if (b < 0)
            return;
        bool more = true;
        if (b == kFormFeed)
            endPage();
        else if (b == '&')
            more = ampersandSequence(in);
        else if (b == '*')
            more = starSequence(in);
        if (!more)
            return;
    }
    if (!in.atEnd())
        KLOG_WARN("page limit of {} reached, the rest of the job is ignored", maxPages_);
}

bool PclInterpreter::ampersandSequence(PclByteSource& in) {
    int b = in.next();
    if (b < 0)
        return false;
    if (b != 'l')
        return true;
    // At most two digits and the command letter; three digits carry no command.
    std::int64_t value = 0;
    int letter = -1;
    for (int i = 0; i < 3; ++i) {
        b = in.next();
        if (b < 0)
            return false;
        if (!isDigit(b)) {
            letter = toUpperAscii(b);
            break;
        }
        value = addDigit(value, b - '0');
    }
    if (letter == 'A' && pageFormat_ == 0) {
        if (value != kPageFormatLetter && value != kPageFormatA4)
            throw ext::Exception("expected A4 or Letter page format, got {}", value);
        pageFormat_ = static_cast<int>(value);
    } else if (letter == 'O' && orientation_ == -1) {
        if (value != 0 && value != 1)
            throw ext::Exception("expected Portrait or Landscape_CC90 page orientation, got {}",
                                 value);
        orientation_ = static_cast<int>(value);
    }
    return true;
}

bool PclInterpreter::starSequence(PclByteSource& in) {
    const int group = in.next();
    if (group < 0)
        return false;
    if (group == 't' && resolution_ == 0) {
        std::string kept;
        for (int i = 0; i < 6; ++i) {
            const int b = in.next();
            if (b < 0)
                return false;
            if (b == 'R')
                break;
            kept.push_back(static_cast<char>(b));
        }
        resolution_ = leadingNumber(kept);
        setUpPending_ = true;
    }
    if (resolution_ != kRequiredDpi)
        throw ext::Exception("expected 200 DPI, got {}", resolution_);
    switch (group) {
        case 'p':
            return positionCommand(in);
        case 'c':
            return setUpPending_ ? pageSetUp(in) : rectangleCommand(in);
        case 'b':
            return rasterCommand(in);
        default:
            return true;
    }
}

bool PclInterpreter::positionCommand(PclByteSource& in) {
    std::string kept;
    while (kept.size() < 10) {
        const int b = in.next();
        if (b < 0)
            return false;
        kept.push_back(static_cast<char>(b));
        if (b == 'X' || b == 'Y')
            break;
    }
    if (kept.back() == 'X') {
        xPosition_ = leadingNumber(kept);
    } else if (kept.back() == 'Y') {
        // The driver's landscape preamble "CC90x0Y" is not a row position.
        if (kept != "CC90x0Y" && kept.size() < 9) {
            currentRow_ = leadingNumber(kept) / 3;
            rowPositioned_ = true;
        }
    }
    return true;
}

bool PclInterpreter::pageSetUp(PclByteSource& in) {
    std::string kept = "c";
    for (int i = 0; i < 10; ++i) {
        const int b = in.next();
        if (b < 0)
            return false;
        kept.push_back(static_cast<char>(b));
        if (isCapital(b))
            break;
    }
    KLOG_INFO("page {} size string: {}", pagesWritten_ + 1, printable(kept));
    if (orientation_ == -1)
        orientation_ = 0;
    int width = 0;
    int height = 0;
    if (pageFormat_ == kPageFormatLetter)
        height = 2156;
    else if (pageFormat_ == kPageFormatA4)
        height = 2292;
    else
        throw ext::Exception("unsupported page format {}", pageFormat_);
    width = 1728;
    if (orientation_ == 1)
        std::swap(width, height);
    canvas_.setUp(width, height);
    pageSetUp_ = true;
    pageWidth_ = width;
    pageHeight_ = height;
    setUpPending_ = false;
    KLOG_INFO("page {} buffer size is set to {}x{} RGB", pagesWritten_ + 1, width, height);
    return true;
}

bool PclInterpreter::rasterCommand(PclByteSource& in) {
    if (rowPositioned_)
        rowPositioned_ = false;
    else if (currentRow_ < std::numeric_limits<std::int64_t>::max())
        ++currentRow_;
    const Number n = readNumber(in, 16);
    if (n.next < 0)
        return false;
    if (n.next != 'W')
        return true;
    const std::int64_t count = n.value;
    const std::int64_t rowBytes = std::int64_t{3} * pageWidth_;
    if (currentRow_ < pageHeight_ && count < rowBytes) {
        // Raster bytes darken the row from column 0: white (255) leaves the canvas as it is.
        std::uint8_t* row = canvas_.image().ptr<std::uint8_t>(static_cast<int>(currentRow_));
        const std::size_t want = static_cast<std::size_t>(count);
        canvas_.drawn(static_cast<int>(currentRow_), want);
        const std::size_t got = in.consume(want, [&row](const std::uint8_t* bytes, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                row[i] &= bytes[i];
            row += n;
        });
        return got == want;  // short: truncated raster data, the stream ends here
    }
    return in.skip(static_cast<std::uint64_t>(count)) == static_cast<std::uint64_t>(count);
}

bool PclInterpreter::rectangleCommand(PclByteSource& in) {
    const Number n = readNumber(in, 16);
    if (n.next < 0)
        return false;
    switch (n.next) {
        case 'A':
            rectWidth_ = n.value / 3;
            break;
        case 'B':
            rectHeight_ = n.value / 3;
            break;
        case 'G':
            shadePercent_ = n.value;
            break;
        case 'P':
            fillRectangle(n.value);
            break;
        default:
            break;
    }
    return true;
}

void PclInterpreter::fillRectangle(std::int64_t pattern) {
    std::int64_t shade = 128;
    if (pattern == 0)
        shade = 0;
    else if (pattern == 1)
        shade = 255;
    else if (pattern == 2)  // percent * 255 cannot overflow: the percent has at most 16 digits
        shade = std::min<std::int64_t>(255, shadePercent_ * 255 / 100);
    const bool landscape = pageWidth_ > pageHeight_;
    const std::int64_t left = landscape ? (xPosition_ - kLandscapeXOffset) / 3 : xPosition_ / 3;
    const bool fits = xPosition_ / 3 + rectWidth_ < pageWidth_ &&
                      currentRow_ + rectHeight_ < pageHeight_ && left >= 0;
    if (!fits) {
        KLOG_TRACE("skipping rectangle on row {}, with shade {}", currentRow_, shade);
        return;
    }
    if (rectHeight_ < 1 || rectWidth_ < 1)
        return;
    const cv::Rect box(static_cast<int>(left), static_cast<int>(currentRow_),
                       static_cast<int>(rectWidth_), static_cast<int>(rectHeight_));
    canvas_.image()(box).setTo(cv::Scalar::all(static_cast<double>(shade)));
    const std::size_t right = 3 * static_cast<std::size_t>(box.x + box.width);
    for (int y = box.y; y < box.y + box.height; ++y)
        canvas_.drawn(y, right);
}

void PclInterpreter::endPage() {
    const int pageNumber = pagesWritten_ + 1;
    if (!pageSetUp_)
        throw ext::Exception("page {} ended before the page set-up", pageNumber);
    KLOG_TRACE("page {} is done, processing image...", pageNumber);
    currentRow_ = 0;
    sink_.onDrawnPage(canvas_.image(), canvas_.drawnBytes(), orientation_, pageNumber);
    pagesWritten_ = pageNumber;
    // White again: only the start of each row that anything was drawn on needs it.
    canvas_.whiten();
}

}  // namespace kvl::pcl
