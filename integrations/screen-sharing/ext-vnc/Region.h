#pragma once

// Rectangle regions of the RFB server (damaged, requested, modified and capture-request areas)
// over pixman's 16-bit regions; the set operations are pixman's own (pixman_region_union,
// pixman_region_intersect, pixman_region_subtract). Coordinates are 16-bit: rectangles are cut to
// -32768..32767. Not thread-safe; each region is guarded by its owner's lock.

#include <pixman.h>

#include <cstddef>

#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"

namespace ss {

using Region = pixman_region16_t;

// A new region of the one rectangle, empty when its width or height is not positive.
Region* regionFromRect(const VncRect& rect);

// The rectangle's box with its corners cut to the 16-bit range, as regionFromRect takes it; false
// when nothing of it is left.
bool regionBoxOf(const VncRect& rect, pixman_box16_t& box);

// Frees the region's boxes and the region.
void regionFree(Region* region);

// Writes up to capacity of the region's boxes, bands top to bottom and boxes left to right;
// returns how many were written.
std::size_t regionRects(const Region* region, VncRect* rects, std::size_t capacity);

// The number of boxes of the region.
std::size_t regionRectCount(const Region* region);

// True when the region holds no box.
bool regionIsEmpty(const Region* region);

// Replaces the region by its intersection with rect when rect's width and height are positive.
void regionIntersectRect(Region* region, const VncRect& rect);

// Empties the region (its boxes freed, pixman's empty state).
void regionClear(Region* region);

}  // namespace ss
