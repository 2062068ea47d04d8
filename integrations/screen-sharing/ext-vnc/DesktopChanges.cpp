#include "integrations/screen-sharing/ext-vnc/DesktopChanges.h"

#include <algorithm>
#include <cstring>
#include <vector>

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
    std::uint8_t* kept = frame.pixels.data();
    // Per band: whether each column has a changed pixel in one of the band's rows. A band whose
    // rows are all equal is skipped after one comparison per row, and only changed bands are
    // copied into the frame.
    std::vector<std::uint8_t> columns(static_cast<std::size_t>(width) + 1);
    Region found;
    pixman_region_init(&found);
    for (std::int32_t top = 0; top < height; top += kBandRows) {
        const std::int32_t bottom = std::min(height, top + kBandRows);
        bool bandChanged = false;
        std::int32_t flagged = 0;
        for (std::int32_t y = top; y < bottom && flagged < width; ++y) {
            const std::uint8_t* now = capture + row * y;
            const std::uint8_t* before = kept + row * y;
            if (std::memcmp(now, before, row) == 0)
                continue;
            if (!bandChanged)
                std::fill(columns.begin(), columns.end(), 0);
            bandChanged = true;
            for (std::int32_t column = 0; column < width; ++column) {
                if (!columns[column] &&
                    std::memcmp(now + column * 4, before + column * 4, 4) != 0) {
                    columns[column] = 1;
                    ++flagged;
                }
            }
        }
        if (!bandChanged)
            continue;
        std::int32_t runStart = -1;
        for (std::int32_t column = 0; column <= width; ++column) {
            if (columns[column] && runStart < 0) {
                runStart = column;
            } else if (!columns[column] && runStart >= 0) {
                // The run ends before this column, or after the row's last one.
                pixman_region_union_rect(&found, &found, runStart, top,
                                         static_cast<unsigned>(column - runStart),
                                         static_cast<unsigned>(bottom - top));
                runStart = -1;
            }
        }
        std::memcpy(kept + row * top, capture + row * top, row * (bottom - top));
    }
    pixman_region_union(changed, changed, &found);
    pixman_region_fini(&found);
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
