#include "integrations/screen-sharing/ext-vnc/Region.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ss {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int16_t>::max();

}  // namespace

bool regionBoxOf(const VncRect& rect, pixman_box16_t& box) {
    if (rect.width <= 0 || rect.height <= 0)
        return false;
    const std::int64_t x1 = std::clamp<std::int64_t>(rect.x, kMin, kMax);
    const std::int64_t y1 = std::clamp<std::int64_t>(rect.y, kMin, kMax);
    const std::int64_t x2 = std::clamp<std::int64_t>(std::int64_t(rect.x) + rect.width, kMin, kMax);
    const std::int64_t y2 =
        std::clamp<std::int64_t>(std::int64_t(rect.y) + rect.height, kMin, kMax);
    if (x2 <= x1 || y2 <= y1)
        return false;
    box = {static_cast<std::int16_t>(x1), static_cast<std::int16_t>(y1),
           static_cast<std::int16_t>(x2), static_cast<std::int16_t>(y2)};
    return true;
}

Region* regionFromRect(const VncRect& rect) {
    auto* region = new Region;
    pixman_box16_t box;
    if (regionBoxOf(rect, box))
        pixman_region_init_rect(region, box.x1, box.y1, static_cast<unsigned>(box.x2 - box.x1),
                                static_cast<unsigned>(box.y2 - box.y1));
    else
        pixman_region_init(region);
    return region;
}

void regionFree(Region* region) {
    if (!region)
        return;
    pixman_region_fini(region);
    delete region;
}

std::size_t regionRectCount(const Region* region) {
    int count = 0;
    pixman_region_rectangles(const_cast<Region*>(region), &count);
    return static_cast<std::size_t>(std::max(count, 0));
}

std::size_t regionRects(const Region* region, VncRect* rects, std::size_t capacity) {
    int count = 0;
    const pixman_box16_t* boxes = pixman_region_rectangles(const_cast<Region*>(region), &count);
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(count, 0)), capacity);
    for (std::size_t i = 0; i < n; ++i)
        rects[i] = {boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1};
    return n;
}

bool regionIsEmpty(const Region* region) {
    return !pixman_region_not_empty(const_cast<Region*>(region));
}

void regionIntersectRect(Region* region, const VncRect& rect) {
    if (rect.width <= 0 || rect.height <= 0)
        return;
    pixman_box16_t box;
    if (!regionBoxOf(rect, box)) {
        regionClear(region);
        return;
    }
    Region clip;
    pixman_region_init_with_extents(&clip, &box);
    pixman_region_intersect(region, region, &clip);
    pixman_region_fini(&clip);
}

void regionClear(Region* region) {
    pixman_region_fini(region);
    pixman_region_init(region);
}

}  // namespace ss
