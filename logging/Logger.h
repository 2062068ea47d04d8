#pragma once

#include <cstdint>
#include <string>

namespace kvl {

// Severities; any int is accepted where a severity is expected.
namespace severityLevel {
constexpr int trace = 0;
constexpr int debug = 1;
constexpr int info = 2;
constexpr int warning = 3;
constexpr int error = 4;
constexpr int fatal = 5;
}  // namespace severityLevel

// Writes one finished line through the process-wide logger.
void logMessage(int severity, const std::string& file, std::uint64_t line, const std::string& text);

// Sets the lowest severity that reaches the sinks (default 2, info).
void setLogLevel(int level);

}  // namespace kvl
