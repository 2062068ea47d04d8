#pragma once

// What a desktop target hands to the RFB server: the areas of each new capture that differ from
// the frame copy, accumulated in a region, and the hand-over of that region, held back while the
// picture changes too fast. Callers hold the desktop's lock.

#include <cstdint>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"

namespace ss {

// Compares the capture (the frame's size and 4-byte pixel format, rows without gaps) with the
// frame in bands of 16 rows: each run of columns whose pixels in the band differ adds the box of
// the run and the band to changed. The capture then becomes the frame's content. Nothing happens
// for an empty frame.
void detectChanges(const std::uint8_t* capture, Framebuffer& frame, Region* changed);

// The changed area and the time of its last hand-over.
struct ChangeAccumulator {
    Region* changed = nullptr;  // owned; never null once reset() ran
    kvl::TimePoint handedOver = 0;

    ChangeAccumulator();
    ~ChangeAccumulator();
    ChangeAccumulator(const ChangeAccumulator&) = delete;
    ChangeAccumulator& operator=(const ChangeAccumulator&) = delete;

    // After new buffers of the given size: the whole target is changed, the stamp is 0.
    void reset(std::int32_t width, std::int32_t height);

    // A new region the caller frees: the changed area, which starts again empty, or an empty
    // region while more than a thousandth of the target's area changed per millisecond since the
    // last hand-over (the area then keeps growing).
    Region* grab(std::int32_t width, std::int32_t height);
};

}  // namespace ss
