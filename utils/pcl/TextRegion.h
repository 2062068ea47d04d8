#pragma once

#include <vector>

#include <pixman.h>
#include <opencv2/core.hpp>

namespace kvl::pcl {

// A set of disjoint axis-aligned rectangles with 16-bit corners (the second corner exclusive),
// kept by pixman's region arithmetic.
class TextRegion {
  public:
    TextRegion();
    ~TextRegion();
    TextRegion(const TextRegion& other);
    TextRegion& operator=(const TextRegion& other);

    // Adds the rectangle (x, y)-(x + width, y + height). Empty rectangles add nothing; corners are
    // clamped to the 16-bit range.
    void unite(const cv::Rect& rect);
    // Keeps only what lies inside the rectangle.
    void intersect(const cv::Rect& rect);

    bool empty() const;
    // The region's disjoint rectangles as x, y, width, height.
    std::vector<cv::Rect> rectangles() const;

  private:
    pixman_region16_t region_;
};

}  // namespace kvl::pcl
