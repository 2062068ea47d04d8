#pragma once

// Helpers of the dialog tests in the test's own process (the GUI library's headers): calls run on
// the GUI thread and their result handed back, the dialogs found among the top-level windows, and
// pointer clicks at a control.

#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <wx/app.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "gui/tray/TestDesktop.h"
#include "gui/tray/TrayDesktop.h"

namespace kvlt {

// Runs call on the GUI thread and returns its result (a call that returns nothing gives true).
template <typename Call>
auto onGui(Call call) {
    using Result = decltype(call());
    using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
    auto done = std::make_shared<std::promise<Value>>();
    std::future<Value> result = done->get_future();
    wxTheApp->CallAfter([done, call]() mutable {
        if constexpr (std::is_void_v<Result>) {
            call();
            done->set_value(true);
        } else {
            done->set_value(call());
        }
    });
    return result.get();
}

// Waits until the GUI library's loop runs.
inline bool guiRunning() {
    return eventually([] { return wxTheApp && wxTheApp->IsMainLoopRunning(); }, 20000);
}

// The first top-level window of the type (GUI thread).
template <typename Dialog>
Dialog* findDialog() {
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<Dialog*>(window))
            return dialog;
    return nullptr;
}

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where a control of the dialog is on the screen (GUI thread).
inline ScreenRect controlRect(wxWindow* dialog, int id) {
    wxWindow* control = dialog ? dialog->FindWindow(id) : nullptr;
    if (!control)
        return {};
    const wxRect r = control->GetScreenRect();
    return {r.x, r.y, r.width, r.height};
}

// A left click at the centre of a rectangle.
inline void clickAt(const ScreenRect& r) {
    run({"xdotool", "mousemove", std::to_string(r.x + r.width / 2),
         std::to_string(r.y + r.height / 2), "click", "1"});
}

}  // namespace kvlt
