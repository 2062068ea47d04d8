#pragma once

namespace kvl {

// The date and the time of the build, as the compiler gives them ("Dec 15 2026", "22:48:01"), for
// the start lines of the logs. They are compiled in one small file of their own: a file that
// names the compiler's clock is compiled afresh in every build, the compiler cache cannot keep it.
const char* buildDate();
const char* buildTime();

}  // namespace kvl
