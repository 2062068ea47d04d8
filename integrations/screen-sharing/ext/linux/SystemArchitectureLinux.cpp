#include <sys/utsname.h>

#include <cstdio>

#include "integrations/screen-sharing/ext/SystemArchitecture.h"

namespace ss {

int systemArchitecture(char* buffer) {
    utsname names{};
    const char* name = ::uname(&names) == 0 ? architectureName(names.machine) : "unknown";
    std::snprintf(buffer, kSystemArchitectureBufferSize, "%s", name);
    return 1;
}

}  // namespace ss
