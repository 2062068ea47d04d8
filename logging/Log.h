#pragma once

// The logging front end: every log statement of the program goes through KLOG(...) or one of the
// severity macros below, with fmt "{}" placeholders:
//
//     KLOG_INFO("connection {} opened from port {}", id, port);
//
// Formatting happens at run time; a format that does not fit its arguments never loses the line
// (it is logged as "ERROR: log message format exception: ..." instead). Logging never throws.
// Wide strings (std::u16string, std::wstring) are written as UTF-8. Text arguments are written
// with their control characters escaped (kvl::logArg), so that one statement makes one line
// whatever the texts it logs hold; the format's own text is written as it stands.

#include <cstdint>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "logging/LogText.h"
#include "logging/Logger.h"

namespace kvl {

// The one formatting routine behind every logFormatted instance.
void logFormattedV(int severity, const char* file, int line, const char* format,
                   fmt::format_args args) noexcept;

template <typename... Args>
void logFormatted(int severity, const char* file, int line, const char* format,
                  const Args&... args) noexcept {
    logFormattedV(severity, file, line, format, fmt::make_format_args(::kvl::logArg(args)...));
}

// The same with the format in a std::string.
template <typename... Args>
void logFormatted(int severity, const char* file, int line, const std::string& format,
                  const Args&... args) noexcept {
    logFormattedV(severity, file, line, format.c_str(),
                  fmt::make_format_args(::kvl::logArg(args)...));
}

}  // namespace kvl

#define KLOG(severity, ...) ::kvl::logFormatted((severity), __FILE__, __LINE__, __VA_ARGS__)
#define KLOG_TRACE(...) KLOG(::kvl::severityLevel::trace, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG(::kvl::severityLevel::debug, __VA_ARGS__)
#define KLOG_INFO(...) KLOG(::kvl::severityLevel::info, __VA_ARGS__)
#define KLOG_WARN(...) KLOG(::kvl::severityLevel::warning, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG(::kvl::severityLevel::error, __VA_ARGS__)
#define KLOG_FATAL(...) KLOG(::kvl::severityLevel::fatal, __VA_ARGS__)
