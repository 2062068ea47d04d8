#pragma once

// The tray application's dialogs (wx; included by the tray application's sources only). Each is
// made once, hidden, when the tray starts, and shown and hidden afterwards; the tray application
// binds their buttons to its own handlers.

#include <string>
#include <vector>

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/simplebook.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <nlohmann/json.hpp>

#include "gui/AppGui.h"

namespace gui {

struct AboutLinks;

// UTF-8 text as the toolkit's string.
wxString fromUtf8(const std::string& text);

// The default GUI font at the size, with the numeric weight (100..900) when one is given.
wxFont textFont(int points, int weight = 0);

// A question to the user: a message and a row of buttons. A shown question takes no input for
// its first 0.5 s, so that a click or key meant for another window cannot answer it; the safe
// button (when one is named) is the default and has the focus.
class ConsentDialog : public wxDialog {
  public:
    struct Button {
        const char* label;
        int id;
    };
    ConsentDialog(const wxString& message, const std::vector<Button>& buttons, int safeId,
                  const wxIcon& icon, const wxSize& maxText);
    ~ConsentDialog() override;

    // Centres, shows and raises the dialog; its buttons wake 0.5 s later.
    void present();
    // Whether the buttons take input.
    bool armed() const { return armed_; }

    wxStaticText* text = nullptr;

  protected:
    // Sets the message, wrapped at wrapWidth (device-independent units), and fits the dialog.
    void setMessage(const wxString& message, int wrapWidth);

  private:
    void arm(wxTimerEvent&);

    std::vector<wxButton*> buttons_;
    int safeId_;
    wxTimer armTimer_;
    bool armed_ = false;
};

class ConnectionAlertWindow : public ConsentDialog {
  public:
    explicit ConnectionAlertWindow(const wxIcon& icon);
    // The origin asked about; "The website \"{}\" would like to connect to Tavrin Selvard".
    void setOrigin(const std::string& value);
    std::string origin;
};

class ApplePermissionsWindow : public ConsentDialog {
  public:
    ApplePermissionsWindow();
    // The message of a request (both true: unchanged); keeps the flags for the button.
    void setPermissions(bool accessibilityGranted, bool contactsGranted);
    bool accessibility = false;
    bool contacts = false;
};

class AllowControlWindow : public ConsentDialog {
  public:
    explicit AllowControlWindow(const wxIcon& icon);
    // The question followed by who asks and for what; the question alone when empty.
    void setRequest(const std::string& request);
};

class StopScreenSharingWindow : public ConsentDialog {
  public:
    explicit StopScreenSharingWindow(const wxIcon& icon);
};

class RestrictedRecordingWindow : public ConsentDialog {
  public:
    RestrictedRecordingWindow();
};

// The dialog ids.
constexpr int kConnectionAllowId = 10501;
constexpr int kConnectionBlockId = 10502;
constexpr int kOpenPaneId = 10601;
constexpr int kIgnoreId = 10602;
constexpr int kAllowControlId = 10701;
constexpr int kAllowControlOnceId = 10702;
constexpr int kBlockControlId = 10703;
constexpr int kRecordingButtonId = 10704;
constexpr int kStopSharingId = 10705;
constexpr int kContinueSharingId = 10706;

constexpr int kAutoUpdateBoxId = 15001;
constexpr int kHeadsetBoxId = 15002;
constexpr int kOutlookBoxId = 15003;
constexpr int kUpdateButtonId = 15004;
constexpr int kEposBoxId = 15005;

// The Settings dialog: the allowed sources and the four switches on "General", the connected
// headset's firmware on "Headset Firmware Update" (present only while the updater reports one).
class SettingsWindow : public wxDialog {
  public:
    // Reads the switches' stored values; hidden, with the General tab only.
    SettingsWindow(const wxIcon& icon, const wxBitmap& removePicture, bool silentMode);
    ~SettingsWindow() override;

    // Rebuilds the rows of the allowed sources from a whitelist object (see whitelistRows).
    void setWhitelist(const nlohmann::json& whitelist);
    // The url of the row of a control id, "" when there is none.
    std::string whitelistUrlAt(int id, int base) const;
    // The EPOS box's value and visibility (shown only for a selected EPOS headset while the
    // headset box is checked).
    void updateEposCheckbox();
    // Fills the firmware tab and attaches it (unselected) when it is not in the notebook.
    void setHeadsetFirmwareInfo(const nlohmann::json& info);
    // Detaches the firmware tab (kept with its texts).
    void removeFirmwareTab();
    bool firmwareTabAttached() const;
    bool isEposEnabled() const;

    wxNotebook* notebook = nullptr;
    wxPanel* generalPage = nullptr;
    wxPanel* firmwarePage = nullptr;
    wxFlexGridSizer* whitelistGrid = nullptr;
    wxCheckBox* outlookBox = nullptr;
    wxCheckBox* headsetBox = nullptr;
    wxCheckBox* eposBox = nullptr;
    wxSizerItem* eposSpacer = nullptr;
    wxCheckBox* autoUpdateBox = nullptr;
    wxScrolledWindow* whitelistPanel = nullptr;
    std::vector<std::string> whitelistUrls;
    wxBitmap removeIcon;
    wxStaticText* availableText = nullptr;
    wxStaticText* upToDateText = nullptr;
    wxStaticText* deviceTitle = nullptr;
    wxStaticText* currentText = nullptr;
    wxStaticText* serialText = nullptr;
    wxButton* updateButton = nullptr;
    bool eposHeadsetSelected = false;
    bool eposEnabledByDefault = false;

  private:
    void buildGeneralPage(const wxColour& background, bool silentMode);
    void addSwitches(wxSizer* general, bool silentMode);
    void buildFirmwarePage();
    // Ctrl+U inverts whether Update takes clicks; every key goes on to the default handling.
    void onKeyDown(wxKeyEvent& event);
    void bindKeys(wxWindow* window);
};

constexpr int kAboutFeedbackId = 10001;
constexpr int kAboutCloseId = 10002;
constexpr int kAboutUpdateId = 10003;
constexpr int kAboutLogsId = 10004;
constexpr int kAboutLinkId = 10005;

// The About box: the product and its version (with an update ready to install), the logo, the
// site and Help links, and Update, Send Feedback (Logs in silent mode) and Close.
class AboutWindow : public wxDialog {
  public:
    AboutWindow(const wxIcon& icon, const wxImage& logo, bool silentMode);
    ~AboutWindow() override;

    // Showing refreshes the version line and Update from the updater's pending version.
    bool Show(bool show = true) override;

    wxStaticText* versionText = nullptr;
    wxButton* updateButton = nullptr;
    wxButton* feedbackButton = nullptr;
    wxHyperlinkCtrl* siteLink = nullptr;
    wxHyperlinkCtrl* helpLink = nullptr;

  private:
    // The left column (the logo, the site and Help links), the product and version texts, and
    // the buttons (Close given back: it takes the focus).
    wxSizer* logoAndLinks(const wxImage& logo, const AboutLinks& links);
    wxSizer* productTexts();
    wxSizer* buttonRow(bool silentMode, wxButton*& close);
};

constexpr int kFeedbackSubjectId = 10001;
constexpr int kFeedbackDescriptionId = 10002;
constexpr int kFeedbackEmailId = 10003;
constexpr int kFeedbackSendId = 10005;

// The feedback form: a subject, a description of at most 65000 characters, a contact e-mail of
// at most 100 and whether to send the logs. Send checks that the feedback service answers, then
// hands the report to the feedback sender and resets the form; an unreachable service is told in
// a message box and the form keeps what was entered.
class FeedbackWindow : public wxDialog {
  public:
    explicit FeedbackWindow(const wxIcon& icon);
    ~FeedbackWindow() override;

    void onSubject(wxCommandEvent& event);
    void onSend(wxCommandEvent& event);
    void onDescriptionChanged(wxCommandEvent& event);
    void onDescriptionPaste(wxClipboardTextEvent& event);
    void onDescriptionChar(wxKeyEvent& event);
    // The form as it is first shown: empty description, "Bug" with its label, "Send logs" on.
    void reset();

    wxStaticText* subjectLabel = nullptr;
    wxChoice* subject = nullptr;
    wxStaticText* descriptionLabel = nullptr;
    wxTextCtrl* description = nullptr;
    wxStaticText* emailLabel = nullptr;
    wxTextCtrl* email = nullptr;
    wxCheckBox* sendLogs = nullptr;
    wxButton* sendButton = nullptr;
    wxMessageDialog* errorBox = nullptr;

  private:
    // A column that starts with its label.
    wxBoxSizer* labelledGroup(wxStaticText*& label, const wxString& text);
    // The form's parts from the top: the subject, the description, the e-mail, the send row.
    wxSizer* subjectGroup();
    wxSizer* descriptionGroup();
    wxSizer* emailGroup();
    wxSizer* sendRow();
};

// Every Cancel button of the update wizard and its Done button.
constexpr int kUpdateWindowCloseId = 5001;

// The headset firmware update wizard: five pages (preparation, progress with a gauge, headset
// completed, result and a blank one) that the updater's commands switch between. It keeps no
// update state of its own: the page shown and its texts are set by each command as it comes.
// Closing it hides it; the application then puts a fresh hidden one in its place (see carryOver).
class HeadsetUpdateWindow : public wxDialog {
  public:
    // Hidden, on the preparation page.
    explicit HeadsetUpdateWindow(const wxIcon& icon);
    ~HeadsetUpdateWindow() override;

    // Selects the page and shows and raises the dialog; a page that is not in the book is ignored.
    void showPage(wxPanel* page);
    void onStartUpdateWizard();
    void onHeadsetConnectedWired(const nlohmann::json& data);
    void onHeadsetUpdateCompleted(const nlohmann::json& data);
    void onBaseUpdateCompleted(const nlohmann::json& data);
    void onUpdateFailed(const nlohmann::json& data);
    // The Cancel and Done buttons: a normal close, which asks the application's close handler.
    void onCloseButton(wxCommandEvent& event);
    // Flashes the dialog's entry in the taskbar (the urgency hint, for a few seconds) unless the
    // user is looking at it already.
    void requestAttention();
    // The page shown now.
    wxWindow* currentPage() const;
    // Takes over what the other wizard holds: the page selected, every text and label, the gauge
    // and the pictures. Stays hidden.
    void carryOver(const HeadsetUpdateWindow& from);

    wxSimplebook* book = nullptr;
    wxPanel* blankPage = nullptr;
    wxPanel* preparePage = nullptr;
    wxPanel* progressPage = nullptr;
    wxPanel* headsetDonePage = nullptr;
    wxPanel* resultPage = nullptr;
    wxButton* doneButton = nullptr;
    wxStaticText* headsetDoneTitle = nullptr;
    wxStaticText* headsetVersionText = nullptr;
    wxStaticText* prepareTitle = nullptr;
    wxStaticText* prepareText = nullptr;
    wxStaticText* progressTitle = nullptr;
    wxStaticText* progressText = nullptr;
    wxStaticText* errorText = nullptr;
    wxStaticText* headsetDoneStatus = nullptr;
    wxStaticText* resultTitle = nullptr;
    wxStaticText* resultVersionText = nullptr;
    wxGauge* gauge = nullptr;
    wxStaticBitmap* preparePicture = nullptr;
    wxSize preparePictureSize{382, 255};
    wxStaticBitmap* resultPicture = nullptr;
    wxSize successPictureSize{150, 150};
    wxSize failurePictureSize{188, 150};

  private:
    wxPanel* newPage();
    // The pages' widgets and layouts, one page each.
    void buildPreparePage();
    void buildProgressPage();
    void buildHeadsetDonePage();
    void buildResultPage();
    // A Cancel button (id kUpdateWindowCloseId) of the page.
    wxButton* cancelButton(wxPanel* page, bool enabled);
    // A page's closing row: the left button (id kUpdateWindowCloseId), a gap and the right
    // element, after a line across the page.
    void addButtonRow(wxPanel* page, wxSizer* column, wxButton* left, wxWindow* right);
    // The embedded picture decoded and scaled to size (device-independent); the previous picture
    // stays when it does not decode.
    void setPicture(wxStaticBitmap* target, const wxSize& size, const unsigned char* data,
                    std::size_t length);
    void setWrapped(wxStaticText* text, const std::string& label);
};

class WxAppGui;

// Carries the updater's commands out on the GUI thread: the Settings dialog's EPOS box and
// firmware tab (0 to 3) and the update wizard (4 to 12); other values are ignored.
class HeadsetUpdateGuiManager {
  public:
    explicit HeadsetUpdateGuiManager(WxAppGui* app) : wxAppGui_(app) {}
    void onCommand(HeadsetUpdateCommands command, const nlohmann::json& data) const;

  private:
    WxAppGui* wxAppGui_;
};

}  // namespace gui
