#pragma once

// The desktop of the screen control tests: a private Xvfb of 1920x1080 with openbox for the whole
// test program, peers started by argument vector with their output in a file, and xev as the
// application that receives the injected input.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/clipboard/SelectedText.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/XvfbServer.h"

namespace kvlt {

using Strings = std::vector<std::string>;

// The start attributes of a peer with no signal blocked: a service in the test process blocks
// the stop signals on its threads, and a peer that inherited them could not be stopped.
class UnblockedSignals {
  public:
    UnblockedSignals() {
        posix_spawnattr_init(&attributes_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
    }
    ~UnblockedSignals() { posix_spawnattr_destroy(&attributes_); }
    UnblockedSignals(const UnblockedSignals&) = delete;
    UnblockedSignals& operator=(const UnblockedSignals&) = delete;

    const posix_spawnattr_t* attributes() const { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

// A peer with its standard output in a file (or nowhere), its standard error nowhere, and no
// signal blocked.
struct OutputPeer : Peer {
    explicit OutputPeer(const Strings& args, const std::string& out = "")
        : Peer(args, QuietOutput(out).actions(), UnblockedSignals().attributes()) {}
};

class ControlDesktop : public ::testing::Environment {
  public:
    void SetUp() override {
        xvfb = std::make_unique<kvlt::XvfbServer>("1920x1080x24");
        ASSERT_FALSE(xvfb->display().empty());
        ::setenv("DISPLAY", xvfb->display().c_str(), 1);
        openbox = std::make_unique<OutputPeer>(Strings{"openbox"});
        ASSERT_TRUE(kvlt::eventually([] { return kvlt::run({"wmctrl", "-m"}) == 0; }));
    }
    void TearDown() override {
        // The clipboard window of a per-session service in the program binds to this server.
        kvl::stopClipboardWindow();
        openbox.reset();
        xvfb.reset();
    }
    std::unique_ptr<kvlt::XvfbServer> xvfb;
    std::unique_ptr<OutputPeer> openbox;
};

inline std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// xev on a full-screen window, in front and focused. events() gives its key and button events
// as "KeyPress A 0x1" (type, keysym name, state) and "ButtonPress 1".
class Xev {
  public:
    Xev() : out_(dir_.path + "/xev.txt"), peer_({"xev", "-geometry", "1920x1080+0+0"}, out_) {
        kvlt::eventually([this] {
            window = trim(kvlt::commandOutput("xdotool search --name '^Event Tester$' | head -1"));
            return !window.empty();
        });
        kvlt::run(kvlt::withDeadline({"xdotool", "windowactivate", "--sync", window}));
        kvlt::eventually([this] { return activeWindow() == window; }, 10000);
        // Xlib in the client follows changes of the keyboard mapping only from the first it is
        // told of: a change, pressed until the client reads the key as changed, and its undoing,
        // before the test's own. A loaded machine can take long over the first.
        kvlt::eventually(
            [this] {
                kvlt::run({"xmodmap", "-e", "keycode 8 = F35"});
                kvlt::run({"xdotool", "key", "F35"});
                return kvlt::eventually([this] { return sawPress("F35"); }, 300);
            },
            10000);
        kvlt::run({"xmodmap", "-e", "keycode 8 = NoSymbol"});
        kvl::sleepMs(200);
        mark_ = all().size();
    }
    static std::string activeWindow() {
        return trim(kvlt::commandOutput("xdotool getactivewindow 2>/dev/null"));
    }
    // The events since the object was made or since the last clear().
    Strings events() {
        Strings e = all();
        return Strings(e.begin() + static_cast<long>(std::min(mark_, e.size())), e.end());
    }
    void clear() { mark_ = all().size(); }
    bool sawPress(const std::string& keysym) {
        const Strings e = all();
        return std::any_of(e.begin(), e.end(), [&](const std::string& event) {
            return event.rfind("KeyPress " + keysym + " ", 0) == 0;
        });
    }
    // The events once there are at least n of them (more may follow). The wait's bound holds on a
    // loaded machine, where the road to the desktop (a web client's start, its authorization, the
    // injection) takes some seconds.
    Strings await(std::size_t n) {
        kvlt::eventually([&] { return events().size() >= n; });
        kvl::sleepMs(100);
        return events();
    }
    // The presses once there are at least n of them.
    Strings awaitPresses(std::size_t n) {
        kvlt::eventually([&] { return presses().size() >= n; });
        kvl::sleepMs(100);
        return presses();
    }
    // Only the key presses of keys that are not modifiers.
    Strings presses() {
        Strings p;
        for (const std::string& e : events()) {
            if (e.rfind("KeyPress ", 0) != 0)
                continue;
            const std::string name = e.substr(9, e.find(' ', 9) - 9);
            if (name.find("Shift") == std::string::npos &&
                name.find("Control") == std::string::npos &&
                name.find("Alt") == std::string::npos && name.find("Level3") == std::string::npos)
                p.push_back(e.substr(9));
        }
        return p;
    }

    std::string window;

  private:
    Strings all() {
        Strings events;
        std::istringstream lines(kvlt::readFile(out_));
        static const std::regex head("^(KeyPress|KeyRelease|ButtonPress|ButtonRelease) event");
        static const std::regex key(
            "state (0x[0-9a-f]+), keycode \\d+ \\(keysym 0x[0-9a-f]+, "
            "([^)]+)\\)");
        static const std::regex button("state (0x[0-9a-f]+), button (\\d+)");
        std::string type;
        for (std::string line; std::getline(lines, line);) {
            std::smatch m;
            if (std::regex_search(line, m, head)) {
                type = m[1];
                continue;
            }
            if (type.empty())
                continue;
            if (std::regex_search(line, m, key)) {
                events.push_back(type + " " + m[2].str() + " " + m[1].str());
                type.clear();
            } else if (std::regex_search(line, m, button)) {
                events.push_back(type + " " + m[2].str());
                type.clear();
            }
        }
        return events;
    }

    kvlt::TempDir dir_{"xev"};
    std::string out_;
    OutputPeer peer_;
    std::size_t mark_ = 0;
};

}  // namespace kvlt
