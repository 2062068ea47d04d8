#include <utility>

#include <wx/mstream.h>
#include <wx/settings.h>
#include <wx/statline.h>

#include "gui/Gui.h"
#include "gui/UpdateWizard.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/TrayPictures.h"
#include "logging/Log.h"

namespace gui {

namespace {

constexpr int kTitlePoints = 15;
constexpr int kLinePoints = 13;
constexpr int kInstructionPoints = 12;
constexpr int kStatusPoints = 10;
// The heaviest weight the toolkit's style sheets take (1000 is refused and falls back to the
// default font).
constexpr int kBold = 900;
constexpr int kNormal = 500;
// How much narrower than the dialog a wrapped text is.
constexpr int kWrapMargin = 60;
constexpr int kSlideMs = 100;

wxStaticText* addText(wxPanel* page, wxSizer* column, const std::string& label, int points,
                      int weight, int flags = 0, int border = 0) {
    auto* text = new wxStaticText(page, wxID_ANY, fromUtf8(label), wxDefaultPosition, wxDefaultSize,
                                  wxALIGN_CENTRE_HORIZONTAL);
    text->SetFont(textFont(points, weight));
    column->Add(text, 0, flags | wxALIGN_CENTER_HORIZONTAL, border);
    return text;
}

// A page's status line beside its buttons.
wxStaticText* statusText(wxPanel* page, const char* label) {
    auto* text = new wxStaticText(page, wxID_ANY, label);
    text->SetFont(textFont(kStatusPoints, kNormal));
    return text;
}

}  // namespace

HeadsetUpdateWindow::HeadsetUpdateWindow(const wxIcon& icon)
    : wxDialog(nullptr, wxID_ANY, "Headset Firmware Update", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRAISED_BORDER, "dialog") {
    if (icon.IsOk())
        SetIcon(icon);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));
    SetSize(FromDIP(wxSize(500, 500)));

    book = new wxSimplebook(this, wxID_ANY);
    blankPage = newPage();
    preparePage = newPage();
    progressPage = newPage();
    headsetDonePage = newPage();
    resultPage = newPage();
    buildPreparePage();
    buildProgressPage();
    buildHeadsetDonePage();
    buildResultPage();

    book->AddPage(preparePage, "How to update");
    book->AddPage(progressPage, "Headset Update Progress");
    book->AddPage(headsetDonePage, "Headset Update Completed");
    book->AddPage(resultPage, "Base Update Completed");
    book->AddPage(blankPage, wxEmptyString);

    auto* frame = new wxBoxSizer(wxVERTICAL);
    frame->Add(book, 1, wxEXPAND);
    SetSizer(frame);
    Layout();
    Centre(wxBOTH);
    book->ChangeSelection(0);
}

wxPanel* HeadsetUpdateWindow::newPage() {
    return new wxPanel(book, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "panel");
}

wxButton* HeadsetUpdateWindow::cancelButton(wxPanel* page, bool enabled) {
    auto* button = new wxButton(page, kUpdateWindowCloseId, "&Cancel", wxDefaultPosition,
                                FromDIP(wxSize(90, 32)));
    button->Enable(enabled);
    return button;
}

void HeadsetUpdateWindow::buildPreparePage() {
    auto* prepare = new wxBoxSizer(wxVERTICAL);
    prepareTitle = addText(preparePage, prepare, "Prepare headset for update", kTitlePoints, kBold,
                           wxALL, FromDIP(5));
    prepareText = addText(preparePage, prepare, kPrepareInstructions, kInstructionPoints, kNormal,
                          wxLEFT | wxRIGHT, FromDIP(15));
    prepareText->SetWindowStyle(prepareText->GetWindowStyle() & ~wxALIGN_CENTRE_HORIZONTAL);
    preparePicture = new wxStaticBitmap(preparePage, wxID_ANY, wxNullBitmap);
    setPicture(preparePicture, preparePictureSize, pictures::updatePrepare().data,
               pictures::updatePrepare().size);
    prepare->Add(preparePicture, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(10));
    addButtonRow(preparePage, prepare, cancelButton(preparePage, true),
                 statusText(preparePage, "Waiting for headset..."));
}

void HeadsetUpdateWindow::buildProgressPage() {
    auto* progress = new wxBoxSizer(wxVERTICAL);
    progressTitle = addText(progressPage, progress, "Updating Headset", kTitlePoints, kBold);
    progressText = addText(progressPage, progress, "Do not disconnect headset during update",
                           kLinePoints, kBold, wxALL, FromDIP(15));
    gauge =
        new wxGauge(progressPage, wxID_ANY, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL);
    gauge->SetMinSize(FromDIP(wxSize(10, 25)));
    gauge->SetValue(0);
    progress->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(10));
    addButtonRow(progressPage, progress, cancelButton(progressPage, false),
                 statusText(progressPage, "Update in progress..."));
}

void HeadsetUpdateWindow::buildHeadsetDonePage() {
    auto* headsetDone = new wxBoxSizer(wxVERTICAL);
    headsetDoneTitle =
        addText(headsetDonePage, headsetDone, "Headset Updated Successfully", kTitlePoints, kBold);
    headsetVersionText =
        addText(headsetDonePage, headsetDone, "Version: 1.1.2", kLinePoints, kNormal);
    addText(headsetDonePage, headsetDone, "Now you can disconnect headset.", kLinePoints, kNormal);
    addText(headsetDonePage, headsetDone, "Connect Base station to continue update procedure",
            kLinePoints, kNormal);
    headsetDoneStatus = statusText(headsetDonePage, "Waiting for base...");
    addButtonRow(headsetDonePage, headsetDone, cancelButton(headsetDonePage, false),
                 headsetDoneStatus);
}

void HeadsetUpdateWindow::buildResultPage() {
    auto* result = new wxBoxSizer(wxVERTICAL);
    resultTitle = addText(resultPage, result, "Update Completed Successfully", kTitlePoints, kBold);
    resultVersionText = addText(resultPage, result, "Base version: 0x5522", kLinePoints, kNormal);
    resultPicture = new wxStaticBitmap(resultPage, wxID_ANY, wxNullBitmap);
    setPicture(resultPicture, successPictureSize, pictures::updateSuccess().data,
               pictures::updateSuccess().size);
    result->Add(resultPicture, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(10));
    errorText = new wxStaticText(resultPage, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                 wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
    errorText->SetFont(textFont(kLinePoints, kBold));
    result->Add(errorText, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
    doneButton = new wxButton(resultPage, kUpdateWindowCloseId, "&Done", wxDefaultPosition,
                              FromDIP(wxSize(90, 32)));
    addButtonRow(resultPage, result, cancelButton(resultPage, false), doneButton);
}

HeadsetUpdateWindow::~HeadsetUpdateWindow() = default;

void HeadsetUpdateWindow::addButtonRow(wxPanel* page, wxSizer* column, wxButton* left,
                                       wxWindow* right) {
    const int border = FromDIP(10);
    column->AddStretchSpacer();
    column->Add(new wxStaticLine(page, wxID_ANY), 0, wxEXPAND);
    column->AddSpacer(border);
    // Three cells that share what the row has beyond their own widths equally.
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* leftCell = new wxBoxSizer(wxHORIZONTAL);
    leftCell->Add(left, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    leftCell->AddStretchSpacer();
    row->Add(leftCell, 1, wxEXPAND);
    row->AddStretchSpacer();
    auto* rightCell = new wxBoxSizer(wxHORIZONTAL);
    rightCell->AddStretchSpacer();
    rightCell->Add(right, 0, wxALL | wxALIGN_CENTER_VERTICAL, border);
    rightCell->AddStretchSpacer();
    row->Add(rightCell, 1, wxEXPAND);
    column->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, FromDIP(15));
    auto* frame = new wxBoxSizer(wxVERTICAL);
    frame->Add(column, 1, wxEXPAND | wxALL, border);
    page->SetSizer(frame);
}

void HeadsetUpdateWindow::setPicture(wxStaticBitmap* target, const wxSize& size,
                                     const unsigned char* data, std::size_t length) {
    wxMemoryInputStream in(data, length);
    wxImage image;
    if (!image.LoadFile(in, wxBITMAP_TYPE_PNG) || !image.IsOk()) {
        KLOG_ERROR("couldn't decode an update wizard picture");
        return;
    }
    const wxSize shown = FromDIP(size);
    image.Rescale(shown.GetWidth(), shown.GetHeight(), wxIMAGE_QUALITY_HIGH);
    target->SetBitmap(wxBitmap(image));
}

void HeadsetUpdateWindow::setWrapped(wxStaticText* text, const std::string& label) {
    text->SetLabel(fromUtf8(label));
    text->Wrap(GetSize().GetWidth() - FromDIP(kWrapMargin));
}

wxWindow* HeadsetUpdateWindow::currentPage() const {
    return book->GetCurrentPage();
}

void HeadsetUpdateWindow::carryOver(const HeadsetUpdateWindow& from) {
    const std::pair<wxWindow*, const wxWindow*> labels[] = {
        {prepareTitle, from.prepareTitle},
        {prepareText, from.prepareText},
        {progressTitle, from.progressTitle},
        {progressText, from.progressText},
        {headsetDoneTitle, from.headsetDoneTitle},
        {headsetVersionText, from.headsetVersionText},
        {headsetDoneStatus, from.headsetDoneStatus},
        {resultTitle, from.resultTitle},
        {resultVersionText, from.resultVersionText},
        {errorText, from.errorText},
        {doneButton, from.doneButton},
    };
    for (const auto& [to, source] : labels)
        to->SetLabel(source->GetLabel());
    gauge->SetValue(from.gauge->GetValue());
    preparePicture->SetBitmap(from.preparePicture->GetBitmap());
    resultPicture->SetBitmap(from.resultPicture->GetBitmap());
    for (std::size_t i = 0; i < book->GetPageCount(); ++i) {
        for (wxWindow* child : book->GetPage(i)->GetChildren())
            child->InvalidateBestSize();
        book->GetPage(i)->Layout();
    }
    const int page = from.book->GetSelection();
    if (page != wxNOT_FOUND)
        book->ChangeSelection(static_cast<std::size_t>(page));
}

void HeadsetUpdateWindow::showPage(wxPanel* page) {
    if (!page) {
        KLOG_ERROR("requested page to show is nullptrt");
        return;
    }
    const int index = book->FindPage(page);
    if (index == wxNOT_FOUND)
        return;
    // Texts changed since the page was last laid out take their new sizes.
    for (wxWindow* child : page->GetChildren())
        child->InvalidateBestSize();
    page->Layout();
    book->SetEffects(wxSHOW_EFFECT_SLIDE_TO_LEFT, wxSHOW_EFFECT_SLIDE_TO_LEFT);
    book->SetEffectsTimeouts(kSlideMs, kSlideMs);
    book->SetSelection(static_cast<std::size_t>(index));
    if (IsShown()) {
        // Restacked on top without taking the focus from the program the user works in (the
        // top-level Raise would activate it); the attention request flashes its entry instead.
        wxWindow::Raise();
    } else {
        Show();
        Raise();
    }
}

void HeadsetUpdateWindow::requestAttention() {
    RequestUserAttention(wxUSER_ATTENTION_INFO);
}

void HeadsetUpdateWindow::onStartUpdateWizard() {
    prepareTitle->SetLabel("Prepare Headset for the Update");
    prepareText->SetLabel(fromUtf8(kPrepareInstructions));
    setPicture(preparePicture, preparePictureSize, pictures::updatePrepare().data,
               pictures::updatePrepare().size);
    showPage(preparePage);
}

void HeadsetUpdateWindow::onHeadsetConnectedWired(const nlohmann::json& data) {
    showPage(blankPage);
    prepareTitle->SetLabel(fromUtf8(jsonMemberText(data, "name") + " Connected"));
    setWrapped(prepareText, kFirmwareModeInstructions);
    setPicture(preparePicture, preparePictureSize, pictures::updateFirmwareMode().data,
               pictures::updateFirmwareMode().size);
    showPage(preparePage);
}

void HeadsetUpdateWindow::onHeadsetUpdateCompleted(const nlohmann::json& data) {
    headsetDoneStatus->SetLabel("Waiting for base...");
    headsetVersionText->SetLabel(fromUtf8(headsetVersionLine(data)));
    showPage(headsetDonePage);
    requestAttention();
}

void HeadsetUpdateWindow::onBaseUpdateCompleted(const nlohmann::json& data) {
    resultVersionText->SetLabel(fromUtf8(baseVersionLine(data)));
    resultTitle->SetLabel("Update Completed Successfully");
    errorText->SetLabel(wxEmptyString);
    doneButton->SetLabel("Done");
    setPicture(resultPicture, successPictureSize, pictures::updateSuccess().data,
               pictures::updateSuccess().size);
    showPage(resultPage);
}

void HeadsetUpdateWindow::onUpdateFailed(const nlohmann::json& data) {
    const UpdateFailureTexts texts = updateFailureTexts(data);
    resultTitle->SetLabel(fromUtf8(texts.title));
    resultVersionText->SetLabel(wxEmptyString);
    doneButton->SetLabel("Close");
    setWrapped(errorText, texts.error);
    setPicture(resultPicture, failurePictureSize, pictures::updateFailure().data,
               pictures::updateFailure().size);
    showPage(resultPage);
    requestAttention();
}

void HeadsetUpdateWindow::onCloseButton(wxCommandEvent&) {
    Close(false);
}

}  // namespace gui
