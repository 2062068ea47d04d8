#include "gui/wx/WxAppGui.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include <wx/app.h>
#include <wx/colour.h>
#include <wx/gdicmn.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/init.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/taskbar.h>
#include <wx/utils.h>

#include "common/AppsHelper.h"
#include "common/desktop/Notifications.h"
#include "config/LiveConfig.h"
#include "ext/shell/Command.h"
#include "gui/AboutFeedback.h"
#include "gui/Gui.h"
#include "gui/SettingsSwitches.h"
#include "gui/UpdateWizard.h"
#include "gui/Whitelist.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/GuiDisplay.h"
#include "gui/wx/TrayPictures.h"
#include "logging/Log.h"
#include "platform/PlatformApi.h"
#include "utils/Singleton.h"
#include "utils/SystemInfo.h"
#include "utils/UsageEvents.h"
#include "utils/UsageReporter.h"

namespace gui {

namespace {

constexpr int kBaseSize = 128;
constexpr int kPresenceSize = 64;
// How long a lost X server may keep the GUI loop from ending: 40 x 50 ms.
constexpr int kLostGraceSteps = 40;
constexpr const char* kScreenSharingOwner = "screensharing";

wxImage loadPicture(const pictures::Picture& picture, int size) {
    wxMemoryInputStream in(picture.data, picture.size);
    wxImage image(in, wxBITMAP_TYPE_PNG);
    if (image.IsOk())
        image.Rescale(size, size, wxIMAGE_QUALITY_HIGH);
    return image;
}

void appendLines(wxMenu* menu, const std::vector<MenuLine>& lines) {
    for (const MenuLine& line : lines) {
        switch (line.kind) {
            case MenuLine::Kind::Submenu: {
                auto* submenu = new wxMenu;
                appendLines(submenu, line.children);
                menu->AppendSubMenu(submenu, fromUtf8(line.text));
                break;
            }
            case MenuLine::Kind::Check:
                menu->AppendCheckItem(line.id, fromUtf8(line.text), wxString())
                    ->Check(line.checked);
                break;
            case MenuLine::Kind::Item:
                menu->Append(line.id, fromUtf8(line.text), wxString());
                break;
            case MenuLine::Kind::Separator:
                menu->AppendSeparator();
                break;
        }
    }
}

// Closes a popup menu that is open (GTK runs it in a loop of its own until it closes). The
// toolkit's function is looked up at run time: the build has the GUI library's headers only.
void closeOpenMenu(wxMenu* menu) {
    using Popdown = void (*)(void*);
    static const auto popdown =
        reinterpret_cast<Popdown>(::dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    if (menu && menu->m_menu && popdown)
        popdown(menu->m_menu);
}

// The library's failed checks are logged; a background program shows no message box for them.
void logAssert(const wxString& file, int line, const wxString& function, const wxString& condition,
               const wxString& message) {
    KLOG_WARN("GUI library check failed: {} ({}) in {} at {}:{}", condition.utf8_string(),
              message.utf8_string(), function.utf8_string(), file.utf8_string(), line);
}

}  // namespace

// The icon in the notification area; its menu comes from the application's filler.
class TrayIcon : public wxTaskBarIcon {
  public:
    explicit TrayIcon(std::function<void(wxMenu*)> filler) : menuFiller(std::move(filler)) {}

    bool PopupMenu(wxMenu* menu) override {
        openMenu = menu;
        const bool shown = wxTaskBarIcon::PopupMenu(menu);
        openMenu = nullptr;
        return shown;
    }
    // The menu shown now, null when none.
    wxMenu* openMenu = nullptr;

  protected:
    wxMenu* CreatePopupMenu() override {
        auto* menu = new wxMenu;
        if (menuFiller)
            menuFiller(menu);
        menu->Append(kSettingsMenuId, "&Settings", wxString());
        menu->AppendSeparator();
        menu->Append(kAboutMenuId, "&About", wxString());
        return menu;
    }

  private:
    std::function<void(wxMenu*)> menuFiller;
};

// The GUI library's application object; lives from run until the library's cleanup deletes it.
// Everything here runs on the GUI thread.
class TrayApp : public wxApp {
  public:
    explicit TrayApp(WxAppGui& owner_) : owner(owner_) {
        KLOG_INFO("wxWidgets version: {}.{}.{}", wxMAJOR_VERSION, wxMINOR_VERSION,
                  wxRELEASE_NUMBER);
    }
    ~TrayApp() override {
        if (display)
            unwatchGuiDisplay(display);
        owner.appGone();
    }

    bool OnInit() override {
        wxImage::AddHandler(new wxPNGHandler);
        wxTheColourDatabase->AddColour("URL BLUE", wxColour(24, 141, 255, 255));
        display = wxGetDisplay();
        // GDK would end the process when the X server goes away; the loop ends instead.
        watchGuiDisplay(display, [this] {
            owner.lost = true;
            watchLoopEnd();
            // An open menu runs a loop of its own that waits for the gone server, and GTK cannot
            // close it without one.
            if (trayIcon && trayIcon->openMenu) {
                KLOG_ERROR("the X server went away with the tray menu open: ending the process");
                ::_exit(1);
            }
            if (IsMainLoopRunning())
                ExitMainLoop();
        });
        initTray();
        KLOG_INFO("clearing system tray of any old korvel icons");
        started = true;
        owner.appReady();
        return true;
    }

    // GTK may be caught in a request that waits for the gone server (it looks up the server time
    // when the tray host went away at the same moment); when the loop has not ended after a grace
    // period the process ends, so that the instance never hangs on a desktop that is gone.
    static void watchLoopEnd() {
        std::thread([] {
            for (int i = 0; i < kLostGraceSteps && !loopEnded.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (loopEnded.load())
                return;
            KLOG_ERROR("the GUI library is stuck on the lost X server: ending the process");
            ::_exit(1);
        }).detach();
    }
    static std::atomic<bool> loopEnded;

    int OnExit() override {
        loopEnded = true;
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        destroyDialogs();
        delete trayIcon;
        trayIcon = nullptr;
        return wxApp::OnExit();
    }

    void initTray() {
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        KLOG_INFO("Tray-Icon init");
        createDialogs();
        createTrayIcon();
    }

    // The dialogs, hidden; under dialogMutex.
    void createDialogs() {
        wxIcon icon;
        const wxImage picture = loadPicture(pictures::app(), kBaseSize);
        if (picture.IsOk())
            icon.CopyFromBitmap(wxBitmap(picture));
        createSettingsWindow(icon);
        createPromptWindows(icon);
        createAboutAndFeedback(icon);
        dialogIcon = icon;
        headsetUpdateWindow = makeUpdateWindow(icon);
        // A close box hides a dialog and decides nothing.
        for (wxDialog* dialog : std::initializer_list<wxDialog*>{
                 settingsWindow, applePermissionsWindow, stopScreenSharingWindow,
                 restrictedRecordingWindow, aboutWindow, feedbackWindow})
            dialog->Bind(wxEVT_CLOSE_WINDOW, [dialog](wxCloseEvent&) { dialog->Hide(); });

        SettingsHooks hooks;
        hooks.click = [this](const std::string& to, std::uint64_t id) { clickOwner(to, id); };
        hooks.clearPresence = [this] { owner.setPresence(std::string()); };
        switches = std::make_unique<SettingsSwitches>(std::move(hooks));
    }

    // The settings dialog with its whitelist rows' remove picture, its switches and Update bound.
    void createSettingsWindow(const wxIcon& icon) {
        wxMemoryInputStream removeData(pictures::remove().data, pictures::remove().size);
        const wxImage removePicture(removeData, wxBITMAP_TYPE_PNG);
        settingsWindow = new SettingsWindow(icon, wxBitmap(removePicture), kvl::isSilentMode());
        settingsWindow->Bind(wxEVT_BUTTON, &TrayApp::onWhitelistRemove, this);
        settingsWindow->Bind(wxEVT_CHECKBOX, &TrayApp::onWhitelistCheckbox, this);
        settingsWindow->Bind(wxEVT_CHECKBOX, &TrayApp::onOutlookCheckbox, this, kOutlookBoxId);
        settingsWindow->Bind(wxEVT_CHECKBOX, &TrayApp::onHeadsetCheckbox, this, kHeadsetBoxId);
        settingsWindow->Bind(wxEVT_CHECKBOX, &TrayApp::onEposCheckbox, this, kEposBoxId);
        settingsWindow->Bind(wxEVT_CHECKBOX, &TrayApp::onAutoUpdateCheckbox, this,
                             kAutoUpdateBoxId);
        settingsWindow->Bind(wxEVT_BUTTON, &TrayApp::onFirmwareUpdateButton, this, kUpdateButtonId);
    }

    // The questions and notices: a connection to allow, the permissions, remote control, the
    // screen sharing to stop, a restricted recording.
    void createPromptWindows(const wxIcon& icon) {
        connectionAlertWindow = new ConnectionAlertWindow(icon);
        connectionAlertWindow->Bind(wxEVT_BUTTON, &TrayApp::onConnectionAllow, this,
                                    kConnectionAllowId);
        connectionAlertWindow->Bind(wxEVT_BUTTON, &TrayApp::onConnectionBlock, this,
                                    kConnectionBlockId);
        connectionAlertWindow->Bind(wxEVT_CLOSE_WINDOW, &TrayApp::onConnectionClose, this);
        applePermissionsWindow = new ApplePermissionsWindow;
        applePermissionsWindow->Bind(wxEVT_BUTTON, &TrayApp::onOpenPreferencesPane, this,
                                     kOpenPaneId);
        applePermissionsWindow->Bind(wxEVT_BUTTON, &TrayApp::onPermissionsIgnore, this, kIgnoreId);
        allowControlWindow = new AllowControlWindow(icon);
        allowControlWindow->Bind(wxEVT_BUTTON, &TrayApp::onAllowControlButton, this,
                                 kAllowControlId, kBlockControlId);
        allowControlWindow->Bind(wxEVT_CLOSE_WINDOW, &TrayApp::onAllowControlClose, this);
        stopScreenSharingWindow = new StopScreenSharingWindow(icon);
        stopScreenSharingWindow->Bind(wxEVT_BUTTON, &TrayApp::onStopScreenSharingButton, this,
                                      kStopSharingId, kContinueSharingId);
        restrictedRecordingWindow = new RestrictedRecordingWindow;
        restrictedRecordingWindow->Bind(wxEVT_BUTTON, &TrayApp::onRestrictedRecordingButton, this,
                                        kRecordingButtonId);
    }

    // The About box (the parent of notifications) and the feedback form.
    void createAboutAndFeedback(const wxIcon& icon) {
        aboutWindow =
            new AboutWindow(icon, loadPicture(pictures::app(), kBaseSize), kvl::isSilentMode());
        aboutWindow->Bind(wxEVT_BUTTON, &TrayApp::onAboutUpdate, this, kAboutUpdateId);
        aboutWindow->Bind(wxEVT_BUTTON, &TrayApp::onAboutFeedback, this, kAboutFeedbackId);
        aboutWindow->Bind(wxEVT_BUTTON, &TrayApp::onAboutLogs, this, kAboutLogsId);
        aboutWindow->Bind(wxEVT_BUTTON, &TrayApp::onAboutClose, this, kAboutCloseId);
        aboutWindow->Bind(wxEVT_HYPERLINK, &TrayApp::onAboutLink, this, kAboutLinkId);
        kvl::notificationParent() = aboutWindow;
        feedbackWindow = new FeedbackWindow(icon);
        feedbackWindow->Bind(wxEVT_CHOICE, &FeedbackWindow::onSubject, feedbackWindow,
                             kFeedbackSubjectId);
        feedbackWindow->Bind(wxEVT_BUTTON, &FeedbackWindow::onSend, feedbackWindow,
                             kFeedbackSendId);
        feedbackWindow->Bind(wxEVT_TEXT, &FeedbackWindow::onDescriptionChanged, feedbackWindow,
                             kFeedbackDescriptionId);
        feedbackWindow->Bind(wxEVT_TEXT_PASTE, &FeedbackWindow::onDescriptionPaste, feedbackWindow,
                             kFeedbackDescriptionId);
    }

    // The update wizard, hidden, its buttons and close box bound.
    HeadsetUpdateWindow* makeUpdateWindow(const wxIcon& icon) {
        auto* wizard = new HeadsetUpdateWindow(icon);
        wizard->Bind(wxEVT_BUTTON, &HeadsetUpdateWindow::onCloseButton, wizard,
                     kUpdateWindowCloseId);
        wizard->Bind(wxEVT_CLOSE_WINDOW, &TrayApp::onUpdateWindowClose, this);
        return wizard;
    }

    // Destroys the dialogs; under dialogMutex.
    void destroyDialogs() {
        const auto destroy = [](auto*& dialog) {
            if (dialog) {
                dialog->Hide();
                dialog->Destroy();
                dialog = nullptr;
            }
        };
        destroy(settingsWindow);
        destroy(connectionAlertWindow);
        destroy(applePermissionsWindow);
        destroy(allowControlWindow);
        if (controlAnswer) {
            controlAnswer(ControlAnswer::Unanswered);
            controlAnswer = nullptr;
        }
        destroy(stopScreenSharingWindow);
        destroy(restrictedRecordingWindow);
        kvl::notificationParent() = nullptr;
        destroy(aboutWindow);
        destroy(feedbackWindow);
        destroy(headsetUpdateWindow);
    }

    // A decision for an owner of the tray menu, delivered under dialogMutex.
    void clickOwner(const std::string& to, std::uint64_t id) {
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        owner.menuRegistry.click(to, id);
    }

    // ---- the connection request

    // Under dialogMutex; the origin whose request was put aside, empty when none.
    std::string showConnectionAlert(const std::string& origin) {
        KLOG_INFO("asking the user whether origin '{}' may connect", origin);
        std::string replaced;
        if (connectionAlertWindow->IsShown() && connectionAlertWindow->origin != origin)
            replaced = connectionAlertWindow->origin;
        connectionAlertWindow->setOrigin(origin);
        connectionAlertWindow->present();
        return replaced;
    }

    void answerConnection(bool allow) {
        KLOG_INFO("user clicked the '{}' button", allow ? "Allow" : "Block");
        std::string origin;
        {
            std::lock_guard<std::mutex> lock(owner.dialogMutex);
            if (!connectionAlertWindow || !connectionAlertWindow->armed())
                return;
            connectionAlertWindow->Hide();
            origin = std::move(connectionAlertWindow->origin);
            connectionAlertWindow->origin.clear();
        }
        if (origin.empty())
            return;
        // The service records the decision in "whitelist" and admits or refuses the origin's
        // connections.
        if (owner.callbacks_.connectionAnswer)
            owner.callbacks_.connectionAnswer(origin,
                                              allow ? ConsentAnswer::Allow : ConsentAnswer::Block);
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (settingsWindow && settingsWindow->IsShown()) {
            settingsWindow->setWhitelist(getWhitelist(cfg::liveConfig()));
            settingsWindow->Refresh();
        }
    }

    void onConnectionAllow(wxCommandEvent&) { answerConnection(true); }
    void onConnectionBlock(wxCommandEvent&) { answerConnection(false); }

    void onConnectionClose(wxCloseEvent&) {
        std::string origin;
        {
            std::lock_guard<std::mutex> lock(owner.dialogMutex);
            if (!connectionAlertWindow)
                return;
            connectionAlertWindow->Hide();
            origin = std::move(connectionAlertWindow->origin);
            connectionAlertWindow->origin.clear();
        }
        if (origin.empty())
            return;
        KLOG_INFO("user closed the connection request for '{}'", origin);
        if (owner.callbacks_.connectionAnswer)
            owner.callbacks_.connectionAnswer(origin, ConsentAnswer::Dismissed);
    }

    // ---- screen sharing and permissions

    void onAllowControlButton(wxCommandEvent& event) {
        KLOG_INFO("user pressed button on AllowControlWindow: {}", event.GetId());
        ControlAnswerHandler answer;
        {
            std::lock_guard<std::mutex> lock(owner.dialogMutex);
            if (!allowControlWindow || !allowControlWindow->armed())
                return;
            allowControlWindow->Hide();
            answer = std::move(controlAnswer);
            controlAnswer = nullptr;
            // The screen-sharing integration's own question goes to its menu owner.
            if (!answer) {
                owner.menuRegistry.click(kScreenSharingOwner,
                                         static_cast<std::uint64_t>(event.GetId()));
                return;
            }
        }
        const int id = event.GetId();
        answer(id == kAllowControlId       ? ControlAnswer::Allow
               : id == kAllowControlOnceId ? ControlAnswer::AllowOnce
                                           : ControlAnswer::Block);
    }

    // The close box answers a remote-control request as unanswered: a refusal nobody stored.
    void onAllowControlClose(wxCloseEvent&) {
        ControlAnswerHandler answer;
        {
            std::lock_guard<std::mutex> lock(owner.dialogMutex);
            if (!allowControlWindow)
                return;
            allowControlWindow->Hide();
            answer = std::move(controlAnswer);
            controlAnswer = nullptr;
        }
        if (answer)
            answer(ControlAnswer::Unanswered);
    }

    void onStopScreenSharingButton(wxCommandEvent& event) {
        if (!stopScreenSharingWindow || !stopScreenSharingWindow->armed())
            return;
        KLOG_INFO("user pressed button on StopScreenSharingWindow: {}", event.GetId());
        if (event.GetId() == kStopSharingId)
            clickOwner(kScreenSharingOwner, kStopSharingId);
        stopScreenSharingWindow->Hide();
    }

    void onRestrictedRecordingButton(wxCommandEvent& event) {
        KLOG_INFO("user pressed button on RestrictedRecordingWindow: {}", event.GetId());
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (!restrictedRecordingWindow || !restrictedRecordingWindow->armed())
            return;
        restrictedRecordingWindow->Hide();
        owner.menuRegistry.click(kScreenSharingOwner, kRecordingButtonId);
    }

    void onOpenPreferencesPane(wxCommandEvent&) {
        KLOG_INFO("user clicked the 'Open Preferences Pane' button");
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (!applePermissionsWindow || !applePermissionsWindow->armed())
            return;
        if (!applePermissionsWindow->accessibility) {
            const int rc = kvl_platform_open_apple_accessibility_pane();
            KLOG_ERROR("couldn't open Accessibility preferences pane, rcode {}", rc);
        } else if (!applePermissionsWindow->contacts) {
            const int rc = kvl_platform_open_apple_contacts_pane();
            KLOG_ERROR("couldn't open Contacts preferences pane, rcode {}", rc);
        }
        applePermissionsWindow->Hide();
    }

    void onPermissionsIgnore(wxCommandEvent&) {
        KLOG_INFO("user clicked the 'Ignore' button");
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (applePermissionsWindow && applePermissionsWindow->armed())
            applePermissionsWindow->Hide();
    }

    // ---- Settings

    void onWhitelistCheckbox(wxCommandEvent& event) {
        const int id = event.GetId();
        if (id < WhitelistRow::kCheckBase ||
            id >= WhitelistRow::kCheckBase + WhitelistRow::kMaxRows) {
            event.Skip();
            return;
        }
        KLOG_INFO("user selected an item from 'Allow' (security record) dropdown");
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (!settingsWindow)
            return;
        const std::string url = settingsWindow->whitelistUrlAt(id, WhitelistRow::kCheckBase);
        setWhitelistRecord(cfg::liveConfig(), url, event.IsChecked(), true);
    }

    void onWhitelistRemove(wxCommandEvent& event) {
        const int id = event.GetId();
        if (id < WhitelistRow::kRemoveBase ||
            id >= WhitelistRow::kRemoveBase + WhitelistRow::kMaxRows) {
            event.Skip();
            return;
        }
        KLOG_INFO("user clicked the 'Remove' (security record) button");
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (!settingsWindow)
            return;
        const std::string url = settingsWindow->whitelistUrlAt(id, WhitelistRow::kRemoveBase);
        if (removeWhitelistRecord(cfg::liveConfig(), url)) {
            // The rows go with the button whose event runs now: rebuilt once it has returned.
            CallAfter([this] {
                std::lock_guard<std::mutex> after(owner.dialogMutex);
                if (settingsWindow)
                    settingsWindow->setWhitelist(getWhitelist(cfg::liveConfig()));
            });
        }
    }

    void onHeadsetCheckbox(wxCommandEvent& event) {
        if (!settingsWindow)
            return;
        settingsWindow->headsetBox->SetValue(switches->headsetChanged(event.IsChecked()));
        settingsWindow->updateEposCheckbox();
    }

    void onEposCheckbox(wxCommandEvent& event) {
        if (settingsWindow)
            settingsWindow->eposBox->SetValue(switches->eposChanged(event.IsChecked()));
    }

    void onOutlookCheckbox(wxCommandEvent& event) {
        if (settingsWindow)
            settingsWindow->outlookBox->SetValue(switches->outlookChanged(event.IsChecked()));
    }

    void onAutoUpdateCheckbox(wxCommandEvent& event) {
        const bool shown = switches->autoUpdateChanged(event.IsChecked());
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (settingsWindow && settingsWindow->autoUpdateBox)
            settingsWindow->autoUpdateBox->SetValue(shown);
    }

    void onFirmwareUpdateButton(wxCommandEvent&) {
        if (!settingsWindow || !headsetUpdateWindow)
            return;
        settingsWindow->Close();
        clickOwner(kHeadsetOwner, kFirmwareUpdateClick);
    }

    // The wizard's close box, Cancel and Done: on the progress and headset-completed pages the
    // user is asked first, as stopping then may damage the headset; a close that goes ahead hides
    // the wizard and tells the headset integration, which stops the updater. The question is put
    // once the close request has returned: a modal loop inside the toolkit's close handling leaves
    // the wizard unpainted.
    void onUpdateWindowClose(wxCloseEvent& event) {
        if (!headsetUpdateWindow) {
            event.Skip();
            return;
        }
        const wxWindow* page = headsetUpdateWindow->currentPage();
        if (event.CanVeto() && (page == headsetUpdateWindow->progressPage ||
                                page == headsetUpdateWindow->headsetDonePage)) {
            event.Veto();
            if (!askingToStop) {
                askingToStop = true;
                CallAfter([this] { askToStopUpdate(); });
            }
            return;
        }
        stopUpdate();
    }

    void askToStopUpdate() {
        if (!headsetUpdateWindow) {
            askingToStop = false;
            return;
        }
        bool stop = false;
        {
            // Modal: queued commands go on running meanwhile and may change the page behind it.
            wxMessageDialog ask(headsetUpdateWindow, kStopUpdateWarning, "Warning",
                                wxYES_NO | wxNO_DEFAULT | wxICON_WARNING | wxSTAY_ON_TOP);
            stop = ask.ShowModal() == wxID_YES;
        }
        askingToStop = false;
        if (stop && headsetUpdateWindow)
            stopUpdate();
    }

    void stopUpdate() {
        KLOG_INFO("user closed the headset update window");
        replaceUpdateWindow();
        clickOwner(kHeadsetOwner, kFirmwareUpdateStopClick);
    }

    // A closed wizard gives way to a fresh hidden one that keeps its page and texts: with GTK a
    // dialog shown again after hiding stays blank and deaf to clicks from its next page change on,
    // so every showing uses a window that has never been hidden. The closed one is deleted once
    // its own events are over.
    void replaceUpdateWindow() {
        HeadsetUpdateWindow* closed = headsetUpdateWindow;
        closed->Hide();
        HeadsetUpdateWindow* fresh = makeUpdateWindow(dialogIcon);
        fresh->carryOver(*closed);
        {
            std::lock_guard<std::mutex> lock(owner.dialogMutex);
            headsetUpdateWindow = fresh;
        }
        closed->Destroy();
    }

    void createTrayIcon() {
        trayIcon = new TrayIcon([this](wxMenu* menu) { fillTrayMenu(menu); });
        const bool blocked = isTrayIconBlocked(cfg::liveConfig(), KORVEL_VERSION_TEXT, [] {
            kvl::Singleton<kvl::UsageReporter>::instance().sendIntegrationEvent(
                static_cast<int>(kvl::UsageEvent::SetTrayIconCrash), nlohmann::json::object());
        });
        if (!blocked) {
            appPicture = loadPicture(pictures::app(), kBaseSize);
            qlarkPicture = loadPicture(pictures::qlark(), kBaseSize);
            onlinePicture = loadPicture(pictures::online(), kBaseSize);
            availablePicture = loadPicture(pictures::available(), kPresenceSize);
            awayPicture = loadPicture(pictures::away(), kPresenceSize);
            dndPicture = loadPicture(pictures::dnd(), kPresenceSize);
            if (!appPicture.IsOk())
                KLOG_ERROR("couldn't load app icon");
            if (!qlarkPicture.IsOk())
                KLOG_ERROR("couldn't load 'q-lark' icon");
            if (!onlinePicture.IsOk())
                KLOG_ERROR("couldn't load 'online' icon");
            if (owner.iconState.showApp())
                redrawTrayIcon();
            markTrayIconSet(cfg::liveConfig());
        } else {
            KLOG_WARN("the tray icon is blocked for version {}", KORVEL_VERSION_TEXT);
        }
        trayIcon->Bind(wxEVT_MENU, &TrayApp::onMenuItem, this, kFirstEntryMenuId, kLastEntryMenuId);
        trayIcon->Bind(wxEVT_MENU, &TrayApp::onSettingsMenu, this, kSettingsMenuId);
        trayIcon->Bind(wxEVT_MENU, &TrayApp::onAboutMenu, this, kAboutMenuId);
        trayIcon->Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TrayApp::onTrayDoubleClick, this);
    }

    // Under dialogMutex.
    void redrawTrayIcon() {
        const TrayIconState& state = owner.iconState;
        KLOG_INFO("drawing trayicon {} with presence '{}'", state.currentType(), state.presence());
        const wxImage& base = state.currentType() == TrayIconState::kQLark    ? qlarkPicture
                              : state.currentType() == TrayIconState::kOnline ? onlinePicture
                                                                              : appPicture;
        if (!base.IsOk())
            return;
        wxImage composed = base.Copy();
        if (!composed.HasAlpha())
            composed.InitAlpha();
        const wxImage* overlay = nullptr;
        switch (state.picture()) {
            case PresencePicture::Available:
                overlay = &availablePicture;
                break;
            case PresencePicture::Away:
                overlay = &awayPicture;
                break;
            case PresencePicture::Dnd:
                overlay = &dndPicture;
                break;
            case PresencePicture::None:
                break;
        }
        if (overlay && overlay->IsOk() && state.drawsPresence()) {
            const int offset = presenceOffset(composed.GetWidth(), overlay->GetWidth());
            if (offset >= 0)
                composed.Paste(*overlay, offset, offset, wxIMAGE_ALPHA_BLEND_COMPOSE);
        }
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(composed));
        if (icon.IsOk())
            trayIcon->SetIcon(icon, fromUtf8(state.tooltip()));
    }

    // The facade's queued actions, run on the GUI thread.
    void drain() {
        if (owner.callbacks_.drain)
            owner.callbacks_.drain();
    }

    void fillTrayMenu(wxMenu* menu) {
        if (!trayIcon)
            return;
        MenuItems items;
        {
            std::lock_guard<std::mutex> lock(owner.menuMutex);
            items = owner.menuRegistry.collect();
        }
        if (items.entries.empty())
            return;
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        appendLines(menu, menuLines(items));
    }

    void onMenuItem(wxCommandEvent& event) {
        const std::uint64_t id = static_cast<std::uint64_t>(event.GetId() - kFirstEntryMenuId);
        KLOG_INFO("user selected menu item: {}", id);
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        owner.menuRegistry.clickEntry(id);
    }

    void onSettingsMenu(wxCommandEvent&) {
        KLOG_INFO("user selected 'Settings' menu");
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (!settingsWindow)
            return;
        const int general = settingsWindow->notebook->FindPage(settingsWindow->generalPage);
        if (general != wxNOT_FOUND)
            settingsWindow->notebook->SetSelection(static_cast<std::size_t>(general));
        settingsWindow->setWhitelist(getWhitelist(cfg::liveConfig()));
        if (settingsWindow->autoUpdateBox)
            settingsWindow->autoUpdateBox->SetValue(isAutoUpdateAllowed());
        settingsWindow->updateEposCheckbox();
        settingsWindow->outlookBox->SetValue(outlookEnabledSetting());
        settingsWindow->Centre(wxBOTH);
        settingsWindow->Show();
        settingsWindow->Raise();
    }

    void onAboutMenu(wxCommandEvent&) {
        KLOG_INFO("user selected About menu");
        showAbout();
    }

    void showAbout() {
        if (!aboutWindow)
            return;
        aboutWindow->Centre(wxBOTH);
        aboutWindow->Show();
        aboutWindow->Raise();
    }

    // ---- About

    void onAboutUpdate(wxCommandEvent&) {
        kvl::reportUsage(nullptr, kvl::UsageEvent::ManualUpdateStarted, nlohmann::json::object());
        KLOG_INFO("user clicked the 'Update' button");
        if (updateServices().startForceUpdate)
            updateServices().startForceUpdate();
        aboutWindow->Close();
    }

    void onAboutFeedback(wxCommandEvent& event) {
        if (kvl::isSilentMode()) {
            KLOG_INFO("SilentMode=true - user clicked the 'Logs' button");
            onAboutLogs(event);
            return;
        }
        KLOG_INFO("user clicked the 'Send Feedback' button");
        if (feedbackWindow) {
            feedbackWindow->Centre(wxBOTH);
            feedbackWindow->Show();
            feedbackWindow->Raise();
        }
        aboutWindow->Close();
    }

    void onAboutLogs(wxCommandEvent&) {
        KLOG_INFO("user clicked the 'Logs' button");
        openLogFolder();
        aboutWindow->Close();
    }

    void onAboutClose(wxCommandEvent&) {
        KLOG_INFO("user clicked the 'Close' button");
        aboutWindow->Close();
    }

    // The desktop's handler opens the link (not the GUI library's own browser launcher).
    void onAboutLink(wxHyperlinkEvent& event) {
        KLOG_INFO("user clicked the 'URL' button");
        const int rc = ext::shell_open(event.GetURL().utf8_string());
        if (rc < 0)
            KLOG_ERROR("couldn't open the link, rcode {}", rc);
        aboutWindow->Close();
    }

    // GTK reports one left click as the icon's activation, which arrives as a double click.
    void onTrayDoubleClick(wxTaskBarIconEvent&) {
        KLOG_INFO("user double clicked the tray icon");
        std::lock_guard<std::mutex> lock(owner.dialogMutex);
        if (owner.menuRegistry.activateDoubleClick())
            return;
        if (!kvl::getQLarkAppPath().empty())
            kvl::startApplication(kvl::kQLarkApp);
        else if (!kvl::getPalvaneAppPath().empty())
            kvl::startApplication(kvl::kPalvaneApp);
        else
            showAbout();
    }

    // The facade's closeApp, carried to the GUI thread.
    void closeAll() {
        {
            std::lock_guard<std::mutex> lock(owner.dialogMutex);
            kvl::notificationParent() = nullptr;
            destroyDialogs();
            if (trayIcon) {
                closeOpenMenu(trayIcon->openMenu);
                trayIcon->RemoveIcon();
            }
        }
        ExitMainLoop();
    }

    WxAppGui& owner;
    void* display = nullptr;
    bool started = false;
    TrayIcon* trayIcon = nullptr;
    SettingsWindow* settingsWindow = nullptr;
    ConnectionAlertWindow* connectionAlertWindow = nullptr;
    ApplePermissionsWindow* applePermissionsWindow = nullptr;
    AllowControlWindow* allowControlWindow = nullptr;
    // The answer of the remote-control request the window shows, if it shows one; under
    // dialogMutex.
    ControlAnswerHandler controlAnswer;
    StopScreenSharingWindow* stopScreenSharingWindow = nullptr;
    RestrictedRecordingWindow* restrictedRecordingWindow = nullptr;
    AboutWindow* aboutWindow = nullptr;
    FeedbackWindow* feedbackWindow = nullptr;
    HeadsetUpdateWindow* headsetUpdateWindow = nullptr;
    // The dialogs' icon, for the wizards made after the first.
    wxIcon dialogIcon;
    // Whether the question before stopping an update is open.
    bool askingToStop = false;
    std::unique_ptr<SettingsSwitches> switches;
    wxImage appPicture, qlarkPicture, onlinePicture;
    wxImage availablePicture, awayPicture, dndPicture;
};

std::atomic<bool> TrayApp::loopEnded{false};

WxAppGui::WxAppGui(AppCallbacks callbacks)
    : callbacks_(callbacks), fallback(std::move(callbacks)) {}

WxAppGui::~WxAppGui() = default;

void WxAppGui::run(int argc, char** argv) {
    static std::atomic<bool> libraryStarted{false};
    TrayApp* made = nullptr;
    {
        std::lock_guard<std::mutex> lock(appMutex);
        if (closing)
            return;
        if (!libraryStarted.exchange(true)) {
            made = new TrayApp(*this);
            app = made;
            desktop = true;
        }
    }
    bool ran = false;
    if (made) {
        // The library owns the object from here and deletes it when its loop has ended; GTK
        // sees the program's name only, not the instance's options.
        wxSetAssertHandler(&logAssert);
        wxApp::SetInstance(made);
        int count = argc > 0 ? 1 : 0;
        char* arguments[] = {argc > 0 ? argv[0] : nullptr, nullptr};
        try {
            wxEntry(count, arguments);
        } catch (const std::exception& e) {
            KLOG_ERROR("GUI loop exception: {}", e.what());
        }
        std::lock_guard<std::mutex> lock(appMutex);
        ran = started;
    } else {
        KLOG_WARN("the desktop GUI starts once per process");
    }
    if (!ran) {
        {
            std::lock_guard<std::mutex> lock(appMutex);
            desktop = false;
        }
        KLOG_WARN("couldn't start the desktop GUI: running headless");
        fallback.run(argc, argv);
    }
}

void WxAppGui::appGone() {
    std::lock_guard<std::mutex> lock(appMutex);
    started = app && app->started;
    app = nullptr;
    ready = false;
}

void WxAppGui::appReady() {
    {
        std::lock_guard<std::mutex> lock(appMutex);
        ready = true;
    }
    actionQueued();
}

void WxAppGui::actionQueued() {
    // The stand-in loop drains only when told, the library's loop when its call comes.
    fallback.actionQueued();
    std::lock_guard<std::mutex> lock(appMutex);
    if (app && ready && !closing) {
        TrayApp* target = app;
        target->CallAfter([target] { target->drain(); });
    }
}

void WxAppGui::closeAll() {
    fallback.closeAll();
    std::lock_guard<std::mutex> lock(appMutex);
    closing = true;
    if (app) {
        TrayApp* target = app;
        target->CallAfter([target] { target->closeAll(); });
    }
}

void WxAppGui::setIconType(IconType type) {
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (app && app->trayIcon && iconState.setIconType(static_cast<std::int32_t>(type)))
        app->redrawTrayIcon();
}

void WxAppGui::setPresence(const std::string& presence) {
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (app && app->trayIcon && iconState.setPresence(presence))
        app->redrawTrayIcon();
}

void WxAppGui::setMenuItems(const std::string& owner, ClickHandler click, MenuFiller fill) {
    std::lock_guard<std::mutex> lock(dialogMutex);
    menuRegistry.setOwner(owner, std::move(click), std::move(fill));
}

void WxAppGui::showConnectionAlert(const std::string& origin) {
    std::optional<std::string> replaced;
    {
        std::lock_guard<std::mutex> lock(dialogMutex);
        if (app && app->connectionAlertWindow)
            replaced = app->showConnectionAlert(origin);
    }
    if (!replaced) {
        fallback.showConnectionAlert(origin);
        return;
    }
    // A request that the newer one replaced is forgotten unanswered: it is asked again.
    if (!replaced->empty() && callbacks_.connectionAnswer) {
        KLOG_INFO("the connection request for '{}' was replaced by one for '{}'", *replaced,
                  origin);
        callbacks_.connectionAnswer(*replaced, ConsentAnswer::Dismissed);
    }
}

void WxAppGui::showControlRequest(const std::string& origin, ControlAnswerHandler answer) {
    ControlAnswerHandler replaced;
    bool shown = false;
    {
        std::lock_guard<std::mutex> lock(dialogMutex);
        if (app && app->allowControlWindow) {
            shown = true;
            replaced = std::move(app->controlAnswer);
            app->controlAnswer = std::move(answer);
            app->allowControlWindow->setRequest(
                fmt::format("The website \"{}\" asks to control your mouse and keyboard.", origin));
            app->allowControlWindow->present();
        }
    }
    // A request the newer one replaced was never answered.
    if (replaced)
        replaced(ControlAnswer::Unanswered);
    if (!shown)
        fallback.showControlRequest(origin, std::move(answer));
}

void WxAppGui::showAllowControlWindow() {
    showAllowControlRequest(std::string());
}

void WxAppGui::showAllowControlRequest(const std::string& request) {
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (app && app->allowControlWindow) {
        app->allowControlWindow->setRequest(request);
        app->allowControlWindow->present();
    } else {
        fallback.showAllowControlWindow();
    }
}

void WxAppGui::showRestrictedRecordingWindow() {
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (app && app->restrictedRecordingWindow)
        app->restrictedRecordingWindow->present();
}

void WxAppGui::showStopScreenSharingWindow() {
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (app && app->stopScreenSharingWindow)
        app->stopScreenSharingWindow->present();
    else
        fallback.showStopScreenSharingWindow();
}

void WxAppGui::closeStopScreenSharingWindow() {
    std::lock_guard<std::mutex> lock(dialogMutex);
    if (app && app->stopScreenSharingWindow)
        app->stopScreenSharingWindow->Hide();
}

void WxAppGui::setApplePermissions(bool accessibility, bool contacts) {
    std::unique_lock<std::mutex> lock(dialogMutex);
    if (!app || !app->applePermissionsWindow) {
        lock.unlock();
        fallback.setApplePermissions(accessibility, contacts);
        return;
    }
    app->applePermissionsWindow->setPermissions(accessibility, contacts);
    app->applePermissionsWindow->present();
}

void WxAppGui::onHeadsetUpdateCommand(HeadsetUpdateCommands command, const nlohmann::json& data) {
    HeadsetUpdateGuiManager(this).onCommand(command, data);
}

SettingsWindow* WxAppGui::settingsDialog() const {
    return app ? app->settingsWindow : nullptr;
}

HeadsetUpdateWindow* WxAppGui::updateWizard() const {
    return app ? app->headsetUpdateWindow : nullptr;
}

void WxAppGui::showNotification(const std::string& title, const std::string& message,
                                kvl::NotificationIcon icon) {
    if (!app) {
        fallback.showNotification(title, message, icon);
        return;
    }
    if (!kvl::showNotification(title, message, icon))
        KLOG_WARN("the notification '{}' was not shown", title);
}

std::string WxAppGui::tooltip() {
    std::lock_guard<std::mutex> lock(dialogMutex);
    return iconState.tooltip();
}

std::int32_t WxAppGui::iconType() {
    std::lock_guard<std::mutex> lock(dialogMutex);
    return iconState.currentType();
}

std::unique_ptr<AppGui> makeSessionAppGui(AppCallbacks callbacks) {
    if (desktopDisplayOpens())
        return std::make_unique<WxAppGui>(std::move(callbacks));
    KLOG_INFO("no X display opens (DISPLAY {}): the instance stays headless",
              std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "unset");
    return std::make_unique<HeadlessAppGui>(std::move(callbacks));
}

}  // namespace gui
