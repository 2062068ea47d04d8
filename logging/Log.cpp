#include "logging/Log.h"

namespace kvl {

void logFormattedV(int severity, const char* file, int line, const char* format,
                   fmt::format_args args) noexcept {
    if (severity < Logger::instance().level()) {
        (void)logThreadNumber();
        return;  // a line below the level costs no formatting
    }
    try {
        logMessage(severity, file ? file : "", static_cast<std::uint64_t>(line),
                   fmt::vformat(format ? format : "", args));
    } catch (const std::exception& e) {
        try {
            logMessage(severity, file ? file : "", static_cast<std::uint64_t>(line),
                       std::string("ERROR: log message format exception: ") + e.what() +
                           ", format: " + (format ? format : ""));
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace kvl
