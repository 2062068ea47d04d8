#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "logging/FormatWide.h"

namespace ext {

// The exception of the platform layer and of the code built on it. Its text is formatted with fmt
// when it is constructed, e.g. ext::Exception("ext_fopen() returned {}", -10) has the text
// "ext_fopen() returned -10". The text is formatted also without arguments, so doubled braces
// become single ones. Wide string arguments are written as UTF-8. A format that does not fit its
// arguments makes the constructor throw fmt::format_error instead.
class Exception : public std::runtime_error {
  public:
    template <typename... Args>
    explicit Exception(const char* format, const Args&... args)
        : std::runtime_error(fmt::vformat(format, fmt::make_format_args(::kvl::fmtArg(args)...))) {}
    explicit Exception(const std::string& format) : Exception(format.c_str()) {}
};

// A wait that ran out of time; callers that poll catch it before ext::Exception.
class TimeoutException : public Exception {
  public:
    using Exception::Exception;
};

}  // namespace ext
