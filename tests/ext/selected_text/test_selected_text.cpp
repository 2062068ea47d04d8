// Reading the selected text against a private Xvfb with real peers: xterm (a terminal that owns
// the primary selection), xclip (the user's clipboard) and kvlt_copy_peer (a window that copies on
// Control+C). One X server serves the whole test program, since the clipboard window is per
// process.

// gtest comes before Xlib, whose macros (None, Bool) clash with its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xlib.h>
// clang-format on
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <string>

#include "ext/clipboard/SelectedText.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/DesktopEnvironment.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

namespace {

using kvlt::Peer;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new kvlt::DesktopEnvironment);

bool running(const std::unique_ptr<Peer>& peer) {
    return peer && peer->pid > 0 && ::waitpid(peer->pid, nullptr, WNOHANG) == 0;
}

std::string clipboardContent(const std::string& target = "UTF8_STRING") {
    return kvlt::selectionText("clipboard", target);
}

// Leaves the selection without owner, as on a desktop where nothing was ever copied.
void clearSelection(const char* name) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetSelectionOwner(display, XInternAtom(display, name, False), 0, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

class SelectedTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kvl::setLogLevel(0);
        ASSERT_FALSE(kvlt::DesktopEnvironment::display().empty()) << "Xvfb did not start";
        ASSERT_FALSE(dir.path.empty());
        clearSelection("PRIMARY");
    }

    // The user's clipboard: xclip owns it with the content in the target format.
    std::unique_ptr<Peer> setClipboard(const std::string& content,
                                       const std::string& target = "UTF8_STRING") {
        auto xclip = kvlt::holdSelection(
            "clipboard", dir.file("clipboard-" + std::to_string(++clipboards)), content, target);
        EXPECT_TRUE(xclip) << "xclip never served the clipboard";
        return xclip;
    }

    std::unique_ptr<Peer> startCopyPeer(const std::string& text) {
        marker = dir.file("copy-peer");
        auto peer = std::make_unique<Peer>(std::vector<std::string>{
            kvlt::binaryDir() + "/tests/ext/selected_text/kvlt_copy_peer", text, marker});
        EXPECT_TRUE(kvlt::eventually([&] { return kvlt::readFile(marker) == "ready\n"; }))
            << "the copy peer never took the focus";
        return peer;
    }

    kvlt::TempDir dir{"kvlt_selected_text_"};
    std::string marker;
    int clipboards = 0;
};

TEST_F(SelectedTextTest, PrimarySelectionOfTerminalIsReadWithoutTouchingTheClipboard) {
    const auto xclip = setClipboard("the user's clipboard");
    const auto xterm = kvlt::startXtermWithSelectedLine("+49 (30) 123-4567");
    ASSERT_TRUE(xterm);

    EXPECT_EQ(kvl::getSelectedText(), "+49 (30) 123-4567\n");
    EXPECT_EQ(clipboardContent(), "the user's clipboard");
    EXPECT_TRUE(running(xclip)) << "the clipboard owner lost the clipboard";
}

TEST_F(SelectedTextTest, TerminalWithoutSelectionGetsNoCopyKeystroke) {
    const auto xclip = setClipboard("kept");
    // Control+C would end the sleep, and the terminal with it.
    const auto xterm = kvlt::startXterm("exec sleep 600");
    const std::string id = kvlt::commandOutput("xdotool search --onlyvisible --class XTerm");
    ASSERT_EQ(kvlt::run(kvlt::withDeadline(
                  {"xdotool", "windowfocus", "--sync", id.substr(0, id.find('\n'))})),
              0);

    EXPECT_EQ(kvl::getSelectedText(), "");
    kvl::sleepMs(300);
    EXPECT_TRUE(running(xterm)) << "the terminal got a copy keystroke";
    EXPECT_TRUE(running(xclip));
    EXPECT_EQ(clipboardContent(), "kept");
}

TEST_F(SelectedTextTest, CopyKeystrokeReadsFocusedWindowAndRestoresTheClipboard) {
    const auto xclip = setClipboard("the user's clipboard");
    const auto peer = startCopyPeer("+1 555 0100");

    EXPECT_EQ(kvl::getSelectedText(), "+1 555 0100");
    EXPECT_EQ(kvlt::readFile(marker), "ready\ncopy\n");
    EXPECT_EQ(clipboardContent(), "the user's clipboard");
    EXPECT_EQ(clipboardContent("STRING"), "") << "only the formats the user's clipboard had";
}

TEST_F(SelectedTextTest, KeysTheUserStillHoldsAreReleasedBeforeTheCopy) {
    const auto xclip = setClipboard("the user's clipboard");
    const auto peer = startCopyPeer("+1 555 0199");
    // Control+Shift+C would not copy.
    ASSERT_EQ(kvlt::run({"xdotool", "keydown", "shift"}), 0);

    EXPECT_EQ(kvl::getSelectedText(), "+1 555 0199");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XCloseDisplay(display);
    EXPECT_EQ(std::string(keys, sizeof keys), std::string(sizeof keys, '\0')) << "a key is down";
    EXPECT_EQ(clipboardContent(), "the user's clipboard");
}

TEST_F(SelectedTextTest, LargeClipboardFormatComesBackWhole) {
    std::string blob(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (char& c : blob)
        c = static_cast<char>(random());
    const auto xclip = setClipboard(blob, "application/x-kvlt-blob");
    const auto peer = startCopyPeer("0800 123");

    EXPECT_EQ(kvl::getSelectedText(), "0800 123");
    const std::string back = clipboardContent("application/x-kvlt-blob");
    EXPECT_EQ(back.size(), blob.size());
    EXPECT_TRUE(back == blob);
}

TEST_F(SelectedTextTest, EmptyClipboardIsLeftEmpty) {
    clearSelection("CLIPBOARD");
    const auto peer = startCopyPeer("12345");

    EXPECT_EQ(kvl::getSelectedText(), "12345");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False)), 0u);
    XCloseDisplay(display);
}

TEST_F(SelectedTextTest, NothingSelectedAnywhereGivesEmptyText) {
    const auto xclip = setClipboard("kept");
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetInputFocus(display, 0, RevertToNone, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);

    EXPECT_EQ(kvl::getSelectedText(), "");
    EXPECT_EQ(clipboardContent(), "kept");
}

// Last: the clipboard window cannot be started again in this process.
TEST_F(SelectedTextTest, AfterStopTheClipboardIsNeverTaken) {
    kvl::getSelectedText();  // the window exists
    kvl::stopClipboardWindow();
    kvl::stopClipboardWindow();
    const auto xclip = setClipboard("kept");
    const auto peer = startCopyPeer("777");

    EXPECT_EQ(kvl::getSelectedText(), "");
    EXPECT_EQ(kvlt::readFile(marker), "ready\n") << "a copy keystroke without a way back";
    EXPECT_TRUE(running(xclip));
}

}  // namespace
