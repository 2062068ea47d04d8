// The PCL interpreter on in-memory jobs: the command subset, page geometry, raster and rectangle
// placement, and hostile input that must end in a clean result or a clear error.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ext/Exception.h"
#include "logging/Logger.h"
#include "utils/pcl/PclInterpreter.h"
#include "utils/pcl/PclJobWriter.h"

using kvl::pcl::PclByteSource;
using kvl::pcl::PclInterpreter;
using kvl::pcl::PclJobWriter;
using kvl::pcl::PclPageSink;

namespace {

struct Page {
    cv::Mat canvas;
    int orientation;
    int number;
};

// Keeps a copy of the first few pages and counts all of them.
class RecordingSink final : public PclPageSink {
  public:
    void onPage(const cv::Mat& canvas, int orientation, int pageNumber) override {
        if (pages.size() < 4)
            pages.push_back({canvas.clone(), orientation, pageNumber});
        ++count;
    }
    std::vector<Page> pages;
    int count = 0;
};

struct Outcome {
    int pages = 0;
    std::string error;  // empty when the job ran to its end
    RecordingSink sink;
    int width = 0;
    int height = 0;
};

Outcome run(const std::string& job) {
    Outcome out;
    PclInterpreter interpreter(out.sink);
    PclByteSource source(reinterpret_cast<const std::uint8_t*>(job.data()), job.size());
    try {
        interpreter.run(source);
    } catch (const ext::Exception& e) {
        out.error = e.what();
    }
    out.pages = interpreter.pagesWritten();
    out.width = interpreter.pageWidth();
    out.height = interpreter.pageHeight();
    return out;
}

std::string esc(const std::string& text) {
    return "\x1b" + text;
}

// Gray value (BGR weights) of the canvas pixel, for checks.
int pixel(const cv::Mat& canvas, int x, int y, int channel = 0) {
    return canvas.at<cv::Vec3b>(y, x)[channel];
}

bool allWhite(const cv::Mat& canvas) {
    return cv::countNonZero(canvas.reshape(1) != 255) == 0;
}

class PclInterpreterTest : public ::testing::Test {
  protected:
    void SetUp() override { kvl::setLogLevel(kvl::severityLevel::warning); }
};

TEST_F(PclInterpreterTest, A4PortraitJobGivesOnePageOfFaxWidth) {
    PclJobWriter job;
    job.header(26, 0);
    const std::vector<std::uint8_t> row(30, 0);
    job.command("*p0Y").rasterRow(row.data(), row.size()).formFeed();
    Outcome out = run(job.bytes());
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.pages, 1);
    EXPECT_EQ(out.width, 1728);
    EXPECT_EQ(out.height, 2292);
    const Page& page = out.sink.pages[0];
    EXPECT_EQ(page.orientation, 0);
    EXPECT_EQ(page.number, 1);
    EXPECT_EQ(pixel(page.canvas, 9, 0), 0);
    EXPECT_EQ(pixel(page.canvas, 10, 0), 255);
}

TEST_F(PclInterpreterTest, PageGeometryFollowsSizeAndOrientation) {
    struct Case {
        int format, orientation, width, height;
    } cases[] = {{2, 0, 1728, 2156}, {2, 1, 2156, 1728}, {26, 0, 1728, 2292}, {26, 1, 2292, 1728}};
    for (const Case& c : cases) {
        PclJobWriter job;
        job.header(c.format, c.orientation).formFeed();
        Outcome out = run(job.bytes());
        EXPECT_EQ(out.error, "") << c.format << "/" << c.orientation;
        ASSERT_EQ(out.pages, 1);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.sink.pages[0].orientation, c.orientation);
    }
}

TEST_F(PclInterpreterTest, MissingOrientationMeansPortrait) {
    Outcome out = run(esc("&l2A") + esc("*t200R") + esc("*c1728x2156Y") + "\x0c");
    ASSERT_EQ(out.pages, 1);
    EXPECT_EQ(out.sink.pages[0].orientation, 0);
    EXPECT_EQ(out.width, 1728);
}

TEST_F(PclInterpreterTest, PageSizeLetterIsCaseBlindAndTheFirstCommandWins) {
    Outcome out = run(esc("&l26a") + esc("&l2A") + esc("*t200R") + esc("*c1728x2292Y") + "\x0c");
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.height, 2292);
}

TEST_F(PclInterpreterTest, CommandChecksFailWithTheOffendingNumber) {
    struct Case {
        std::string job;
        std::string error;
    } cases[] = {
        {esc("&l26A") + esc("*b3W") + "abc", "expected 200 DPI, got 0"},
        {esc("&l26A") + esc("*t300R") + esc("*c1728x2292Y"), "expected 200 DPI, got 300"},
        {esc("&l3A"), "expected A4 or Letter page format, got 3"},
        {esc("&l5O"), "expected Portrait or Landscape_CC90 page orientation, got 5"},
        {esc("*t200R") + esc("*c1728x2292Y"), "unsupported page format 0"},
        {esc("&l26A") + esc("*t200R") + "\x0c", "page 1 ended before the page set-up"},
        {"\x0c", "page 1 ended before the page set-up"},
    };
    for (const Case& c : cases) {
        Outcome out = run(c.job);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.pages, 0);
    }
}

TEST_F(PclInterpreterTest, RowPositionAndRasterRowsAdvanceAsTheDriverExpects) {
    const std::vector<std::uint8_t> dark(6, 0);
    PclJobWriter job;
    job.header(26, 0);
    // "CC90x0Y" is no row position; 600 units are row 200; each later raster moves one row down,
    // a compression-mode command included.
    job.command("*p120Y").command("*pCC90x0Y").rasterRow(dark.data(), 3);
    job.command("*p600Y").rasterRow(dark.data(), 3).rasterRow(dark.data(), 6);
    job.command("*b2M").rasterRow(dark.data(), 3);
    job.formFeed();
    Outcome out = run(job.bytes());
    ASSERT_EQ(out.pages, 1);
    const cv::Mat& c = out.sink.pages[0].canvas;
    EXPECT_EQ(pixel(c, 0, 40), 0);   // the mark of row 40 survives "CC90x0Y"
    EXPECT_EQ(pixel(c, 0, 200), 0);  // *p600Y
    EXPECT_EQ(pixel(c, 1, 200), 255);
    EXPECT_EQ(pixel(c, 1, 201), 0);    // next raster row
    EXPECT_EQ(pixel(c, 0, 202), 255);  // skipped by the M command
    EXPECT_EQ(pixel(c, 0, 203), 0);
}

TEST_F(PclInterpreterTest, RasterRowsOfFullWidthAreDroppedAndShorterOnesDrawn) {
    const std::vector<std::uint8_t> dark(3 * 1728, 0);
    PclJobWriter job;
    job.header(26, 0);
    job.command("*p30Y").rasterRow(dark.data(), dark.size());
    job.rasterRow(dark.data(), dark.size() - 1);
    job.formFeed();
    Outcome out = run(job.bytes());
    ASSERT_EQ(out.pages, 1);
    const cv::Mat& c = out.sink.pages[0].canvas;
    EXPECT_EQ(pixel(c, 0, 10), 255);
    EXPECT_EQ(pixel(c, 0, 11), 0);
    EXPECT_EQ(pixel(c, 1727, 11, 1), 0);
    EXPECT_EQ(pixel(c, 1727, 11, 2), 255);  // the byte left out
}

TEST_F(PclInterpreterTest, RasterDataIsAndedIntoTheRow) {
    const std::uint8_t first[] = {0x0f, 0xff, 0xf0};
    const std::uint8_t second[] = {0xf3, 0x0f, 0xff};
    PclJobWriter job;
    job.header(26, 0);
    job.command("*p0Y").rasterRow(first, 3).command("*p0Y").rasterRow(second, 3).formFeed();
    Outcome out = run(job.bytes());
    ASSERT_EQ(out.pages, 1);
    const cv::Vec3b v = out.sink.pages[0].canvas.at<cv::Vec3b>(0, 0);
    EXPECT_EQ(v, cv::Vec3b(0x03, 0x0f, 0xf0));
}

TEST_F(PclInterpreterTest, RectanglesUseShadeAndLandscapeOffset) {
    PclJobWriter job;
    job.header(26, 1);  // landscape: canvas 2292 x 1728
    job.rectangle(205, 10, 20, 5, 0);
    job.rectangle(0, 30, 20, 5, 0);  // left of the landscape origin: skipped
    job.rectangle(905, 50, 10, 2, 2, 50);
    job.rectangle(905, 60, 10, 2, 3);
    job.rectangle(905, 70, 10, 2, 1);
    job.rectangle(905, 80, 10, 0, 0);  // no height: nothing drawn
    job.formFeed();
    Outcome out = run(job.bytes());
    ASSERT_EQ(out.pages, 1);
    const cv::Mat& c = out.sink.pages[0].canvas;
    EXPECT_EQ(pixel(c, 0, 10), 0);
    EXPECT_EQ(pixel(c, 19, 14, 2), 0);
    EXPECT_EQ(pixel(c, 20, 10), 255);
    EXPECT_EQ(pixel(c, 0, 15), 255);
    EXPECT_EQ(pixel(c, 0, 30), 255);
    EXPECT_EQ(pixel(c, 233, 50), 127);
    EXPECT_EQ(pixel(c, 233, 60), 128);
    EXPECT_EQ(pixel(c, 233, 70), 255);
    EXPECT_EQ(pixel(c, 233, 80), 255);
}

TEST_F(PclInterpreterTest, RectanglesThatDoNotFitAreSkipped) {
    PclJobWriter job;
    job.header(26, 0);
    job.rectangle(3 * 1700, 0, 28, 10, 0);  // 1700 + 28 reaches the right edge
    job.rectangle(3 * 1700, 0, 27, 10, 0);  // fits
    job.rectangle(0, 2282, 10, 10, 0);      // reaches the bottom edge
    job.formFeed();
    Outcome out = run(job.bytes());
    ASSERT_EQ(out.pages, 1);
    const cv::Mat& c = out.sink.pages[0].canvas;
    EXPECT_EQ(pixel(c, 1726, 9), 0);
    EXPECT_EQ(pixel(c, 1727, 9), 255);
    EXPECT_EQ(pixel(c, 0, 2291), 255);
}

TEST_F(PclInterpreterTest, EachPageStartsWhiteAndRowsStartAtTheTop) {
    const std::uint8_t dark[3] = {0, 0, 0};
    PclJobWriter job;
    job.header(26, 0);
    job.command("*p300Y").rasterRow(dark, 3).formFeed();
    job.rasterRow(dark, 3).formFeed();  // row 0 + 1 after the form feed
    Outcome out = run(job.bytes());
    ASSERT_EQ(out.pages, 2);
    EXPECT_EQ(pixel(out.sink.pages[0].canvas, 0, 100), 0);
    EXPECT_EQ(pixel(out.sink.pages[1].canvas, 0, 100), 255);
    EXPECT_EQ(pixel(out.sink.pages[1].canvas, 0, 1), 0);
    EXPECT_EQ(out.sink.pages[1].number, 2);
}

TEST_F(PclInterpreterTest, OnlyFormFeedsEndPages) {
    PclJobWriter job;
    job.header(26, 0).formFeed().raw("unterminated page");
    EXPECT_EQ(run(job.bytes()).pages, 1);
    PclJobWriter none;
    none.header(26, 0);
    EXPECT_EQ(run(none.bytes()).pages, 0);
}

TEST_F(PclInterpreterTest, PageCountStopsAtTwoHundred) {
    PclJobWriter job;
    job.header(26, 0).raw(std::string(100000, '\x0c'));
    Outcome out = run(job.bytes());
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.pages, 200);
    EXPECT_EQ(out.sink.count, 200);
}

// Hostile jobs: each ends in its stated result without a crash, an overflow or a write outside
// the canvas (the sanitizer build runs the same table).
TEST_F(PclInterpreterTest, MalformedJobsEndCleanly) {
    PclJobWriter setUp;
    setUp.header(26, 0);
    const std::string head = setUp.bytes();
    const std::string sixteen = "9999999999999999";
    struct Case {
        const char* what;
        std::string job;
        int pages;
        std::string error;
    } cases[] = {
        {"16-digit raster count", head + esc("*b" + sixteen + "W") + "\x0c", 0, ""},
        {"16-digit raster count on a later row",
         head + esc("*p6873Y") + esc("*b" + sixteen + "W") + "\x0c", 0, ""},
        {"20-digit raster count", head + esc("*b" + sixteen + "9999W") + "\x0c", 1, ""},
        {"16-digit rectangle size",
         head + esc("*c" + sixteen + "A") + esc("*c" + sixteen + "B") + esc("*c0P") + "\x0c", 1,
         ""},
        {"16-digit shade",
         head + esc("*c30A") + esc("*c30B") + esc("*c" + sixteen + "G") + esc("*c2P") + "\x0c", 1,
         ""},
        {"16-digit pattern",
         head + esc("*c30A") + esc("*c30B") + esc("*c" + sixteen + "P") + "\x0c", 1, ""},
        {"long X position",
         head + esc("*p" + sixteen + "X") + esc("*c30A") + esc("*c30B") + esc("*c0P") + "\x0c", 1,
         ""},
        {"long Y position", head + esc("*p99999999Y") + esc("*b3W") + "abc" + "\x0c", 1, ""},
        {"long page size", esc("&l" + sixteen + "A") + head + "\x0c", 1, ""},
        {"long resolution", esc("&l26A") + esc("*t" + sixteen + "R"), 0,
         "expected 200 DPI, got 999999"},
        {"truncated raster data", head + esc("*b5000W") + std::string(100, '\0'), 0, ""},
        {"truncated raster count", head + esc("*b12"), 0, ""},
        {"truncated rectangle", head + esc("*c12"), 0, ""},
        {"truncated position", head + esc("*p12"), 0, ""},
        {"truncated page size", esc("&l2"), 0, ""},
        {"raster before set-up", esc("*b3W") + "abc", 0, "expected 200 DPI, got 0"},
        {"rectangle before set-up", esc("*c0P"), 0, "expected 200 DPI, got 0"},
        {"raster after resolution, before set-up",
         esc("&l26A") + esc("*t200R") + esc("*b3W") + std::string(3, '\0') + esc("*c1728x2292Y") +
             "\x0c",
         1, ""},
        {"form feed before set-up", esc("&l26A") + esc("*t200R") + "\x0c", 0,
         "page 1 ended before the page set-up"},
        {"too many pages", head + std::string(1000, '\x0c'), 200, ""},
        {"control bytes in the set-up text",
         esc("&l26A") + esc("*t200R") + esc("*c\n\r\x01\x7fX") + "\x0c", 1, ""},
    };
    for (const Case& c : cases) {
        Outcome out = run(c.job);
        EXPECT_EQ(out.pages, c.pages) << c.what;
        EXPECT_EQ(out.error, c.error) << c.what;
        for (const Page& page : out.sink.pages) {
            EXPECT_EQ(page.canvas.cols * page.canvas.rows, 1728 * 2292) << c.what;
        }
    }
}

// Out-of-range numbers never wrap into a drawing: a shade beyond 100 percent is white, a huge
// rectangle is skipped.
TEST_F(PclInterpreterTest, HugeNumbersDrawNothingDark) {
    PclJobWriter setUp;
    setUp.header(26, 0);
    const std::string sixteen = "9999999999999999";
    for (const std::string& tail :
         {esc("*c30A") + esc("*c30B") + esc("*c" + sixteen + "G") + esc("*c2P"),
          esc("*c" + sixteen + "A") + esc("*c30B") + esc("*c0P"),
          esc("*c30A") + esc("*c" + sixteen + "B") + esc("*c0P")}) {
        Outcome out = run(setUp.bytes() + tail + "\x0c");
        ASSERT_EQ(out.pages, 1);
        EXPECT_TRUE(allWhite(out.sink.pages[0].canvas));
    }
}

// The stream may end after any byte of a job: every prefix gives a clean end or a check error.
TEST_F(PclInterpreterTest, EveryPrefixOfAJobEndsCleanly) {
    const std::uint8_t dark[9] = {0, 0, 0, 10, 20, 30, 40, 50, 60};
    PclJobWriter job;
    job.header(26, 1);
    job.command("*p600Y").rasterRow(dark, 9).rectangle(400, 20, 30, 4, 2, 40).formFeed();
    const std::string& bytes = job.bytes();
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        Outcome out = run(bytes.substr(0, n));
        EXPECT_EQ(out.pages, n == bytes.size() ? 1 : 0) << n;
        if (!out.error.empty()) {
            EXPECT_EQ(out.error.rfind("expected 200 DPI", 0), 0u) << n << ": " << out.error;
        }
    }
}

TEST_F(PclInterpreterTest, OtherBytesAndEscapesAreSkipped) {
    const std::uint8_t dark[3] = {0, 0, 0};
    PclJobWriter job;
    job.raw("@PJL JOB NAME=\"x\"\r\n").header(26, 0);
    job.command("&k2G").command("*v1N").command("(s0p12h0s0b4099T");
    job.command("*p0Y").rasterRow(dark, 3).formFeed().command("E");
    Outcome out = run(job.bytes());
    EXPECT_EQ(out.error, "");
    ASSERT_EQ(out.pages, 1);
    EXPECT_EQ(pixel(out.sink.pages[0].canvas, 0, 0), 0);
}

// Pages with the extent of what was drawn on each row.
class ExtentSink final : public PclPageSink {
  public:
    void onPage(const cv::Mat&, int, int) override { ADD_FAILURE() << "the extents are left out"; }
    void onDrawnPage(const cv::Mat& canvas, const std::vector<std::size_t>& drawnBytes,
                     int orientation, int pageNumber) override {
        ASSERT_EQ(drawnBytes.size(), std::size_t(canvas.rows));
        for (int y = 0; y < canvas.rows; ++y) {
            const std::uint8_t* row = canvas.ptr<std::uint8_t>(y);
            const std::size_t width = std::size_t(canvas.cols) * 3;
            ASSERT_LE(drawnBytes[y], width) << "row " << y;
            for (std::size_t i = drawnBytes[y]; i < width; ++i)
                ASSERT_EQ(row[i], 255) << "row " << y << " byte " << i;
        }
        pages.push_back({canvas.clone(), orientation, pageNumber});
    }
    std::vector<Page> pages;
};

// One canvas for job after job, as a converter thread keeps it: each job's pages are exactly
// those of a canvas of its own, whatever the jobs before it drew and left unfinished, and the
// extents handed on with a page cover everything drawn on it.
TEST_F(PclInterpreterTest, ASharedCanvasGivesEveryJobItsOwnPages) {
    const std::uint8_t dark[30] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
    const auto page = [&dark](int format, int orientation, int row) {
        PclJobWriter job;
        job.header(format, orientation);
        job.command("*p" + std::to_string(3 * row) + "Y").rasterRow(dark, sizeof dark);
        job.rectangle(900, row + 40, 300, 25, 2, 30).rectangle(450, row, 20, 500, 0);
        return job;
    };
    const std::string jobs[] = {
        page(26, 0, 300).bytes(),             // drawn on, never ended by a form feed
        page(26, 1, 200).formFeed().bytes(),  // the same bytes in landscape rows
        page(2, 0, 1000).formFeed().formFeed().bytes(),
        page(26, 0, 50).bytes() + std::string(1, PclJobWriter::kFormFeed) + "\x1b*p0Y" +
            std::string("\x1b*b60W") + std::string(60, '\0'),  // a second page left unfinished
        page(26, 1, 10).formFeed().bytes(),
        PclJobWriter().header(2, 1).formFeed().bytes(),
    };
    kvl::pcl::PclCanvas canvas;
    for (const std::string& job : jobs) {
        ExtentSink shared;
        PclInterpreter interpreter(shared, canvas);
        PclByteSource source(reinterpret_cast<const std::uint8_t*>(job.data()), job.size());
        interpreter.run(source);
        const Outcome own = run(job);
        ASSERT_EQ(shared.pages.size(), own.sink.pages.size());
        for (std::size_t i = 0; i < shared.pages.size(); ++i) {
            EXPECT_EQ(shared.pages[i].orientation, own.sink.pages[i].orientation);
            ASSERT_EQ(shared.pages[i].canvas.size, own.sink.pages[i].canvas.size);
            EXPECT_EQ(cv::countNonZero(shared.pages[i].canvas.reshape(1) !=
                                       own.sink.pages[i].canvas.reshape(1)),
                      0)
                << "page " << i + 1;
        }
    }
}

}  // namespace
