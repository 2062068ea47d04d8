#pragma once

// The processor architecture of the machine, as the relay link's system-information message
// names it: "x86-32", "x86-64", "ARM", "IA64" or "unknown".

#include <cstddef>

namespace ss {

constexpr std::size_t kSystemArchitectureBufferSize = 512;

// The name for a kernel machine text (uname's machine field: "x86_64", "i686", "armv7l", ...).
const char* architectureName(const char* machine);

// Writes the native architecture's name into buffer (kSystemArchitectureBufferSize bytes); 1.
int systemArchitecture(char* buffer);

}  // namespace ss
