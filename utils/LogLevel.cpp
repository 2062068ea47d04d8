#include "utils/LogLevel.h"

#include "ext/Exception.h"
#include "logging/Logger.h"

namespace kvl {

int parseLogLevel(const std::string& name) {
    if (name == "error")
        return severityLevel::error;
    if (name == "warning")
        return severityLevel::warning;
    if (name == "info")
        return severityLevel::info;
    if (name == "debug")
        return severityLevel::debug;
    if (name == "trace")
        return severityLevel::trace;
    throw ext::Exception("unknown log level '{}'", name);
}

}  // namespace kvl
