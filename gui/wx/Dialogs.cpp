#include "gui/wx/Dialogs.h"

#include <wx/settings.h>

#include <fmt/format.h>

namespace gui {

namespace {

// How long a shown question ignores input.
constexpr int kArmDelayMs = 500;
constexpr int kBorder = 10;
constexpr int kMessagePoints = 14;

}  // namespace

wxString fromUtf8(const std::string& text) {
    return wxString::FromUTF8(text.data(), text.size());
}

wxFont textFont(int points, int weight) {
    wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    font.SetPointSize(points);
    if (weight > 0)
        font.SetNumericWeight(weight);
    return font;
}

ConsentDialog::ConsentDialog(const wxString& message, const std::vector<Button>& buttons,
                             int safeId, const wxIcon& icon, const wxSize& maxText)
    : wxDialog(nullptr, wxID_ANY, "Tavrin", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog"),
      safeId_(safeId) {
    if (icon.IsOk())
        SetIcon(icon);
    text = new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, wxDefaultSize,
                            wxALIGN_CENTRE_HORIZONTAL, "staticText");
    text->SetFont(wxFont(kMessagePoints, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL,
                         wxFONTWEIGHT_NORMAL, false, wxEmptyString));
    text->SetMaxSize(FromDIP(maxText));

    auto* messageRow = new wxBoxSizer(wxHORIZONTAL);
    messageRow->Add(text, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(kBorder));
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    for (const Button& wanted : buttons) {
        auto* button = new wxButton(this, wanted.id, wanted.label, wxDefaultPosition, wxDefaultSize,
                                    0, wxDefaultValidator, "button");
        buttonRow->Add(button, 0, wxALL | wxALIGN_CENTER_VERTICAL, FromDIP(kBorder));
        buttons_.push_back(button);
        if (wanted.id == safeId_)
            button->SetDefault();
    }
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(messageRow, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(kBorder));
    column->Add(buttonRow, 0, wxALL | wxALIGN_RIGHT, FromDIP(kBorder));
    SetSizerAndFit(column);
    Centre(wxBOTH);
    armTimer_.Bind(wxEVT_TIMER, &ConsentDialog::arm, this);
}

ConsentDialog::~ConsentDialog() {
    armTimer_.Stop();
}

void ConsentDialog::setMessage(const wxString& message, int wrapWidth) {
    text->SetLabel(message);
    text->Wrap(FromDIP(wrapWidth));
    Fit();
}

void ConsentDialog::present() {
    armed_ = false;
    for (wxButton* button : buttons_)
        button->Disable();
    armTimer_.StartOnce(kArmDelayMs);
    Centre(wxBOTH);
    Show();
    Raise();
}

void ConsentDialog::arm(wxTimerEvent&) {
    if (!IsShown())
        return;
    for (wxButton* button : buttons_)
        button->Enable();
    armed_ = true;
    if (wxWindow* safe = FindWindow(safeId_))
        safe->SetFocus();
}

ConnectionAlertWindow::ConnectionAlertWindow(const wxIcon& icon)
    : ConsentDialog("The website would like to connect to Tavrin Selvard",
                    {{"&Allow", kConnectionAllowId}, {"&Block", kConnectionBlockId}},
                    kConnectionBlockId, icon, wxSize(500, 600)) {}

void ConnectionAlertWindow::setOrigin(const std::string& value) {
    if (!text)
        return;
    origin = value;
    setMessage(
        fromUtf8(fmt::format("The website \"{}\" would like to connect to Tavrin Selvard", value)),
        500);
}

ApplePermissionsWindow::ApplePermissionsWindow()
    : ConsentDialog(wxEmptyString,
                    {{"&Open Preferences Pane", kOpenPaneId}, {"&Ignore", kIgnoreId}}, kOpenPaneId,
                    wxIcon(), wxSize(600, 100)) {}

void ApplePermissionsWindow::setPermissions(bool accessibilityGranted, bool contactsGranted) {
    if (!text)
        return;
    accessibility = accessibilityGranted;
    contacts = contactsGranted;
    const char* message = nullptr;
    if (!accessibilityGranted && contactsGranted)
        message = "Permissions are missing. Please, grant Accessibility permission.";
    else if (!accessibilityGranted)
        message = "Permissions are missing. Please, grant Accessibility and Contacts permissions.";
    else if (!contactsGranted)
        message = "Permissions are missing. Please, grant Contacts permission.";
    if (message)
        text->SetLabel(message);
    text->Wrap(600);
    Fit();
}

namespace {
constexpr const char* kAllowControlQuestion =
    "Remote user would like to change your screen\nsharing remote control and monitor settings.";
}

AllowControlWindow::AllowControlWindow(const wxIcon& icon)
    : ConsentDialog(kAllowControlQuestion,
                    {{"&Allow", kAllowControlId},
                     {"&Allow once", kAllowControlOnceId},
                     {"&Block", kBlockControlId}},
                    kBlockControlId, icon, wxSize(500, 600)) {}

void AllowControlWindow::setRequest(const std::string& request) {
    if (!text)
        return;
    std::string message = kAllowControlQuestion;
    if (!request.empty())
        message += "\n\n" + request;
    text->SetLabel(fromUtf8(message));
    Fit();
}

StopScreenSharingWindow::StopScreenSharingWindow(const wxIcon& icon)
    : ConsentDialog("The Palvane has been closed.\nDo you want to stop Screen Sharing session?",
                    {{"Stop", kStopSharingId}, {"Continue", kContinueSharingId}}, kStopSharingId,
                    icon, wxSize(500, 600)) {}

RestrictedRecordingWindow::RestrictedRecordingWindow()
    : ConsentDialog(
          "The permission is missing. Please, grant permission to Screen Recording and "
          "restart Screen Sharing.\nTavrin does not record your screen.",
          {{"Open System Preferences", kRecordingButtonId}}, kRecordingButtonId, wxIcon(),
          wxSize(500, 600)) {}

}  // namespace gui
