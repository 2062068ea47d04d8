#include "ext/shell/DpiAwareness.h"

namespace ext {

void set_process_dpi_aware() {}

void set_dpi_aware_legacy() {}

}  // namespace ext

int ext_makedpiaware() {
    return 0;
}
