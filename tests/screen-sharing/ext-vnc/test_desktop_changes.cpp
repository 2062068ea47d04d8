// Change detection between captures and the rate-gated hand-over of the changed area.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/DesktopChanges.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"

namespace ss {

// For the comparisons and messages of the tests.
bool operator==(const VncRect& a, const VncRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
void PrintTo(const VncRect& r, std::ostream* out) {
    *out << "(" << r.x << "," << r.y << " " << r.width << "x" << r.height << ")";
}

}  // namespace ss

namespace {

std::vector<ss::VncRect> rectsOf(const ss::Region* region) {
    std::vector<ss::VncRect> rects(ss::regionRectCount(region));
    ss::regionRects(region, rects.data(), rects.size());
    return rects;
}

struct Touch {
    int x, y;
};

// Every pixel of row y, and the pixel (3, y + 1).
std::vector<Touch> wholeRowAndOneBelow(int y) {
    std::vector<Touch> touched;
    for (int x = 0; x < 40; ++x)
        touched.push_back({x, y});
    touched.push_back({3, y + 1});
    return touched;
}

TEST(DetectChanges, BoxesPerBandAndRunOfColumns) {
    struct Case {
        const char* what;
        std::vector<Touch> touched;
        std::vector<ss::VncRect> expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"the last column", {{39, 20}}, {{39, 16, 1, 16}}},
        {"the first column of the last, shorter band", {{0, 39}}, {{0, 32, 1, 8}}},
        {"two runs in one band", {{3, 0}, {4, 15}, {10, 7}}, {{3, 0, 2, 16}, {10, 0, 1, 16}}},
        {"a run up to the row's end", {{37, 33}, {38, 33}, {39, 34}}, {{37, 32, 3, 8}}},
        {"a whole row: the band's whole width, the next row copied too",
         wholeRowAndOneBelow(18),
         {{0, 16, 40, 16}}},
    };
    for (const Case& c : cases) {
        ss::Framebuffer frame;
        frame.reset(40, 40, ss::PixelFormat{});
        std::vector<std::uint8_t> capture = frame.pixels;
        for (const Touch& t : c.touched)
            capture[(t.y * 40 + t.x) * 4 + 2] = 0xff;
        ss::Region* changed = ss::regionFromRect({0, 0, 0, 0});
        ss::detectChanges(capture.data(), frame, changed);
        EXPECT_EQ(rectsOf(changed), c.expected) << c.what;
        EXPECT_EQ(frame.pixels, capture) << c.what;
        // The same capture again changes nothing more.
        ss::regionClear(changed);
        ss::detectChanges(capture.data(), frame, changed);
        EXPECT_TRUE(ss::regionIsEmpty(changed)) << c.what;
        ss::regionFree(changed);
    }
}

TEST(ChangeAccumulator, WholeTargetFirstThenHeldBackWhileChangingFast) {
    ss::ChangeAccumulator changes;
    changes.reset(100, 50);
    ss::Region* first = changes.grab(100, 50);
    EXPECT_EQ(rectsOf(first), (std::vector<ss::VncRect>{{0, 0, 100, 50}}));
    ss::regionFree(first);
    ss::Region* none = changes.grab(100, 50);
    EXPECT_TRUE(ss::regionIsEmpty(none));
    ss::regionFree(none);

    // The whole target changed at once after the last hand-over: far more than a thousandth of
    // its area per millisecond, so nothing goes out and the area is kept.
    pixman_region_union_rect(changes.changed, changes.changed, 0, 0, 100, 50);
    ss::Region* held = changes.grab(100, 50);
    EXPECT_TRUE(ss::regionIsEmpty(held));
    ss::regionFree(held);
    EXPECT_EQ(rectsOf(changes.changed), (std::vector<ss::VncRect>{{0, 0, 100, 50}}));

    // A second later the rate is down to the limit and the whole area goes out.
    changes.handedOver -= 1001LL * 1000 * 1000;
    ss::Region* later = changes.grab(100, 50);
    EXPECT_EQ(rectsOf(later), (std::vector<ss::VncRect>{{0, 0, 100, 50}}));
    ss::regionFree(later);
    EXPECT_TRUE(ss::regionIsEmpty(changes.changed));

    // A small change goes out at once.
    pixman_region_union_rect(changes.changed, changes.changed, 99, 49, 1, 1);
    ss::Region* small = changes.grab(100, 50);
    EXPECT_EQ(rectsOf(small), (std::vector<ss::VncRect>{{99, 49, 1, 1}}));
    ss::regionFree(small);
}

}  // namespace
