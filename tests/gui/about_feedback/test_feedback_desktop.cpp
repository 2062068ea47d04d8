// The Feedback dialog of the tray application on a real X server (Xvfb with the trayer tray host
// and openbox): Send stays disabled while the description is empty; the subject sets the label
// and "Send logs"; the e-mail takes 100 characters; typing stops at 65000 characters while
// Backspace still works, and a paste at the caret ends at exactly 65000; against openssl
// s_server (its certificate trusted through "feedback_ca_file") the report goes to the sender
// stand-in and the form resets; against a closed port the message box shows, the e-mail is
// stored and the text kept. The GUI library starts once per process, so the story is one test.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <wx/clipbrd.h>

#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "gui/AboutFeedback.h"
#include "gui/Gui.h"
#include "gui/tray/DialogDesktop.h"
#include "gui/tray/TrayDesktop.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/WssTestSupport.h"

namespace {

gui::FeedbackWindow* feedback() {
    return kvlt::findDialog<gui::FeedbackWindow>();
}

template <typename Read>
auto read(Read r) {
    return kvlt::onGui([r] { return r(feedback()); });
}

bool sendEnabled() {
    return read([](gui::FeedbackWindow* f) { return f->sendButton->IsEnabled(); });
}

std::size_t length() {
    return read([](gui::FeedbackWindow* f) { return f->description->GetValue().length(); });
}

void clickControl(int id) {
    kvlt::clickAt(kvlt::onGui([id] { return kvlt::controlRect(feedback(), id); }));
}

void choose(int index) {
    kvlt::onGui([index] {
        feedback()->subject->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, gui::kFeedbackSubjectId);
        event.SetInt(index);
        event.SetEventObject(feedback()->subject);
        feedback()->subject->GetEventHandler()->ProcessEvent(event);
    });
}

void showForm() {
    kvlt::onGui([] {
        feedback()->Show();
        feedback()->Raise();
    });
    kvlt::eventually([] { return kvlt::windowShown("Tavrin Selvard - Feedback"); }, 10000);
}

struct Sent {
    std::string message, email, subject;
    bool sendLogs = false;
};

}  // namespace

TEST(FeedbackDesktop, LimitsSendAndUnreachableService) {
    kvlt::TestDesktop desktop;
    ASSERT_FALSE(desktop.server.display().empty()) << "Xvfb did not start";
    curl_global_init(CURL_GLOBAL_SSL);
    cfg::liveConfig().set("analytics_host", "127.0.0.1:" + std::to_string(kvlt::freePort()));
    cfg::configureUsageReporter(cfg::Main);
    kvlt::TempDir certs{"kvl_wss_test_"};
    ASSERT_TRUE(kvlt::makeSelfSignedCert(certs));
    kvlt::PortPeer tls({"openssl", "s_server", "-www", "-accept", "127.0.0.1:{port}", "-cert",
                        certs.file("cert.pem"), "-key", certs.file("key.pem")});
    ASSERT_TRUE(tls.ready);
    cfg::liveConfig().set("feedback_host", "127.0.0.1:" + std::to_string(tls.port));
    cfg::liveConfig().set("feedback_ca_file", certs.file("cert.pem"));

    std::mutex sentMutex;
    std::vector<Sent> sent;
    gui::updateServices().sendFeedback = [&](const std::string& message, const std::string& email,
                                             const std::string& subject, bool logs) {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back({message, email, subject, logs});
    };
    const auto sentCount = [&] {
        std::lock_guard<std::mutex> lock(sentMutex);
        return sent.size();
    };

    auto openbox = kvlt::startOpenbox();
    auto trayer = kvlt::startTrayer();
    ASSERT_TRUE(kvlt::eventually([] { return !kvlt::trayPanel().empty(); }, 20000));
    gui::WxAppGui* tray = nullptr;
    gui::Gui facade(kvlt::sessionTray(tray), nullptr, nullptr);
    ASSERT_NE(tray, nullptr);

    bool disabledEmpty = false, enabledTyped = false, disabledDeleted = false;
    std::string featureLabel, bugLabel;
    bool featureLogs = true, bugLogs = false;
    std::size_t emailLength = 0, typedAtLimit = 0, afterBackspace = 0, pasted = 0;
    std::wstring pastedTail;
    bool resetHidden = false, resetEmpty = false, resetLogs = false, resetBug = false;
    bool boxShown = false, keptOpen = false;
    std::string keptText, storedEmail;
    std::size_t sentAfterFailure = 99;
    std::thread script([&] {
        if (!kvlt::guiRunning() || kvlt::settledIcon().empty())
            return facade.closeApp();
        showForm();
        disabledEmpty = !sendEnabled();
        clickControl(gui::kFeedbackDescriptionId);
        kvlt::run({"xdotool", "type", "a"});
        enabledTyped = kvlt::eventually(sendEnabled, 5000);
        kvlt::run({"xdotool", "key", "BackSpace"});
        disabledDeleted = kvlt::eventually([] { return !sendEnabled(); }, 5000);

        choose(1);
        featureLabel = read(
            [](gui::FeedbackWindow* f) { return f->descriptionLabel->GetLabel().utf8_string(); });
        featureLogs = read([](gui::FeedbackWindow* f) { return f->sendLogs->GetValue(); });
        choose(0);
        bugLabel = read(
            [](gui::FeedbackWindow* f) { return f->descriptionLabel->GetLabel().utf8_string(); });
        bugLogs = read([](gui::FeedbackWindow* f) { return f->sendLogs->GetValue(); });

        // The e-mail takes 100 characters.
        kvlt::onGui([] { feedback()->email->ChangeValue(wxString()); });
        clickControl(gui::kFeedbackEmailId);
        kvlt::run({"xdotool", "type", "--delay", "2", std::string(110, 'e')});
        ::usleep(300000);
        emailLength = read([](gui::FeedbackWindow* f) { return f->email->GetValue().length(); });

        // Typing stops at the limit; Backspace still works.
        kvlt::onGui([] {
            feedback()->description->SetValue(wxString(gui::kDescriptionLimit - 1, 'a'));
            feedback()->description->SetFocus();
            feedback()->description->SetInsertionPointEnd();
        });
        kvlt::run({"xdotool", "type", "--delay", "50", "xyz"});
        ::usleep(300000);
        typedAtLimit = length();
        kvlt::run({"xdotool", "key", "BackSpace"});
        kvlt::eventually([] { return length() < gui::kDescriptionLimit; }, 5000);
        afterBackspace = length();

        // A paste at the caret ends at the limit.
        kvlt::onGui([] {
            feedback()->description->SetValue(wxString(gui::kDescriptionLimit - 10, 'a'));
            feedback()->description->SetInsertionPointEnd();
            if (wxTheClipboard->Open()) {
                wxTheClipboard->SetData(new wxTextDataObject(wxString(20, 'b')));
                wxTheClipboard->Close();
            }
        });
        kvlt::run({"xdotool", "key", "ctrl+v"});
        kvlt::eventually([] { return length() == gui::kDescriptionLimit; }, 5000);
        pasted = length();
        pastedTail = read([](gui::FeedbackWindow* f) {
            return f->description->GetValue().ToStdWstring().substr(gui::kDescriptionLimit - 12);
        });

        // Sent: the report reaches the sender and the form resets.
        kvlt::onGui([] {
            feedback()->description->SetValue("It rings twice");
            feedback()->email->ChangeValue("me@example.test");
        });
        choose(1);
        clickControl(gui::kFeedbackSendId);
        kvlt::eventually([&] { return sentCount() == 1; }, 15000);
        resetHidden = kvlt::eventually(
            [] { return !read([](gui::FeedbackWindow* f) { return f->IsShown(); }); }, 5000);
        resetEmpty = length() == 0;
        resetBug = read([](gui::FeedbackWindow* f) { return f->subject->GetSelection() == 0; });
        resetLogs = read([](gui::FeedbackWindow* f) { return f->sendLogs->GetValue(); });

        // A closed port: the message box, the e-mail stored, the text kept.
        cfg::liveConfig().set("feedback_host", "127.0.0.1:" + std::to_string(kvlt::freePort()));
        showForm();
        kvlt::onGui([] {
            feedback()->description->SetValue("Still here");
            feedback()->email->ChangeValue("keep@example.test");
        });
        clickControl(gui::kFeedbackSendId);
        boxShown = kvlt::eventually([] { return kvlt::windowShown("Tavrin Selvard"); }, 15000);
        kvlt::commandOutput(kvlt::withDeadline(
            "xdotool search --onlyvisible --name '^Tavrin Selvard$' windowactivate --sync"));
        kvlt::run({"xdotool", "key", "Return"});
        kvlt::eventually([] { return !kvlt::windowShown("Tavrin Selvard"); }, 10000);
        keptOpen = read([](gui::FeedbackWindow* f) { return f->IsShown(); });
        keptText =
            read([](gui::FeedbackWindow* f) { return f->description->GetValue().utf8_string(); });
        storedEmail = cfg::liveConfig().get("feedbackEmail", "").get<std::string>();
        sentAfterFailure = sentCount();
        facade.closeApp();
    });
    facade.run(0, nullptr);
    script.join();

    ASSERT_TRUE(tray->ranDesktop());
    EXPECT_TRUE(disabledEmpty);
    EXPECT_TRUE(enabledTyped);
    EXPECT_TRUE(disabledDeleted);
    EXPECT_EQ(featureLabel, "Describe your idea");
    EXPECT_FALSE(featureLogs);
    EXPECT_EQ(bugLabel, "Can you describe the bug you encountered?");
    EXPECT_TRUE(bugLogs);
    EXPECT_EQ(emailLength, 100u);
    EXPECT_EQ(typedAtLimit, gui::kDescriptionLimit) << "one key passes, the rest are refused";
    EXPECT_EQ(afterBackspace, gui::kDescriptionLimit - 1);
    EXPECT_EQ(pasted, gui::kDescriptionLimit);
    EXPECT_TRUE(pastedTail == L"aa" + std::wstring(10, L'b'));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "It rings twice");
    EXPECT_EQ(sent[0].email, "me@example.test");
    EXPECT_EQ(sent[0].subject, "Feature");
    EXPECT_FALSE(sent[0].sendLogs);
    EXPECT_TRUE(resetHidden);
    EXPECT_TRUE(resetEmpty);
    EXPECT_TRUE(resetBug);
    EXPECT_TRUE(resetLogs);
    EXPECT_TRUE(boxShown);
    EXPECT_TRUE(keptOpen);
    EXPECT_EQ(keptText, "Still here");
    EXPECT_EQ(storedEmail, "keep@example.test");
    EXPECT_EQ(sentAfterFailure, 1u);
}
