#pragma once

// What the headset firmware update window (the wizard) shows, read on the GUI thread from a test
// of the tray application in its own process, and the X window of a title.

#include <string>

#include <wx/app.h>
#include <wx/window.h>

#include "gui/tray/DialogDesktop.h"
#include "gui/wx/Dialogs.h"
#include "support/Command.h"

namespace kvlt {

// The wizard in use (GUI thread): a closed one waiting for its deletion is passed over.
inline gui::HeadsetUpdateWindow* updateWindow() {
    for (wxWindow* window : wxTopLevelWindows)
        if (auto* dialog = dynamic_cast<gui::HeadsetUpdateWindow*>(window))
            if (!wxPendingDelete.Member(window))
                return dialog;
    return nullptr;
}

struct UpdateWindowShown {
    bool visible = false;
    int page = -1;  // 0 preparation, 1 progress, 2 headset completed, 3 result, 4 blank
    int gauge = -1;
    std::string prepareTitle, prepareText, progressTitle, progressText, headsetVersion,
        headsetStatus, resultTitle, resultVersion, error, done;
};

// What the wizard shows now; nothing (not visible, no page) when there is none.
inline UpdateWindowShown updateWindowShown() {
    return onGui([] {
        UpdateWindowShown s;
        gui::HeadsetUpdateWindow* w = updateWindow();
        if (!w)
            return s;
        const auto text = [](wxWindow* t) { return t->GetLabel().utf8_string(); };
        s.visible = w->IsShown();
        s.page = w->book->GetSelection();
        s.gauge = w->gauge->GetValue();
        s.prepareTitle = text(w->prepareTitle);
        s.prepareText = text(w->prepareText);
        s.progressTitle = text(w->progressTitle);
        s.progressText = text(w->progressText);
        s.headsetVersion = text(w->headsetVersionText);
        s.headsetStatus = text(w->headsetDoneStatus);
        s.resultTitle = text(w->resultTitle);
        s.resultVersion = text(w->resultVersionText);
        s.error = text(w->errorText);
        s.done = text(w->doneButton);
        return s;
    });
}

// The X id of the first visible window of exactly that title; empty when there is none.
inline std::string windowOf(const std::string& title) {
    std::string id = commandOutput("xdotool search --onlyvisible --name '^" + title +
                                   "$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

}  // namespace kvlt
