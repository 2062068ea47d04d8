#include <wx/busyinfo.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "config/LiveConfig.h"
#include "gui/AboutFeedback.h"
#include "gui/wx/Dialogs.h"
#include "logging/Log.h"
#include "utils/Constants.h"

namespace gui {

namespace {

static_assert(WXK_BACK == 8 && WXK_DELETE == 127 && WXK_END == 312 && WXK_HOME == 313 &&
                  WXK_LEFT == 314 && WXK_UP == 315 && WXK_RIGHT == 316 && WXK_DOWN == 317,
              "the keys that pass at the description's limit");

constexpr int kEmailLimit = 100;

std::size_t characters(const wxTextCtrl* text) {
    return text->GetValue().length();
}

}  // namespace

FeedbackWindow::FeedbackWindow(const wxIcon& icon)
    : wxDialog(nullptr, wxID_ANY, "Tavrin Selvard - Feedback", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxBORDER_RAISED, "dialog") {
    if (icon.IsOk())
        SetIcon(icon);
    SetSize(FromDIP(wxSize(550, 475)));
    errorBox =
        new wxMessageDialog(nullptr, wxString(), "Tavrin Selvard", wxOK | wxICON_EXCLAMATION);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(subjectGroup(), 0, wxEXPAND);
    main->Add(descriptionGroup(), 1, wxEXPAND | wxTOP, FromDIP(10));
    main->Add(emailGroup(), 1, wxEXPAND | wxTOP, FromDIP(10));
    main->Add(sendRow(), 1, wxEXPAND | wxTOP, FromDIP(15));

    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(main, 1, wxEXPAND | wxALL, FromDIP(10));
    SetSizer(outer);
    Layout();
    Centre(wxBOTH);
}

wxBoxSizer* FeedbackWindow::labelledGroup(wxStaticText*& label, const wxString& text) {
    auto* group = new wxBoxSizer(wxVERTICAL);
    label = new wxStaticText(this, wxID_ANY, text);
    label->SetFont(textFont(13));
    group->Add(label, 0, wxALL, FromDIP(5));
    return group;
}

wxSizer* FeedbackWindow::subjectGroup() {
    wxBoxSizer* group = labelledGroup(subjectLabel, "Please select a subject");
    const wxString subjects[] = {feedbackSubject(0), feedbackSubject(1), feedbackSubject(2)};
    subject = new wxChoice(this, kFeedbackSubjectId, wxDefaultPosition, wxDefaultSize,
                           kFeedbackSubjects, subjects);
    subject->SetFont(textFont(10));
    subject->SetSelection(0);
    group->Add(subject, 0, wxEXPAND | wxALL, FromDIP(5));
    return group;
}

wxSizer* FeedbackWindow::descriptionGroup() {
    wxBoxSizer* group = labelledGroup(descriptionLabel, feedbackDescriptionLabel(0));
    description = new wxTextCtrl(this, kFeedbackDescriptionId, wxString(), wxDefaultPosition,
                                 wxSize(-1, FromDIP(150)), wxTE_MULTILINE);
    description->SetFont(textFont(10));
    description->Bind(wxEVT_CHAR, &FeedbackWindow::onDescriptionChar, this);
    group->Add(description, 1, wxEXPAND | wxALL, FromDIP(5));
    return group;
}

// The contact e-mail, filled with the one stored last.
wxSizer* FeedbackWindow::emailGroup() {
    wxBoxSizer* group = labelledGroup(emailLabel, "Contact Email");
    const nlohmann::json stored = cfg::liveConfig().get("feedbackEmail", "");
    email = new wxTextCtrl(this, kFeedbackEmailId,
                           stored.is_string() ? fromUtf8(stored.get<std::string>()) : wxString());
    email->SetFont(textFont(10));
    email->SetMaxLength(kEmailLimit);
    group->Add(email, 0, wxEXPAND | wxALL, FromDIP(5));
    return group;
}

// "Send logs" (on) and Send Feedback (off until a description is written).
wxSizer* FeedbackWindow::sendRow() {
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    sendLogs = new wxCheckBox(this, wxID_ANY, " Send logs");
    sendLogs->SetFont(textFont(10));
    sendLogs->SetValue(true);
    bottom->Add(sendLogs, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, FromDIP(15));
    bottom->AddStretchSpacer();
    sendButton = new wxButton(this, kFeedbackSendId, "Send Feedback", wxDefaultPosition,
                              wxSize(-1, FromDIP(32)));
    sendButton->Disable();
    bottom->Add(sendButton, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, FromDIP(15));
    return bottom;
}

FeedbackWindow::~FeedbackWindow() {
    if (errorBox)
        errorBox->Destroy();
}

void FeedbackWindow::reset() {
    description->ChangeValue(wxString());
    subject->SetSelection(0);
    descriptionLabel->SetLabel(feedbackDescriptionLabel(0));
    sendLogs->SetValue(true);
    sendButton->Disable();
}

void FeedbackWindow::onSubject(wxCommandEvent&) {
    const int index = subject->GetSelection();
    if (index < 0 || index >= kFeedbackSubjects)
        return;
    descriptionLabel->SetLabel(feedbackDescriptionLabel(index));
    sendLogs->SetValue(index == 0);
}

void FeedbackWindow::onDescriptionChanged(wxCommandEvent& event) {
    sendButton->Enable(!description->IsEmpty());
    event.Skip();
}

void FeedbackWindow::onDescriptionChar(wxKeyEvent& event) {
    if (characters(description) < kDescriptionLimit || keyPassesAtLimit(event.GetKeyCode())) {
        event.Skip();
        return;
    }
    wxBell();
}

void FeedbackWindow::onDescriptionPaste(wxClipboardTextEvent& event) {
    wxString clip;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data))
            clip = data.GetText();
        wxTheClipboard->Close();
    }
    long from = 0, to = 0;
    description->GetSelection(&from, &to);
    const std::optional<LimitedPaste> limited =
        limitPaste(description->GetValue().ToStdWstring(), from, to, clip.ToStdWstring());
    if (!limited) {
        event.Skip();
        return;
    }
    description->ChangeValue(wxString(limited->text));
    description->SetInsertionPoint(limited->caret);
    sendButton->Enable(!description->IsEmpty());
    wxBell();
}

void FeedbackWindow::onSend(wxCommandEvent&) {
    if (!description || !sendLogs)
        return;
    cfg::liveConfig().set("feedbackEmail", email->GetValue().utf8_string());
    bool reachable = false;
    {
        wxBusyCursor busy;
        reachable = feedbackServiceReachable(cfg::liveConfig());
        if (reachable) {
            const int index = subject->GetSelection();
            if (updateServices().sendFeedback)
                updateServices().sendFeedback(
                    description->GetValue().utf8_string(), email->GetValue().utf8_string(),
                    feedbackSubject(index < 0 ? 0 : index), sendLogs->GetValue());
        }
    }
    if (reachable) {
        reset();
        Close();
        return;
    }
    KLOG_INFO("Unable to sent feedback: Host unavailable");
    errorBox->SetMessage(fromUtf8(std::string(kvl::feedbackFailedText)));
    errorBox->ShowModal();
}

}  // namespace gui
