#pragma once

// One private Xvfb for a whole desktop test program: the hotkey thread and the clipboard window
// bind to the display of their first use and live as long as the process, so every test of the
// program shares the server. Register it once per test program:
//
//     [[maybe_unused]] ::testing::Environment* const desktop =
//         ::testing::AddGlobalTestEnvironment(new kvlt::DesktopEnvironment);

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ext/clipboard/SelectedText.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

namespace kvlt {

class DesktopEnvironment : public ::testing::Environment {
  public:
    // ":N" of the program's server; empty when it did not start.
    static const std::string& display() {
        static const std::string none;
        return server() ? server()->display() : none;
    }

    void SetUp() override {
        server() = std::make_unique<XvfbServer>();
        if (!server()->display().empty())
            ::setenv("DISPLAY", server()->display().c_str(), 1);
    }
    void TearDown() override {
        kvl::stopClipboardWindow();
        server().reset();
    }

  private:
    static std::unique_ptr<XvfbServer>& server() {
        static std::unique_ptr<XvfbServer> instance;
        return instance;
    }
};

// The content of an X selection ("primary", "clipboard") as text, read with xclip.
inline std::string selectionText(const std::string& selection,
                                 const std::string& target = "UTF8_STRING") {
    return commandOutput("xclip -o -selection " + selection + " -t " + target + " 2>/dev/null");
}

// xclip holding the selection with the content in the target format, written to the file first;
// waits until xclip serves it (null when it never does).
inline std::unique_ptr<Peer> holdSelection(const std::string& selection, const std::string& file,
                                           const std::string& content,
                                           const std::string& target = "UTF8_STRING") {
    std::ofstream(file, std::ios::binary) << content;
    auto xclip = std::make_unique<Peer>(std::vector<std::string>{
        "xclip", "-quiet", "-selection", selection, "-t", target, "-i", file});
    const bool served = eventually([&] { return selectionText(selection, target) == content; });
    return served ? std::move(xclip) : nullptr;
}

// An xterm at the top left corner that runs the shell command; waits until it is shown.
inline std::unique_ptr<Peer> startXterm(const std::string& command) {
    auto xterm = std::make_unique<Peer>(
        std::vector<std::string>{"xterm", "-geometry", "60x4+0+0", "-e", "sh", "-c", command});
    eventually([] { return !commandOutput("xdotool search --onlyvisible --class XTerm").empty(); });
    return xterm;
}

// An xterm that prints the line and holds it selected (the primary selection: the line and its
// line end); null when the selection never came.
inline std::unique_ptr<Peer> startXtermWithSelectedLine(const std::string& line) {
    auto xterm = startXterm("printf '%s\\n' '" + line + "'; exec sleep 600");
    // A triple click selects the first line, once it is there; clicks further apart than the
    // terminal's multi-click time start again.
    const bool selected = eventually([&] {
        run({"xdotool", "mousemove", "10", "8", "click", "--repeat", "3", "--delay", "60", "1"});
        return eventually([&] { return selectionText("primary") == line + "\n"; }, 1000);
    });
    return selected ? std::move(xterm) : nullptr;
}

}  // namespace kvlt
