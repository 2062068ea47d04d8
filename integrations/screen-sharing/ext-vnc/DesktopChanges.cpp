#include "integrations/screen-sharing/ext-vnc/DesktopChanges.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"

namespace ss {
namespace {

constexpr int kBandRows = 16;
constexpr std::int64_t kSlowHandOverMs = 300;

Region* emptyRegion() {
    Region* region = new Region;
    pixman_region_init(region);
    return region;
}

}  // namespace

void detectChanges(const std::uint8_t* capture, Framebuffer& frame, Region* changed) {
    const std::int32_t width = frame.width, height = frame.height;
    if (!capture || width <= 0 || height <= 0 || frame.pixels.empty())
        return;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    Region found;
    pixman_region_init(&found);
    for (std::int32_t top = 0; top < height; top += kBandRows) {
        const std::int32_t bottom = std::min(height, top + kBandRows);
        std::int32_t runStart = -1;
        for (std::int32_t column = 0; column <= width; ++column) {
            bool differs = false;
            for (std::int32_t y = top; column < width && y < bottom && !differs; ++y) {
                const std::size_t at = row * y + static_cast<std::size_t>(column) * 4;
                differs = std::memcmp(capture + at, frame.pixels.data() + at, 4) != 0;
            }
            if (differs && runStart < 0) {
                runStart = column;
            } else if (!differs && runStart >= 0) {
                // The run ends before this column, or after the row's last one.
                pixman_region_union_rect(&found, &found, runStart, top,
                                         static_cast<unsigned>(column - runStart),
                                         static_cast<unsigned>(bottom - top));
                runStart = -1;
            }
        }
    }
    pixman_region_union(changed, changed, &found);
    pixman_region_fini(&found);
    std::memcpy(frame.pixels.data(), capture, row * height);
}

ChangeAccumulator::ChangeAccumulator() : changed(emptyRegion()) {}

ChangeAccumulator::~ChangeAccumulator() {
    regionFree(changed);
}

void ChangeAccumulator::reset(std::int32_t width, std::int32_t height) {
    if (width > 0 && height > 0)
        pixman_region_union_rect(changed, changed, 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height));
    handedOver = 0;
}

Region* ChangeAccumulator::grab(std::int32_t width, std::int32_t height) {
    kvl::TimePoint start;
    kvl::stampNow(start);
    const std::int64_t limit = static_cast<std::int64_t>(width) * height / 1000;
    std::int64_t area = 0;
    int count = 0;
    const pixman_box16_t* boxes = pixman_region_rectangles(changed, &count);
    for (int i = 0; i < count; ++i)
        area += static_cast<std::int64_t>(boxes[i].x2 - boxes[i].x1) * (boxes[i].y2 - boxes[i].y1);
    const std::int64_t elapsed = std::max<std::int64_t>(1, kvl::elapsedMs(handedOver));
    Region* result = nullptr;
    if (area / elapsed > limit) {
        result = emptyRegion();
    } else {
        result = changed;
        changed = emptyRegion();
        kvl::stampNow(handedOver);
    }
    const std::int64_t took = kvl::elapsedMs(start);
    if (took >= kSlowHandOverMs)
        KLOG_WARN("grabupdates() took {} ms", took);
    return result;
}

}  // namespace ss
