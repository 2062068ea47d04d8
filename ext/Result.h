#pragma once

// Result codes of the ext_ and kvl_platform_ functions: 0 or more is success (a count or a length
// where the function returns one), anything negative is a failure.
#include "ext/Exception.h"

namespace ext {

constexpr int kOk = 0;
constexpr int kBadArguments = -1;    // null or empty text, null output, negative size, bad handle
constexpr int kBufferTooSmall = -2;  // the needed size is stored into the caller's size argument
constexpr int kNotSupported = -5;    // kvl_platform_ only: this platform does not offer it
constexpr int kCallbackFailed = -6;  // a caller's callback reported failure; enumeration stopped
constexpr int kSystemCallFailed = -10;  // the system's error is logged, not returned

// -10000 minus the number of the failing step, for functions that tell their steps apart.
constexpr int stepFailed(int step) {
    return -10000 - step;
}

}  // namespace ext

// Throws ext::Exception "<name>() returned <code>" when a platform call fails; gives the code
// (0 or more) otherwise. Usage: int n = EXT_CHECK(ext_enumproc, ext_enumproc(buf, size));
#define EXT_CHECK(name, call)                                              \
    ([&]() {                                                               \
        const int ext_check_rc_ = (call);                                  \
        if (ext_check_rc_ < 0)                                             \
            throw ::ext::Exception(#name "() returned {}", ext_check_rc_); \
        return ext_check_rc_;                                              \
    }())
