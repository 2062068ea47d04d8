#pragma once

#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace ext {

// The exception of the platform layer and of the code built on it. Its text is formatted with fmt
// when it is constructed, e.g. ext::Exception("ext_fopen() returned {}", -10).
class Exception : public std::runtime_error {
public:
    template <typename... Args>
    explicit Exception(const char* format, const Args&... args)
        : std::runtime_error(fmt::vformat(format, fmt::make_format_args(args...))) {}
    explicit Exception(const std::string& format) : Exception(format.c_str()) {}
};

// A wait that ran out of time; callers that poll catch it before ext::Exception.
class TimeoutException : public Exception {
public:
    using Exception::Exception;
};

}  // namespace ext
