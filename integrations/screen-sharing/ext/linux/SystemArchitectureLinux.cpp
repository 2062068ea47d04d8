#include <sched.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>

#include "integrations/screen-sharing/ext/SystemArchitecture.h"

namespace ss {

int systemArchitecture(char* buffer) {
    utsname names{};
    const char* name = ::uname(&names) == 0 ? architectureName(names.machine) : "unknown";
    std::snprintf(buffer, kSystemArchitectureBufferSize, "%s", name);
    return 1;
}

std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::size_t(std::max(1, CPU_COUNT(&set)));
}

}  // namespace ss
