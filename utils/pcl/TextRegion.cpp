#include "utils/pcl/TextRegion.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace kvl::pcl {

namespace {

// pixman_region16 stores corners as int16 and sizes as uint16; clamp so no corner wraps.
pixman_box16_t toBox(const cv::Rect& rect) {
    auto clamp16 = [](std::int64_t v) {
        return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX));
    };
    pixman_box16_t box;
    box.x1 = clamp16(rect.x);
    box.y1 = clamp16(rect.y);
    box.x2 = clamp16(std::int64_t{rect.x} + rect.width);
    box.y2 = clamp16(std::int64_t{rect.y} + rect.height);
    return box;
}

}  // namespace

TextRegion::TextRegion() {
    pixman_region_init(&region_);
}

TextRegion::~TextRegion() {
    pixman_region_fini(&region_);
}

TextRegion::TextRegion(const TextRegion& other) {
    pixman_region_init(&region_);
    if (!pixman_region_copy(&region_, const_cast<pixman_region16_t*>(&other.region_)))
        throw std::bad_alloc();
}

TextRegion& TextRegion::operator=(const TextRegion& other) {
    if (this != &other &&
        !pixman_region_copy(&region_, const_cast<pixman_region16_t*>(&other.region_)))
        throw std::bad_alloc();
    return *this;
}

void TextRegion::unite(const cv::Rect& rect) {
    const pixman_box16_t box = toBox(rect);
    if (box.x2 <= box.x1 || box.y2 <= box.y1)
        return;
    if (!pixman_region_union_rect(&region_, &region_, box.x1, box.y1,
                                  static_cast<unsigned>(box.x2 - box.x1),
                                  static_cast<unsigned>(box.y2 - box.y1)))
        throw std::bad_alloc();
}

void TextRegion::intersect(const cv::Rect& rect) {
    const pixman_box16_t box = toBox(rect);
    if (box.x2 <= box.x1 || box.y2 <= box.y1) {
        pixman_region_clear(&region_);
        return;
    }
    if (!pixman_region_intersect_rect(&region_, &region_, box.x1, box.y1,
                                      static_cast<unsigned>(box.x2 - box.x1),
                                      static_cast<unsigned>(box.y2 - box.y1)))
        throw std::bad_alloc();
}

bool TextRegion::empty() const {
    return !pixman_region_not_empty(const_cast<pixman_region16_t*>(&region_));
}

std::vector<cv::Rect> TextRegion::rectangles() const {
    int count = 0;
    const pixman_box16_t* boxes =
        pixman_region_rectangles(const_cast<pixman_region16_t*>(&region_), &count);
    std::vector<cv::Rect> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out.emplace_back(boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1,
                         boxes[i].y2 - boxes[i].y1);
    return out;
}

}  // namespace kvl::pcl
