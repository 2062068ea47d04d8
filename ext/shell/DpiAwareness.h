#pragma once

namespace ext {

// Marks the process DPI aware, early at start. The X11 desktop reports physical pixels already, so
// on this platform both are no-ops that succeed.
void set_process_dpi_aware();
void set_dpi_aware_legacy();

}  // namespace ext

// The platform-layer form of the same: 0 (success) on this platform.
int ext_makedpiaware();
