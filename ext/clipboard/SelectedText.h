#pragma once

// The text the user has selected in whatever window has the keyboard focus, read for actions such
// as dialling a selected number.
//
// Implemented by the desktop library kvl_desktop (X11). The primary selection is taken where a
// window owns it, so that nothing else is touched. Only when there is none does the focused window
// get a copy keystroke, and then the user's clipboard is saved first and handed back afterwards by
// the process's clipboard window; a terminal window never gets the keystroke, since it would
// interrupt the program running in it.

#include <string>

namespace kvl {

// The UTF-8 text of the selection, or the empty text when nothing is selected or it cannot be
// read (each cause is logged). One read runs at a time in the process; a read takes up to a few
// seconds. Exceptions only for failures of the process itself (a thread that cannot start).
std::string getSelectedText();

// Ends the thread of the clipboard window, which serves the clipboard content handed back; once it
// ended, a read never sends the copy keystroke. Called on the program's exit path; a second call
// does nothing.
void stopClipboardWindow();

}  // namespace kvl
