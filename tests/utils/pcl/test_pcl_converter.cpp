// The PCL converter end to end: fax TIFF tags on every page, decoding by tiffcp, the image
// preparation steps, and the pages of real documents compared with ghostscript's own fax
// rendering of the same documents.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tiffio.h>
#include <opencv2/imgproc.hpp>

#include "ext/Exception.h"
#include "fakes/SampleFaxDocument.h"
#include "logging/Logger.h"
#include "support/FaxPages.h"
#include "support/Poll.h"
#include "support/TestPaths.h"
#include "utils/pcl/PclConverter.h"
#include "utils/pcl/PclInterpreter.h"
#include "utils/pcl/PclJobWriter.h"
#include "utils/pcl/TextSearch.h"

namespace fs = std::filesystem;
using kvl::PclConverter;
using kvl::pcl::BgrImage;
using kvl::pcl::PclJobWriter;
using kvl::pcl::readPnm;

namespace {

using kvlt::compare;
using kvlt::readTiffPages;
using kvlt::Similarity;

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and error together
};

// The command-line driver, built in its own folder of this build.
std::string pcl2tiff() {
    return kvlt::binaryDir() + "/utils/pcl/pcl2tiff";
}

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

int countDirectories(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return -1;
    const int n = TIFFNumberOfDirectories(tiff);
    TIFFClose(tiff);
    return n;
}

// The pages a job should turn into: the converter's own preparation of each canvas.
class PreparedPages final : public kvl::pcl::PclPageSink {
  public:
    void onPage(const cv::Mat& canvas, int orientation, int) override {
        pages.push_back(kvl::pcl::prepareFaxPage(canvas, orientation));
    }
    std::vector<cv::Mat> pages;
};

std::vector<cv::Mat> preparedPages(const std::string& job) {
    PreparedPages sink;
    kvl::pcl::PclInterpreter interpreter(sink);
    kvl::pcl::PclByteSource source(reinterpret_cast<const std::uint8_t*>(job.data()), job.size());
    interpreter.run(source);
    return sink.pages;
}

class PclConverterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(kvl::severityLevel::warning);
        ASSERT_FALSE(dir_.path.empty());
    }

    std::string path(const std::string& name) const {
        return (fs::path(dir_.path) / name).string();
    }

    // Renders the document with ghostscript to PPM pages at fax resolution and wraps them in a
    // print job; gives the job's path.
    std::string jobFromDocument(const std::string& document, int pages) {
        std::ofstream(path("doc.ps")) << document;
        const CommandResult gs = runCommand(
            fmt::format("gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 -sDEVICE=ppmraw -r204x196 "
                        "-sOutputFile={} {}",
                        path("page%d.ppm"), path("doc.ps")));
        EXPECT_EQ(gs.status, 0) << gs.output;
        PclJobWriter job;
        job.header(26, 0);
        for (int i = 1; i <= pages; ++i)
            job.rasterPage(readPnm(path(fmt::format("page{}.ppm", i))));
        job.save(path("job.pcl"));
        return path("job.pcl");
    }

    std::string ghostscriptFax(const std::string& psPath) {
        const std::string out = path("reference.tif");
        const CommandResult gs = runCommand(
            fmt::format("gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 -sDEVICE=tiffg3 -r204x196 "
                        "-sOutputFile={} {}",
                        out, psPath));
        EXPECT_EQ(gs.status, 0) << gs.output;
        return out;
    }

    kvlt::TempDir dir_{"kvlt_pcl_"};
};

TEST_F(PclConverterTest, EveryPageCarriesTheFaxTags) {
    const std::string job = jobFromDocument(kvlt::sampleFaxDocument(3), 3);
    PclConverter().convert(job, path("fax.tiff"));

    const CommandResult info = runCommand("tiffinfo " + path("fax.tiff"));
    ASSERT_EQ(info.status, 0) << info.output;
    const std::vector<std::string> expected = {
        "Subfile Type: (0 = 0x0)",
        "Image Width: 1728 Image Length: 2292",
        "Resolution: 204, 196 pixels/inch",
        "Bits/Sample: 1",
        "Compression Scheme: CCITT Group 3",
        "Photometric Interpretation: min-is-white",
        "FillOrder: msb-to-lsb",
        "Orientation: row 0 top, col 0 lhs",
        "Samples/Pixel: 1",
        "Rows/Strip: 37",
        "Planar Configuration: single image plane",
        "Software: Tavrin Fax Printer",
        "Group 3 Options: (0 = 0x0)",
    };
    std::vector<std::string> directories;
    std::size_t at = info.output.find("=== TIFF directory");
    while (at != std::string::npos) {
        const std::size_t next = info.output.find("=== TIFF directory", at + 1);
        directories.push_back(info.output.substr(at, next - at));
        at = next;
    }
    ASSERT_EQ(directories.size(), 3u) << info.output;
    for (const std::string& d : directories) {
        for (const std::string& line : expected)
            EXPECT_NE(d.find(line), std::string::npos) << line << " missing in\n" << d;
        EXPECT_EQ(d.find("Page Number"), std::string::npos) << d;
    }

    // The values behind the texts, through libtiff.
    TIFF* tiff = TIFFOpen(path("fax.tiff").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    do {
        uint16_t unit = 0;
        uint32_t strips = TIFFNumberOfStrips(tiff);
        ASSERT_TRUE(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit));
        EXPECT_EQ(unit, RESUNIT_INCH);
        EXPECT_EQ(strips, (2292u + 36) / 37);
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
}

TEST_F(PclConverterTest, TiffcpDecodesEveryPageToThePreparedImage) {
    const std::string job = jobFromDocument(kvlt::sampleFaxDocument(3), 3);
    PclConverter().convert(job, path("fax.tiff"));
    const CommandResult cp =
        runCommand(fmt::format("tiffcp -c none {} {}", path("fax.tiff"), path("plain.tiff")));
    ASSERT_EQ(cp.status, 0) << cp.output;
    EXPECT_EQ(cp.output, "");

    std::ifstream in(job, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<cv::Mat> expected = preparedPages(bytes);
    const std::vector<cv::Mat> decoded = readTiffPages(path("plain.tiff"));
    ASSERT_EQ(decoded.size(), 3u);
    ASSERT_EQ(expected.size(), 3u);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        cv::Mat bilevel = expected[i] >= 128;  // 255 where white
        EXPECT_EQ(cv::countNonZero(decoded[i] != bilevel), 0) << "page " << i + 1;
    }
}

TEST_F(PclConverterTest, PagesAgreeWithGhostscriptFaxRendering) {
    constexpr int kPages = 3;
    const std::string job = jobFromDocument(kvlt::sampleFaxDocument(kPages), kPages);
    PclConverter().convert(job, path("fax.tiff"));
    const std::vector<cv::Mat> ours = readTiffPages(path("fax.tiff"));
    const std::vector<cv::Mat> reference = readTiffPages(ghostscriptFax(path("doc.ps")));
    ASSERT_EQ(ours.size(), std::size_t(kPages));
    ASSERT_EQ(reference.size(), std::size_t(kPages));
    for (int i = 0; i < kPages; ++i) {
        const Similarity s = compare(ours[i], reference[i]);
        std::printf("page %d: %.4f of the pixels equal, block tone similarity %.4f\n", i + 1,
                    s.pixels, s.blocks);
        // Text pages match almost pixel for pixel (the threshold merge closes a few pinholes
        // in glyphs); the picture page differs in its halftone pattern, not in its tone.
        const bool picture = i % 3 == 1;
        EXPECT_GE(s.pixels, picture ? 0.90 : 0.99) << "page " << i + 1;
        EXPECT_GE(s.blocks, 0.97) << "page " << i + 1;
    }
}

TEST_F(PclConverterTest, LandscapePagesAreTurnedUpright) {
    PclJobWriter job;
    job.header(26, 1);
    job.rectangle(205, 0, 200, 100, 0);  // top left corner of the landscape canvas
    job.formFeed();
    job.save(path("job.pcl"));
    PclConverter().convert(path("job.pcl"), path("fax.tiff"));
    const std::vector<cv::Mat> pages = readTiffPages(path("fax.tiff"));
    ASSERT_EQ(pages.size(), 1u);
    const cv::Mat& page = pages[0];
    ASSERT_EQ(page.cols, 1728);
    ASSERT_EQ(page.rows, 2292);
    // Turned a quarter counter-clockwise: the block sits at the bottom left, 100 wide, 200 tall.
    EXPECT_EQ(cv::countNonZero(page(cv::Rect(2, 2292 - 198, 96, 196))), 0);
    EXPECT_EQ(cv::countNonZero(page(cv::Rect(0, 0, 1728, 2292 - 202)) == 0), 0);
    EXPECT_EQ(cv::countNonZero(page(cv::Rect(102, 2292 - 200, 1626, 200)) == 0), 0);
}

TEST_F(PclConverterTest, BlankPagesEncodeAsWhite) {
    PclJobWriter job;
    job.header(2, 0).formFeed().formFeed();
    job.save(path("job.pcl"));
    PclConverter().convert(path("job.pcl"), path("fax.tiff"));
    const std::vector<cv::Mat> pages = readTiffPages(path("fax.tiff"));
    ASSERT_EQ(pages.size(), 2u);
    for (const cv::Mat& page : pages) {
        EXPECT_EQ(page.cols, 1728);
        EXPECT_EQ(page.rows, 2156);
        EXPECT_EQ(cv::countNonZero(page == 0), 0);
    }
    const cv::Mat white(2156, 1728, CV_8UC1, cv::Scalar(255));
    const std::vector<std::uint8_t> bits = kvl::pcl::packFaxRows(white);
    EXPECT_EQ(bits.size(), 216u * 2156);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 0), std::ptrdiff_t(bits.size()));
}

TEST_F(PclConverterTest, AJobWithoutFormFeedGivesATiffWithoutPages) {
    PclJobWriter job;
    job.header(26, 0).raw("no page end");
    job.save(path("job.pcl"));
    PclConverter().convert(path("job.pcl"), path("fax.tiff"));
    EXPECT_TRUE(fs::exists(path("fax.tiff")));
    EXPECT_LE(countDirectories(path("fax.tiff")), 0);
}

TEST_F(PclConverterTest, PageCountStopsAtTwoHundred) {
    PclJobWriter job;
    job.header(26, 0).raw(std::string(201, '\x0c'));
    job.save(path("job.pcl"));
    PclConverter().convert(path("job.pcl"), path("fax.tiff"));
    EXPECT_EQ(countDirectories(path("fax.tiff")), 200);
}

TEST_F(PclConverterTest, FilesThatCannotBeOpenedAreReported) {
    const std::string missing = path("missing.pcl");
    try {
        PclConverter().convert(missing, path("fax.tiff"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "couldn't open PCL file '" + missing + "'");
    }
    EXPECT_FALSE(fs::exists(path("fax.tiff")));

    PclJobWriter().header().formFeed().save(path("job.pcl"));
    const std::string unwritable = path("no/such/folder/fax.tiff");
    try {
        PclConverter().convert(path("job.pcl"), unwritable);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "couldn't open TIFF file '" + unwritable + "'");
    }
}

TEST_F(PclConverterTest, AMalformedJobFailsAndKeepsTheTiffFile) {
    PclJobWriter job;
    job.command("&l26A").command("*t200R").formFeed();
    job.save(path("job.pcl"));
    EXPECT_THROW(PclConverter().convert(path("job.pcl"), path("fax.tiff")), ext::Exception);
    EXPECT_TRUE(fs::exists(path("fax.tiff")));
}

// Hostile jobs through the whole converter: each gives its pages as a valid fax TIFF, or fails
// with the checks' exception, and never writes a broken file.
TEST_F(PclConverterTest, MalformedJobsGiveValidPagesOrAnError) {
    PclJobWriter head;
    head.header(26, 0);
    const std::uint8_t dark[60] = {};
    PclJobWriter onePage = head;
    onePage.command("*p300Y").rasterRow(dark, sizeof dark).formFeed();
    std::mt19937 random(11);
    std::string noise(1 << 14, '\0');  // random bytes, form feeds left out
    for (char& c : noise) {
        c = static_cast<char>(random() % 256);
        if (c == '\x0c')
            c = ' ';
    }
    struct Case {
        const char* what;
        std::string job;
        int pages;  // -1: an ext::Exception
    } cases[] = {
        {"truncated raster on the second page", onePage.bytes() + "\x1b*b4000W" + "abc", 1},
        {"16-digit raster count", onePage.bytes() + "\x1b*b9999999999999999W\x0c", 1},
        {"16-digit rectangle", onePage.bytes() + "\x1b*c9999999999999999A\x1b*c0P\x0c", 2},
        {"raster before set-up", "\x1b*b3Wabc\x0c", -1},
        {"form feed before set-up", "\x1b&l26A\x1b*t200R\x0c", -1},
        {"noise after a page", onePage.bytes() + noise + "\x0c", 2},
        {"too many pages", head.bytes() + std::string(250, '\x0c'), 200},
    };
    for (const Case& c : cases) {
        PclJobWriter().raw(c.job).save(path("job.pcl"));
        fs::remove(path("fax.tiff"));
        try {
            PclConverter().convert(path("job.pcl"), path("fax.tiff"));
            EXPECT_EQ(countDirectories(path("fax.tiff")), c.pages) << c.what;
        } catch (const ext::Exception& e) {
            EXPECT_EQ(c.pages, -1) << c.what << ": " << e.what();
        }
        if (c.pages > 0) {
            const CommandResult cp = runCommand(
                fmt::format("tiffcp -c none {} {}", path("fax.tiff"), path("plain.tiff")));
            EXPECT_EQ(cp.status, 0) << c.what << ": " << cp.output;
        }
    }
}

TEST_F(PclConverterTest, DriverReportsSuccessAndFailure) {
    PclJobWriter good;
    good.header().formFeed().save(path("good.pcl"));
    const CommandResult ok =
        runCommand(fmt::format("{} -q {} {}", pcl2tiff(), path("good.pcl"), path("g.tiff")));
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_EQ(countDirectories(path("g.tiff")), 1);

    PclJobWriter bad;
    bad.command("&l26A").command("*t300R").command("*c1728x2292Y").save(path("bad.pcl"));
    const CommandResult fail =
        runCommand(fmt::format("{} -q {} {}", pcl2tiff(), path("bad.pcl"), path("b.tiff")));
    EXPECT_EQ(fail.status, 1);
    EXPECT_NE(fail.output.find("expected 200 DPI, got 300"), std::string::npos) << fail.output;

    EXPECT_EQ(runCommand(pcl2tiff()).status, 2);
}

TEST(PclImageSteps, DitherKeepsLightPixelsWhiteAndWrapsWithoutClamping) {
    // 127 dithers to black and hands 7/42 of its error (21) to its right neighbour: 235 + 21
    // wraps to 0 (black), while 236 and lighter always end up white.
    cv::Mat gray(8, 10, CV_8UC1, cv::Scalar(255));
    gray.at<std::uint8_t>(2, 3) = 127;
    gray.at<std::uint8_t>(2, 4) = 235;
    gray.at<std::uint8_t>(5, 3) = 127;
    gray.at<std::uint8_t>(5, 4) = 236;
    const cv::Mat out = kvl::pcl::errorDiffusionDither(gray, 10, 8);
    EXPECT_EQ(out.at<std::uint8_t>(2, 3), 0);
    EXPECT_EQ(out.at<std::uint8_t>(2, 4), 0);
    EXPECT_EQ(out.at<std::uint8_t>(5, 4), 255);
    EXPECT_EQ(cv::countNonZero((out != 0) & (out != 255)), 0);
    EXPECT_THROW(kvl::pcl::errorDiffusionDither(gray, 11, 8), std::invalid_argument);
}

// The steps computed the plain way, pixel by pixel, for images of every kind of content.
TEST(PclImageSteps, DitherAndThresholdMatchTheirPlainForm) {
    std::mt19937 random(11);
    for (int round = 0; round < 24; ++round) {
        const int width = round < 6 ? 1 + round : 8 + int(random() % 90);
        const int height = round < 6 ? 6 - round : 3 + int(random() % 40);
        cv::Mat gray(height, width, CV_8UC1);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const int level = round % 3 == 0   ? int(random() % 256)
                                  : round % 3 == 1 ? (x / 9 % 2 ? 255 : int(random() % 60))
                                                   : 200 + int(random() % 56);
                gray.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(level);
            }

        cv::Mat expected;
        cv::adaptiveThreshold(gray, expected, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 5,
                              4);
        EXPECT_EQ(cv::countNonZero(kvl::pcl::adaptiveMeanThreshold(gray) != expected), 0)
            << width << "x" << height;

        // The 5 x 3 kernel with weights /42, each share truncated and added modulo 256.
        const int taps[12][3] = {{1, 0, 7},  {2, 0, 5}, {-2, 1, 2}, {-1, 1, 4},
                                 {0, 1, 8},  {1, 1, 4}, {2, 1, 2},  {-2, 2, 1},
                                 {-1, 2, 2}, {0, 2, 4}, {1, 2, 2},  {2, 2, 1}};
        cv::Mat plain = gray.clone();
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t& pixel = plain.at<std::uint8_t>(y, x);
                const int v = pixel;
                pixel = v < 128 ? 0 : 255;
                if (y + 2 >= height || x < 2 || x + 2 >= width)
                    continue;
                const float error = float(v - (v < 128 ? 0 : 255));
                for (const auto& tap : taps) {
                    std::uint8_t& target = plain.at<std::uint8_t>(y + tap[1], x + tap[0]);
                    target = std::uint8_t(target + int(error * (float(tap[2]) / 42.0f)));
                }
            }
            for (int x = 0; x < width; ++x)
                if (gray.at<std::uint8_t>(y, x) > 235)
                    plain.at<std::uint8_t>(y, x) = 255;
        }
        EXPECT_EQ(cv::countNonZero(kvl::pcl::errorDiffusionDither(gray, width, height) != plain), 0)
            << width << "x" << height;
    }
}

TEST(PclImageSteps, DitherKeepsTheToneOfMidGray) {
    for (const int level : {64, 128, 192}) {
        const cv::Mat gray(200, 200, CV_8UC1, cv::Scalar(level));
        const cv::Mat out = kvl::pcl::errorDiffusionDither(gray, 200, 200);
        const double white = double(cv::countNonZero(out(cv::Rect(2, 0, 196, 198)))) / (196 * 198);
        EXPECT_NEAR(white, level / 255.0, 0.05) << level;
    }
}

// The page steps as the library's own functions give them, for the converter's faster passes to
// be held against.
kvl::pcl::TextRegion libraryTextRegions(const cv::Mat& gray) {
    kvl::pcl::TextRegion region;
    cv::Mat gradient, binary;
    cv::Sobel(gray, gradient, CV_8U, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
    cv::threshold(gradient, binary, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    cv::morphologyEx(binary, binary, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_RECT, cv::Size(17, 3)), cv::Point(-1, -1),
                     1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    for (const auto& contour : contours) {
        if (contour.size() <= 100)
            continue;
        std::vector<cv::Point> polygon;
        cv::approxPolyDP(contour, polygon, 3, true);
        const cv::Rect box = cv::boundingRect(polygon);
        if (box.height < box.width && box.width > 0 && box.height > 0)
            region.unite(box);
    }
    return region;
}

cv::Mat libraryPreparedPage(const cv::Mat& canvas, int orientation) {
    cv::Mat gray, blurred, threshold;
    cv::cvtColor(canvas, gray, cv::COLOR_BGR2GRAY);
    if (orientation == 1)
        cv::rotate(gray, gray, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::Mat dithered = kvl::pcl::errorDiffusionDither(gray, gray.cols, gray.rows);
    cv::medianBlur(gray, blurred, 3);
    cv::adaptiveThreshold(blurred, threshold, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 5,
                          4.0);
    kvl::pcl::TextRegion text = libraryTextRegions(gray);
    text.intersect(cv::Rect(0, 0, gray.cols, gray.rows));
    for (const cv::Rect& box : text.rectangles()) {
        cv::Mat target = dithered(box), d, t;
        target.convertTo(d, CV_16S);
        threshold(box).convertTo(t, CV_16S);
        cv::Mat merged = d + t - 255;
        merged.convertTo(target, CV_8U);  // saturated to 0..255
    }
    return dithered;
}

// A page-like canvas: lines of text of several sizes, a gray ramp, colour noise and blocks, at
// random places; every size of page from a pixel up.
cv::Mat sampleCanvas(std::mt19937& random, int width, int height) {
    cv::Mat canvas(height, width, CV_8UC3, cv::Scalar::all(255));
    const auto pick = [&](int n) { return n > 0 ? int(random() % unsigned(n)) : 0; };
    for (int i = 0; i < 12; ++i) {
        const cv::Point at(pick(width), pick(height));
        const cv::Scalar colour(pick(256), pick(256), pick(256));
        switch (i % 4) {
            case 0:
            case 1:
                cv::putText(canvas, "telephone report 12", at, cv::FONT_HERSHEY_SIMPLEX,
                            0.3 + pick(30) / 10.0, i % 2 ? cv::Scalar::all(0) : colour,
                            1 + pick(3));
                break;
            case 2:
                cv::rectangle(canvas, cv::Rect(at, cv::Size(pick(width / 2), pick(height / 2))),
                              colour, -1);
                break;
            default: {
                const cv::Rect box =
                    cv::Rect(at, cv::Size(pick(width / 3 + 1), pick(height / 3 + 1))) &
                    cv::Rect(0, 0, width, height);
                for (int y = box.y; y < box.y + box.height; ++y)
                    for (int x = box.x; x < box.x + box.width; ++x)
                        canvas.at<cv::Vec3b>(y, x) =
                            i % 8 == 3
                                ? cv::Vec3b(uchar(pick(256)), uchar(pick(256)), uchar(pick(256)))
                                : cv::Vec3b::all(uchar(255 * (x - box.x) / std::max(1, box.width)));
            }
        }
    }
    return canvas;
}

// Gray conversion, text search, median and threshold are the converter's own passes over the
// page; each must give the very bytes of the library's function, on every kind of content.
TEST(PclImageSteps, PassesGiveTheLibrarysResults) {
    cv::Mat every(4096, 4096, CV_8UC3);  // every colour once
    for (int y = 0; y < 4096; ++y)
        for (int x = 0; x < 4096; ++x)
            every.at<cv::Vec3b>(y, x) =
                cv::Vec3b(uchar(x), uchar(x >> 8 | (y & 15) << 4), uchar(y >> 4));
    cv::Mat gray;
    cv::cvtColor(every, gray, cv::COLOR_BGR2GRAY);
    EXPECT_EQ(cv::countNonZero(kvl::pcl::grayImage(every) != gray), 0);

    std::mt19937 random(5);
    const cv::Size sizes[] = {{1, 1},     {2, 3},     {3, 2},      {17, 5},
                              {64, 40},   {65, 33},   {100, 7},    {127, 130},
                              {300, 200}, {640, 480}, {1000, 300}, {1728, 400}};
    for (int round = 0; round < 36; ++round) {
        const cv::Size size = sizes[round % std::size(sizes)];
        const int orientation = round % 5 == 4 ? 1 : 0;
        const cv::Mat canvas = sampleCanvas(random, size.width, size.height);
        const cv::Mat page = kvl::pcl::prepareFaxPage(canvas, orientation);
        EXPECT_EQ(cv::countNonZero(page != libraryPreparedPage(canvas, orientation)), 0)
            << size << " orientation " << orientation;

        cv::Mat gray;
        cv::cvtColor(canvas, gray, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(kvl::pcl::findTextRegions(gray, gray.cols, gray.rows).rectangles(),
                  libraryTextRegions(gray).rectangles())
            << size;
    }
}

// The box of the polygon approximation, against the library's approxPolyDP and boundingRect: on
// the outlines of blobs and text, and on point lists full of repeated, collinear and equally far
// points, where the first of equal candidates decides.
TEST(PclImageSteps, ApproximatedBoxesAreTheLibrarys) {
    std::mt19937 random(3);
    std::vector<std::vector<cv::Point>> contours;
    for (int round = 0; round < 8; ++round) {
        cv::Mat blobs(300, 700, CV_8UC1, cv::Scalar(0));
        for (int i = 0; i < 25; ++i) {
            const cv::Point at(int(random() % 700), int(random() % 300));
            if (i % 3 == 0)
                cv::putText(blobs, "report 42", at, cv::FONT_HERSHEY_SIMPLEX,
                            0.5 + int(random() % 20) / 10.0, cv::Scalar(255),
                            1 + int(random() % 4));
            else
                cv::ellipse(blobs, at, cv::Size(5 + int(random() % 90), 2 + int(random() % 30)),
                            int(random() % 180), 0, 360, cv::Scalar(255), -1);
        }
        std::vector<std::vector<cv::Point>> found;
        cv::findContours(blobs, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        contours.insert(contours.end(), found.begin(), found.end());
    }
    for (int round = 0; round < 400; ++round) {
        const int spread = 1 + round % 12;
        std::vector<cv::Point> points(1 + random() % 300);
        for (cv::Point& p : points)
            p = cv::Point(int(random() % spread) * (round % 5), int(random() % spread));
        contours.push_back(points);
    }
    for (int round = 0; round < 3000; ++round) {  // few corners, some almost in line
        std::vector<cv::Point> points(3 + random() % 6);
        for (cv::Point& p : points)
            p = cv::Point(int(random() % (8 + round % 24)), int(random() % (8 + round % 24)));
        contours.push_back(points);
    }
    // Corners that the clean-up of nearly straight runs removes (or keeps) at the box's edge.
    const std::vector<std::vector<cv::Point>> cleanUp = {
        {{15, 16}, {10, 0}, {4, 9}, {17, 14}, {6, 4}, {1, 12}, {1, 14}, {7, 17}, {4, 15}},
        {{14, 3}, {14, 3}, {8, 6}, {19, 9}, {1, 9}, {0, 1}, {8, 0}},
        {{9, 20}, {18, 3}, {4, 1}, {1, 3}, {10, 20}, {19, 5}, {4, 9}},
        {{0, 4}, {1, 5}, {3, 2}, {0, 2}, {9, 0}, {2, 6}, {5, 8}, {8, 6}},
    };
    contours.insert(contours.end(), cleanUp.begin(), cleanUp.end());
    contours.push_back(std::vector<cv::Point>(150, cv::Point(7, 9)));     // all within epsilon
    contours.push_back({{0, 0}, {20000, 5}, {40000, 0}, {20000, -300}});  // beyond 2^14
    kvl::pcl::TextSearch search;
    for (const std::vector<cv::Point>& contour : contours) {
        std::vector<cv::Point> polygon;
        cv::approxPolyDP(contour, polygon, 3, true);
        ASSERT_EQ(search.approximatedBox(contour), cv::boundingRect(polygon))
            << contour.size() << " points from " << contour[0];
    }
}

TEST(PclImageSteps, TextRegionsCoverLinesOfText) {
    cv::Mat gray(400, 1000, CV_8UC1, cv::Scalar(255));
    cv::putText(gray, "Quarterly telephone report", cv::Point(50, 100), cv::FONT_HERSHEY_SIMPLEX,
                1.5, cv::Scalar(0), 3);
    cv::line(gray, cv::Point(800, 150), cv::Point(800, 390), cv::Scalar(0), 3);  // tall, no text
    const kvl::pcl::TextRegion region = kvl::pcl::findTextRegions(gray, 1000, 400);
    const std::vector<cv::Rect> boxes = kvl::pcl::regionRectangles(region);
    ASSERT_FALSE(boxes.empty());
    cv::Rect bounds = boxes[0];
    for (const cv::Rect& b : boxes)
        bounds |= b;
    EXPECT_LE(bounds.x, 60);
    EXPECT_GE(bounds.br().x, 500);
    EXPECT_LE(bounds.y, 80);
    EXPECT_LE(bounds.br().y, 130);
    for (std::size_t i = 0; i < boxes.size(); ++i)
        for (std::size_t j = i + 1; j < boxes.size(); ++j)
            EXPECT_TRUE((boxes[i] & boxes[j]).empty());

    const cv::Mat blank(400, 1000, CV_8UC1, cv::Scalar(255));
    EXPECT_TRUE(kvl::pcl::findTextRegions(blank, 1000, 400).empty());
}

TEST(PclImageSteps, RegionArithmeticClampsAndIntersects) {
    kvl::pcl::TextRegion region;
    region.unite(cv::Rect(10, 10, 100, 20));
    region.unite(cv::Rect(50, 20, 100, 20));
    region.unite(cv::Rect(0, 0, 0, 5));  // empty
    region.intersect(cv::Rect(0, 0, 120, 35));
    int area = 0;
    for (const cv::Rect& b : region.rectangles())
        area += b.area();
    EXPECT_EQ(area, 100 * 20 + 70 * 15 - 60 * 10);         // A + clipped B - their overlap
    region.unite(cv::Rect(40000, 40000, 100000, 100000));  // beyond 16 bits: clamped, never wraps
    for (const cv::Rect& b : region.rectangles()) {
        EXPECT_GE(b.x, 0);
        EXPECT_GE(b.width, 0);
    }
}

}  // namespace
