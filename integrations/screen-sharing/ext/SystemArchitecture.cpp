#include "integrations/screen-sharing/ext/SystemArchitecture.h"

#include <cstring>

namespace ss {

const char* architectureName(const char* machine) {
    if (!machine)
        return "unknown";
    if (std::strcmp(machine, "x86_64") == 0 || std::strcmp(machine, "amd64") == 0)
        return "x86-64";
    if (std::strcmp(machine, "i386") == 0 || std::strcmp(machine, "i486") == 0 ||
        std::strcmp(machine, "i586") == 0 || std::strcmp(machine, "i686") == 0)
        return "x86-32";
    if (std::strcmp(machine, "ia64") == 0)
        return "IA64";
    // 32-bit Arm only ("armv7l", "armv6l", "armv8l" for a 32-bit kernel on a 64-bit core); the
    // 64-bit "aarch64" has no name of its own here.
    if (std::strncmp(machine, "arm", 3) == 0)
        return "ARM";
    return "unknown";
}

}  // namespace ss
