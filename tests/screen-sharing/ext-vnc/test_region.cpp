// Regions over pixman's 16-bit regions: construction from rectangles, the box order, emptiness,
// intersection with a rectangle and the 16-bit coordinate range.

#include <vector>

#include <gtest/gtest.h>

#include "integrations/screen-sharing/ext-vnc/Region.h"

namespace {

using ss::Region;
using ss::VncRect;

struct RegionDeleter {
    void operator()(Region* r) const { ss::regionFree(r); }
};
using Owned = std::unique_ptr<Region, RegionDeleter>;

std::vector<std::vector<int>> rects(const Region* region) {
    std::vector<VncRect> out(ss::regionRectCount(region) + 1);
    out.resize(ss::regionRects(region, out.data(), out.size()));
    std::vector<std::vector<int>> plain;
    for (const VncRect& r : out)
        plain.push_back({r.x, r.y, r.width, r.height});
    return plain;
}

using Boxes = std::vector<std::vector<int>>;

TEST(Region, FromRectIsOneBoxOrEmpty) {
    const struct {
        VncRect rect;
        Boxes boxes;
    } cases[] = {
        {{5, 6, 7, 8}, {{5, 6, 7, 8}}},
        {{0, 0, 0, 10}, {}},
        {{0, 0, 10, -1}, {}},
        // Coordinates are 16-bit: the part beyond 32767 is cut off.
        {{32000, 0, 2000, 10}, {{32000, 0, 767, 10}}},
        {{40000, 0, 10, 10}, {}},
    };
    for (const auto& c : cases) {
        Owned region(ss::regionFromRect(c.rect));
        EXPECT_EQ(rects(region.get()), c.boxes) << c.rect.x << "," << c.rect.width;
        EXPECT_EQ(ss::regionIsEmpty(region.get()), c.boxes.empty());
    }
}

TEST(Region, UnionGivesBandsTopToBottomAndBoxesLeftToRight) {
    Owned region(ss::regionFromRect({20, 0, 10, 10}));
    Owned left(ss::regionFromRect({0, 0, 10, 10}));
    pixman_region_union(region.get(), region.get(), left.get());
    EXPECT_EQ(rects(region.get()), (Boxes{{0, 0, 10, 10}, {20, 0, 10, 10}}));

    Owned below(ss::regionFromRect({0, 20, 5, 5}));
    pixman_region_union(region.get(), region.get(), below.get());
    EXPECT_EQ(rects(region.get()), (Boxes{{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 20, 5, 5}}));

    VncRect one[1];
    EXPECT_EQ(ss::regionRects(region.get(), one, 1), 1u);
    EXPECT_EQ(one[0].x, 0);

    pixman_region_subtract(region.get(), region.get(), left.get());
    EXPECT_EQ(rects(region.get()), (Boxes{{20, 0, 10, 10}, {0, 20, 5, 5}}));
}

TEST(Region, IntersectWithARectangle) {
    Owned region(ss::regionFromRect({0, 0, 100, 100}));
    ss::regionIntersectRect(region.get(), {50, 50, 0, 10});
    EXPECT_EQ(rects(region.get()), (Boxes{{0, 0, 100, 100}}));
    ss::regionIntersectRect(region.get(), {90, 95, 50, 50});
    EXPECT_EQ(rects(region.get()), (Boxes{{90, 95, 10, 5}}));
    ss::regionIntersectRect(region.get(), {0, 0, 10, 10});
    EXPECT_TRUE(ss::regionIsEmpty(region.get()));
    EXPECT_TRUE(rects(region.get()).empty());

    Owned filled(ss::regionFromRect({0, 0, 10, 10}));
    ss::regionClear(filled.get());
    EXPECT_TRUE(ss::regionIsEmpty(filled.get()));
}

}  // namespace
