#pragma once

// The desktop of a GUI test in the test's own process, and the session's tray application made on
// it through the facade.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "gui/Gui.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"
#include "support/XvfbServer.h"

namespace kvlt {

// The desktop of a GUI test in the test's own process: the platform's folders isolated, a private
// X server as the display and no accessibility bus (GTK would start one that outlives the test).
// The test checks that the server started before it goes on.
struct TestDesktop {
    explicit TestDesktop(const std::string& screen = "1024x768x24")
        : server(screen), display("DISPLAY", server.display()) {}

    // A stand-in for a desktop command, found first on PATH: a shell script of the body.
    void standIn(const std::string& name, const std::string& body) {
        const std::string bin = folders.root / "bin";
        std::filesystem::create_directory(bin);
        std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body << "\n";
        ::chmod((bin + "/" + name).c_str(), 0755);
        if (!path) {
            const char* old = ::getenv("PATH");
            path.emplace("PATH", bin + ":" + (old ? old : "/usr/bin:/bin"));
        }
    }

    IsolatedFolders folders;
    XvfbServer server;
    ScopedEnv display;
    ScopedEnv noAccessibility{"NO_AT_BRIDGE", "1"};
    std::optional<ScopedEnv> path;
};

// The facade's factory of the session's tray application, keeping where it is in tray.
inline auto sessionTray(gui::WxAppGui*& tray) {
    return [&tray](gui::AppCallbacks callbacks) {
        auto made = gui::makeSessionAppGui(std::move(callbacks));
        tray = dynamic_cast<gui::WxAppGui*>(made.get());
        return made;
    };
}

}  // namespace kvlt
