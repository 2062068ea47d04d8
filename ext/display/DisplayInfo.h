#pragma once

// The displays of the desktop as the platform layer reports them. The foundation holds only the
// record and the entry point; the desktop library (kvl_desktop) installs the source that asks the
// window system, so that programs without a desktop never link the X libraries.

#include <cstdint>

struct ExtDisplayInfo {
    std::int32_t id = 0;  // position in the enumeration, from 0
    std::int32_t x = 0;   // top-left corner in virtual-screen coordinates
    std::int32_t y = 0;
    std::int32_t width = 0;  // current resolution in pixels
    std::int32_t height = 0;
    std::int32_t primary = 0;  // 1 only for the whole-screen record given when no display is found
    char name[128] = {};       // "Display <id>"
    char desc[128] = {};       // the monitor's name as the window system reports it (UTF-8)
};

// Fills infos with up to *count records and stores the number written in *count. 0; -1 when a
// pointer is null or *count is not positive; -5 when no display source is installed; -10 when the
// window system cannot be reached.
int ext_displayinfo(ExtDisplayInfo* infos, int* count);

namespace ext {

// A source of display records with the contract of ext_displayinfo (arguments already checked).
using DisplaySource = int (*)(ExtDisplayInfo* infos, int* count);

// Installs the source behind ext_displayinfo (null removes it). Any thread; the last one wins.
void setDisplaySource(DisplaySource source);

}  // namespace ext
