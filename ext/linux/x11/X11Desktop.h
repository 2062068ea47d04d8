#pragma once

// Entry points of the X11 desktop library (kvl_desktop) that a program with a desktop calls once.

#include "ext/display/DisplayInfo.h"

namespace ext::x11 {

// Makes ext_displayinfo (and so platform::displays) answer from XRandR.
void installDisplaySource();

// The XRandR display source itself: one record per active monitor in the server's order, all with
// primary 0; when the server reports none, one record of the whole screen with primary 1 and desc
// "Generic Virtual Monitor". -10 when the display cannot be opened.
int displayInfoFromXrandr(ExtDisplayInfo* infos, int* count);

}  // namespace ext::x11
