#pragma once

// When the user last touched the keyboard or the mouse of the session's desktop.

#include <cstdint>

// The system tick (milliseconds of the steady clock, wrapping at 2^32) at the last keyboard or
// mouse input on the session's X display (DISPLAY), as the X server's screen-saver idle time
// tells it, into *tick. 0; -1 for a null argument; -10 when the display cannot be opened or the
// server has no screen-saver extension.
int ext_userinputcount(std::uint32_t* tick);

namespace ext {

// The throwing wrapper: ext::Exception "ext_userinputcount() returned {}".
std::uint32_t user_input_count();

}  // namespace ext
