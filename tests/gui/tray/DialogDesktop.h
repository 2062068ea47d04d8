#pragma once

// Helpers of the dialog tests in the test's own process (the GUI library's headers): calls run on
// the GUI thread and their result handed back, the dialogs found among the top-level windows, and
// pointer clicks at a control.

#include <unistd.h>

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

// Where a control is once its window is on the screen and stays put: the window manager maps and
// places a new window after the GUI library shows it, and a click that comes before is lost.
// `title` names the window for xdotool (a regular expression); `where` reads the control's place
// on the GUI thread.
template <typename Where>
ScreenRect settledRect(const std::string& title, Where where) {
    run(withDeadline({"xdotool", "search", "--sync", "--onlyvisible", "--name", title}));
    ScreenRect last = onGui(where);
    eventually(
        [&] {
            ::usleep(100000);
            const ScreenRect now = onGui(where);
            const bool same = now.width > 0 && now.x == last.x && now.y == last.y &&
                              now.width == last.width && now.height == last.height;
            last = now;
            return same;
        },
        10000);
    return last;
}

// A left click at the centre of a rectangle.
inline void clickAt(const ScreenRect& r) {
    run({"xdotool", "mousemove", std::to_string(r.x + r.width / 2),
         std::to_string(r.y + r.height / 2), "click", "1"});
}

}  // namespace kvlt
