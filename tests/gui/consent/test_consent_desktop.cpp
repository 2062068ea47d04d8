// The consent dialogs of the tray application on a real X server (Xvfb with openbox): the
// connection request names the origin, takes no click for its first 0.5 s, answers Allow or Block
// to the service, blocks on Return (Block is the default and has the focus), decides nothing when
// its close box closes it, and a newer request replaces an open one, whose origin is dismissed.
// The allow-control and stop-sharing questions send their decisions to the "screensharing" owner.
// The GUI library starts once per process, so the whole story is one test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/Gui.h"
#include "gui/tray/DialogDesktop.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"

namespace {

using Answer = std::pair<std::string, gui::ConsentAnswer>;

template <typename T>
struct Recorded {
    std::mutex mutex;
    std::vector<T> values;
    void add(T value) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(std::move(value));
    }
    std::vector<T> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::size_t size() { return get().size(); }
};

// What the shown connection request says, "" when it is hidden (GUI thread).
std::string shownRequest() {
    auto* dialog = kvlt::findDialog<gui::ConnectionAlertWindow>();
    if (!dialog || !dialog->IsShown())
        return {};
    // The message is wrapped to the dialog's width: its lines joined.
    std::string text = dialog->text->GetLabel().utf8_string();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

bool shownOnly(wxWindow* dialog) {
    return dialog && dialog->IsShown();
}

}  // namespace

TEST(ConsentDesktop, QuestionsTakeInputLateDefaultToBlockAndReportTheirAnswers) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    auto openbox = kvlt::startOpenbox();

    Recorded<Answer> answers;
    Recorded<std::uint64_t> sharing;
    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(kvlt::sessionTray(tray), nullptr,
                    [&answers](const std::string& origin, gui::ConsentAnswer answer) {
                        answers.add({origin, answer});
                    });
    ASSERT_NE(tray, nullptr);
    facade.setMenuItems(
        "screensharing", [&sharing](std::uint64_t id) { sharing.add(id); }, [](gui::MenuItems&) {});

    std::string named, early, replacedText;
    bool shownAfterEarlyClick = false, hiddenAfterAllow = false;
    std::vector<Answer> afterEarly, afterReturn, afterClose, afterReplace;
    std::vector<std::uint64_t> controlClicks, afterContinue, sharingAfterRequests;
    Recorded<gui::ControlAnswer> controlAnswers;
    std::string requestText;
    bool stopShown = false;
    std::string controlText;
    std::vector<std::string> permissionTexts;
    int permissionsClosed = 0;
    std::thread script([&] {
        if (!kvlt::guiRunning())
            return facade.closeApp();
        const auto allowButton = [] {
            return kvlt::onGui([] {
                return kvlt::controlRect(kvlt::findDialog<gui::ConnectionAlertWindow>(),
                                         gui::kConnectionAllowId);
            });
        };

        // A click at once does nothing; one after the half second allows.
        facade.showConnectionAlert("https://unknown.example");
        kvlt::eventually([] { return !kvlt::onGui(shownRequest).empty(); }, 10000);
        kvlt::clickAt(allowButton());
        ::usleep(700000);
        named = kvlt::onGui(shownRequest);
        shownAfterEarlyClick = !named.empty();
        afterEarly = answers.get();
        kvlt::clickAt(allowButton());
        kvlt::eventually([&] { return answers.size() >= 1; }, 10000);
        hiddenAfterAllow = kvlt::onGui(shownRequest).empty();

        // Return answers with the default button: Block.
        facade.showConnectionAlert("https://return.example");
        kvlt::eventually([] { return !kvlt::onGui(shownRequest).empty(); }, 10000);
        ::usleep(800000);
        // Keys through the X test extension to the focused window (an event sent to a window is
        // marked synthetic, and GTK ignores it).
        kvlt::commandOutput(kvlt::withDeadline(
            "xdotool search --onlyvisible --name '^Tavrin$' windowactivate --sync"));
        kvlt::run({"xdotool", "key", "Return"});
        kvlt::eventually([&] { return answers.size() >= 2; }, 10000);
        afterReturn = answers.get();

        // The close box decides nothing: the request is dismissed.
        facade.showConnectionAlert("https://closed.example");
        kvlt::eventually([] { return !kvlt::onGui(shownRequest).empty(); }, 10000);
        // Asked again until the window manager has taken the window on.
        kvlt::eventually(
            [&] {
                kvlt::run({"wmctrl", "-c", "Tavrin"});
                return kvlt::eventually([&] { return answers.size() >= 3; }, 1000);
            },
            10000);
        afterClose = answers.get();

        // A newer request replaces the open one: only the second is named and answered.
        facade.showConnectionAlert("https://first.example");
        facade.showConnectionAlert("https://second.example");
        kvlt::eventually(
            [] { return kvlt::onGui(shownRequest).find("second") != std::string::npos; }, 10000);
        replacedText = kvlt::onGui(shownRequest);
        ::usleep(700000);
        kvlt::clickAt(allowButton());
        kvlt::eventually([&] { return answers.size() >= 5; }, 10000);
        afterReplace = answers.get();

        // Remote control: each button goes to "screensharing".
        for (int id : {gui::kAllowControlId, gui::kAllowControlOnceId, gui::kBlockControlId}) {
            facade.showAllowControlWindow("relay.example asks to control display 1");
            kvlt::eventually(
                [] {
                    return kvlt::onGui([] {
                        auto* d = kvlt::findDialog<gui::AllowControlWindow>();
                        return shownOnly(d) && d->armed();
                    });
                },
                10000);
            controlText = kvlt::onGui([] {
                return kvlt::findDialog<gui::AllowControlWindow>()->text->GetLabel().utf8_string();
            });
            const std::size_t before = sharing.size();
            kvlt::clickAt(kvlt::onGui([id] {
                return kvlt::controlRect(kvlt::findDialog<gui::AllowControlWindow>(), id);
            }));
            kvlt::eventually([&] { return sharing.size() > before; }, 10000);
        }
        controlClicks = sharing.get();

        // A remote-control request of a web application: the buttons answer it, not the menu
        // owner; the close box and a newer request leave it unanswered.
        const auto controlShown = [] {
            return kvlt::onGui([] {
                auto* d = kvlt::findDialog<gui::AllowControlWindow>();
                return shownOnly(d) && d->armed();
            });
        };
        for (int id : {gui::kAllowControlId, gui::kAllowControlOnceId, gui::kBlockControlId}) {
            const std::size_t before = controlAnswers.size();
            facade.showControlRequest("https://app.example", [&](gui::ControlAnswer answer) {
                controlAnswers.add(answer);
            });
            kvlt::eventually(controlShown, 10000);
            requestText = kvlt::onGui([] {
                return kvlt::findDialog<gui::AllowControlWindow>()->text->GetLabel().utf8_string();
            });
            kvlt::clickAt(kvlt::onGui([id] {
                return kvlt::controlRect(kvlt::findDialog<gui::AllowControlWindow>(), id);
            }));
            kvlt::eventually([&] { return controlAnswers.size() > before; }, 10000);
        }
        facade.showControlRequest("https://first.example",
                                  [&](gui::ControlAnswer answer) { controlAnswers.add(answer); });
        facade.showControlRequest("https://closed.example",
                                  [&](gui::ControlAnswer answer) { controlAnswers.add(answer); });
        kvlt::eventually(controlShown, 10000);
        kvlt::run({"wmctrl", "-c", "Tavrin"});
        kvlt::eventually([&] { return controlAnswers.size() >= 5; }, 10000);
        sharingAfterRequests = sharing.get();

        // Stop sharing: Continue sends nothing, Stop sends 10705.
        for (int id : {gui::kContinueSharingId, gui::kStopSharingId}) {
            facade.showStopScreenSharingWindow();
            kvlt::eventually(
                [] {
                    return kvlt::onGui([] {
                        auto* d = kvlt::findDialog<gui::StopScreenSharingWindow>();
                        return shownOnly(d) && d->armed();
                    });
                },
                10000);
            stopShown = true;
            kvlt::clickAt(kvlt::onGui([id] {
                return kvlt::controlRect(kvlt::findDialog<gui::StopScreenSharingWindow>(), id);
            }));
            kvlt::eventually(
                [] {
                    return !kvlt::onGui(
                        [] { return shownOnly(kvlt::findDialog<gui::StopScreenSharingWindow>()); });
                },
                10000);
            if (id == gui::kContinueSharingId)
                afterContinue = sharing.get();
        }
        kvlt::eventually([&] { return sharing.size() >= 4; }, 10000);

        // The permissions question: the message names what is missing; its pane button closes it
        // (no such pane here).
        const auto permissions = [] {
            return kvlt::onGui([] {
                auto* d = kvlt::findDialog<gui::ApplePermissionsWindow>();
                return std::make_pair(shownOnly(d) && d->armed(),
                                      d ? d->text->GetLabel().utf8_string() : std::string());
            });
        };
        for (int id : {gui::kOpenPaneId, gui::kIgnoreId}) {
            facade.setApplePermissions(false, true);
            kvlt::eventually([&] { return permissions().first; }, 10000);
            permissionTexts.push_back(permissions().second);
            kvlt::clickAt(kvlt::onGui([id] {
                return kvlt::controlRect(kvlt::findDialog<gui::ApplePermissionsWindow>(), id);
            }));
            kvlt::eventually(
                [] {
                    return !kvlt::onGui(
                        [] { return shownOnly(kvlt::findDialog<gui::ApplePermissionsWindow>()); });
                },
                10000);
            permissionsClosed += kvlt::onGui([] {
                return shownOnly(kvlt::findDialog<gui::ApplePermissionsWindow>());
            })
                                     ? 0
                                     : 1;
        }
        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();

    ASSERT_TRUE(tray->ranDesktop());
    EXPECT_EQ(named,
              "The website \"https://unknown.example\" would like to connect to Tavrin Selvard");
    EXPECT_TRUE(shownAfterEarlyClick) << "a click within 0.5 s does nothing";
    EXPECT_TRUE(afterEarly.empty());
    ASSERT_FALSE(afterReturn.empty());
    EXPECT_EQ(afterReturn[0], Answer("https://unknown.example", gui::ConsentAnswer::Allow));
    EXPECT_TRUE(hiddenAfterAllow);
    EXPECT_EQ(afterReturn.back(), Answer("https://return.example", gui::ConsentAnswer::Block));
    EXPECT_EQ(afterClose.back(), Answer("https://closed.example", gui::ConsentAnswer::Dismissed));
    EXPECT_NE(replacedText.find("\"https://second.example\""), std::string::npos) << replacedText;
    ASSERT_EQ(afterReplace.size(), 5u);
    EXPECT_EQ(afterReplace[3], Answer("https://first.example", gui::ConsentAnswer::Dismissed));
    EXPECT_EQ(afterReplace[4], Answer("https://second.example", gui::ConsentAnswer::Allow));
    EXPECT_EQ(controlText,
              "Remote user would like to change your screen\nsharing remote control and monitor "
              "settings.\n\nrelay.example asks to control display 1");
    EXPECT_EQ(controlClicks, (std::vector<std::uint64_t>{10701, 10702, 10703}));
    EXPECT_NE(requestText.find("\"https://app.example\""), std::string::npos) << requestText;
    EXPECT_EQ(controlAnswers.get(), (std::vector<gui::ControlAnswer>{
                                        gui::ControlAnswer::Allow, gui::ControlAnswer::AllowOnce,
                                        gui::ControlAnswer::Block, gui::ControlAnswer::Unanswered,
                                        gui::ControlAnswer::Unanswered}));
    EXPECT_EQ(sharingAfterRequests, controlClicks) << "the requests' buttons reach no menu owner";
    EXPECT_TRUE(stopShown);
    EXPECT_EQ(afterContinue, (std::vector<std::uint64_t>{10701, 10702, 10703}));
    EXPECT_EQ(sharing.get(), (std::vector<std::uint64_t>{10701, 10702, 10703, 10705}));
    EXPECT_EQ(permissionTexts,
              (std::vector<std::string>(
                  2, "Permissions are missing. Please, grant Accessibility permission.")));
    EXPECT_EQ(permissionsClosed, 2);
}
