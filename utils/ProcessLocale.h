#pragma once

// The process's global C++ locale, set once at the start of each program.

namespace kvl {

// Makes the locale Boost.Locale generates for "en_US.UTF-8" the global C++ locale, or the one for
// "C.UTF-8" on a system without it, so that text handling is UTF-8 whatever the environment says.
// Throws std::runtime_error naming the locale when it cannot be made; the process keeps its
// locale then.
void setProcessLocale();

}  // namespace kvl
