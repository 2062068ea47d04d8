#include <wx/bmpbuttn.h>
#include <wx/settings.h>

#include "gui/SettingsSwitches.h"
#include "gui/Whitelist.h"
#include "gui/wx/Dialogs.h"

namespace gui {

namespace {

constexpr int kLabelPoints = 12;
constexpr int kTitlePoints = 16;
constexpr int kRemoveSize = 16;
constexpr int kRemovePicture = 12;

}  // namespace

SettingsWindow::SettingsWindow(const wxIcon& icon, const wxBitmap& removePicture, bool silentMode)
    : wxDialog(nullptr, wxID_ANY, "Settings", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "dialog") {
    if (icon.IsOk())
        SetIcon(icon);
    const wxColour menuColour = wxSystemSettings::GetColour(wxSYS_COLOUR_MENU);
    SetBackgroundColour(menuColour);
    if (removePicture.IsOk()) {
        wxImage picture = removePicture.ConvertToImage();
        picture.Rescale(FromDIP(kRemovePicture), FromDIP(kRemovePicture), wxIMAGE_QUALITY_HIGH);
        removeIcon = wxBitmap(picture);
    }

    notebook =
        new wxNotebook(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(500, 220)), 0, "notebook");
    notebook->SetPadding(FromDIP(wxSize(30, 2)));
    buildGeneralPage(menuColour, silentMode);
    buildFirmwarePage();
    notebook->AddPage(generalPage, "General", true);
    notebook->AddPage(firmwarePage, "Headset Firmware Update", false);
    removeFirmwareTab();

    bindKeys(this);

    notebook->SetMinSize(generalPage->GetBestSize());
    auto* frame = new wxBoxSizer(wxVERTICAL);
    frame->Add(notebook, 1, wxEXPAND);
    SetSizerAndFit(frame);
    Centre(wxBOTH);
}

// General: the allowed sources and the switches.
void SettingsWindow::buildGeneralPage(const wxColour& background, bool silentMode) {
    generalPage = new wxPanel(notebook);
    generalPage->SetBackgroundColour(background);
    auto* general = new wxBoxSizer(wxVERTICAL);
    auto* sources = new wxStaticText(generalPage, wxID_ANY, "Allowed sources: ");
    sources->SetFont(textFont(kLabelPoints, 500));
    general->Add(sources);
    general->AddSpacer(FromDIP(8));
    whitelistPanel =
        new wxScrolledWindow(generalPage, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(500, 200)),
                             wxHSCROLL | wxVSCROLL | wxBORDER_SIMPLE);
    whitelistPanel->SetMinSize(FromDIP(wxSize(500, 200)));
    whitelistPanel->SetScrollRate(5, 5);
    whitelistPanel->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
    whitelistGrid = new wxFlexGridSizer(3, FromDIP(10), FromDIP(10));
    whitelistGrid->AddGrowableCol(1);
    whitelistPanel->SetSizer(whitelistGrid);
    general->Add(whitelistPanel, 0, wxEXPAND);
    general->AddSpacer(FromDIP(15));
    addSwitches(general, silentMode);
    auto* generalFrame = new wxBoxSizer(wxVERTICAL);
    generalFrame->Add(general, 0, wxALL | wxEXPAND, FromDIP(20));
    generalFrame->AddSpacer(FromDIP(20));
    generalPage->SetSizer(generalFrame);
}

// The switches with their stored values; the automatic update's only outside silent mode.
void SettingsWindow::addSwitches(wxSizer* general, bool silentMode) {
    headsetBox = new wxCheckBox(generalPage, kHeadsetBoxId, "Enable Headset Integration");
    headsetBox->SetValue(headsetEnabledSetting());
    general->Add(headsetBox);
    general->AddSpacer(FromDIP(10));
    eposBox = new wxCheckBox(generalPage, kEposBoxId, "Enable EPOS SDK");
    eposBox->SetValue(isEposEnabled());
    general->Add(eposBox);
    eposSpacer = general->AddSpacer(FromDIP(10));
    outlookBox = new wxCheckBox(generalPage, kOutlookBoxId,
                                "Enable Outlook Integration (admin rights required)");
    outlookBox->SetValue(outlookEnabledSetting());
    general->Add(outlookBox);
    if (!silentMode) {
        general->AddSpacer(FromDIP(10));
        autoUpdateBox = new wxCheckBox(generalPage, kAutoUpdateBoxId,
                                       "Keep Tavrin services up to date (admin rights required)");
        autoUpdateBox->SetValue(isAutoUpdateAllowed());
        general->Add(autoUpdateBox);
    }
    for (wxCheckBox* box : {headsetBox, eposBox, outlookBox, autoUpdateBox})
        if (box)
            box->SetCursor(wxCursor(wxCURSOR_HAND));
}

// The firmware tab: the device, its serial number, the current and available versions, Update.
void SettingsWindow::buildFirmwarePage() {
    firmwarePage = new wxPanel(notebook, wxID_ANY, wxDefaultPosition, notebook->GetSize());
    auto* column = new wxBoxSizer(wxVERTICAL);
    deviceTitle = new wxStaticText(firmwarePage, wxID_ANY, wxEmptyString);
    deviceTitle->SetFont(textFont(kTitlePoints, 500));
    column->Add(deviceTitle, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(15));
    serialText = new wxStaticText(firmwarePage, wxID_ANY, wxEmptyString);
    currentText = new wxStaticText(firmwarePage, wxID_ANY, wxEmptyString);
    availableText = new wxStaticText(firmwarePage, wxID_ANY, wxEmptyString);
    upToDateText = new wxStaticText(firmwarePage, wxID_ANY, "Headset firmware is up to date");
    for (wxStaticText* line : {serialText, currentText, availableText, upToDateText}) {
        line->SetFont(textFont(kLabelPoints, 100));
        column->Add(line, 0, wxALIGN_CENTER_HORIZONTAL);
    }
    updateButton = new wxButton(firmwarePage, kUpdateButtonId, "Update", wxDefaultPosition,
                                FromDIP(wxSize(150, 32)));
    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    buttonRow->Add(updateButton, 0, wxALL, FromDIP(10));
    column->Add(buttonRow, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, FromDIP(5));
    auto* firmwareFrame = new wxBoxSizer(wxHORIZONTAL);
    firmwareFrame->Add(column, 1, wxALL | wxEXPAND, FromDIP(30));
    firmwarePage->SetSizer(firmwareFrame);
}

SettingsWindow::~SettingsWindow() {
    // A detached firmware tab is the dialog's child, destroyed with it.
    whitelistUrls.clear();
}

void SettingsWindow::bindKeys(wxWindow* window) {
    window->Bind(wxEVT_KEY_DOWN, &SettingsWindow::onKeyDown, this);
    for (wxWindow* child : window->GetChildren())
        bindKeys(child);
}

void SettingsWindow::onKeyDown(wxKeyEvent& event) {
    if (event.GetKeyCode() == 'U' && event.ControlDown() && updateButton)
        updateButton->Enable(!updateButton->IsEnabled());
    event.Skip();
}

void SettingsWindow::setWhitelist(const nlohmann::json& whitelist) {
    const std::vector<WhitelistRow> rows = whitelistRows(whitelist);
    whitelistGrid->Clear(false);
    whitelistPanel->DestroyChildren();
    whitelistUrls.clear();
    const int edge = FromDIP(15);
    for (const WhitelistRow& row : rows) {
        auto* box =
            new wxCheckBox(whitelistPanel, row.checkId, fromUtf8(row.label), wxDefaultPosition,
                           wxDefaultSize, 0, wxDefaultValidator, "check");
        box->SetValue(row.allowed);
        box->SetCursor(wxCursor(wxCURSOR_HAND));
        auto* remove = new wxBitmapButton(
            whitelistPanel, row.removeId, removeIcon, wxDefaultPosition,
            FromDIP(wxSize(kRemoveSize, kRemoveSize)), wxBORDER_NONE, wxDefaultValidator, "button");
        remove->SetBackgroundColour(*wxWHITE);
        remove->SetCursor(wxCursor(wxCURSOR_HAND));
        int boxFlags = wxALIGN_CENTER_VERTICAL | wxLEFT;
        int buttonFlags = wxALIGN_CENTER_VERTICAL | wxRIGHT;
        int buttonBorder = FromDIP(10);
        if (row.first) {
            boxFlags |= wxTOP;
            buttonFlags |= wxTOP;
            buttonBorder = edge;
        } else if (row.last) {
            boxFlags |= wxBOTTOM;
            buttonFlags |= wxBOTTOM;
            buttonBorder = edge;
        }
        whitelistGrid->Add(box, 0, boxFlags, edge);
        whitelistGrid->Add(1, 1);
        whitelistGrid->Add(remove, 0, buttonFlags, buttonBorder);
        whitelistUrls.push_back(row.url);
    }
    whitelistPanel->FitInside();
    whitelistPanel->Layout();
    Fit();
}

std::string SettingsWindow::whitelistUrlAt(int id, int base) const {
    const int index = id - base;
    if (index < 0 || index >= static_cast<int>(whitelistUrls.size()))
        return {};
    return whitelistUrls[static_cast<std::size_t>(index)];
}

bool SettingsWindow::isEposEnabled() const {
    const std::optional<bool> stored = eposSetting();
    return stored ? *stored : eposEnabledByDefault;
}

void SettingsWindow::updateEposCheckbox() {
    if (!eposBox || !headsetBox)
        return;
    eposBox->SetValue(isEposEnabled());
    const bool shown = eposHeadsetSelected && headsetBox->GetValue();
    eposBox->Show(shown);
    if (eposSpacer)
        eposSpacer->Show(shown);
    generalPage->Layout();
    Layout();
    Refresh();
}

bool SettingsWindow::firmwareTabAttached() const {
    return notebook->FindPage(firmwarePage) != wxNOT_FOUND;
}

void SettingsWindow::removeFirmwareTab() {
    const int index = notebook->FindPage(firmwarePage);
    if (index > 0)
        notebook->RemovePage(static_cast<std::size_t>(index));
    firmwarePage->Hide();
}

void SettingsWindow::setHeadsetFirmwareInfo(const nlohmann::json& info) {
    const FirmwareTexts texts = firmwareTexts(info);
    deviceTitle->SetLabel(fromUtf8(texts.title));
    serialText->SetLabel(fromUtf8(texts.serial));
    currentText->SetLabel(fromUtf8(texts.current));
    availableText->SetLabel(fromUtf8(texts.available));
    upToDateText->Show(!texts.updatePossible);
    updateButton->Enable(texts.updatePossible);
    if (!firmwareTabAttached())
        notebook->AddPage(firmwarePage, "Headset Firmware Update", false);
    firmwarePage->Layout();
}

}  // namespace gui
