#pragma once

// The log level names of the settings and the command line.

#include <string>

namespace kvl {

// "error" 4, "warning" 3, "info" 2, "debug" 1, "trace" 0 (exact, case-sensitive); anything else
// throws ext::Exception "unknown log level '<text>'".
int parseLogLevel(const std::string& name);

}  // namespace kvl
