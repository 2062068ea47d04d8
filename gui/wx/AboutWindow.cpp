#include <wx/settings.h>
#include <wx/statbmp.h>

#include "config/LiveConfig.h"
#include "gui/AboutFeedback.h"
#include "gui/wx/Dialogs.h"

namespace gui {

namespace {

constexpr int kLogoSize = 100;

wxHyperlinkCtrl* makeLink(wxWindow* parent, const std::string& label, const std::string& url) {
    auto* link =
        new wxHyperlinkCtrl(parent, kAboutLinkId, fromUtf8(label), fromUtf8(url), wxDefaultPosition,
                            wxDefaultSize, wxHL_DEFAULT_STYLE, "hyperlink");
    link->SetFont(textFont(11, wxFONTWEIGHT_NORMAL));
    const wxColour blue = wxTheColourDatabase->Find("URL BLUE");
    if (blue.IsOk()) {
        link->SetNormalColour(blue);
        link->SetHoverColour(blue);
        link->SetVisitedColour(blue);
    }
    return link;
}

}  // namespace

AboutWindow::AboutWindow(const wxIcon& icon, const wxImage& logo, bool silentMode)
    : wxDialog(nullptr, wxID_ANY, "About", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxBORDER_RAISED, "dialog") {
    if (icon.IsOk())
        SetIcon(icon);
    wxSizer* left = logoAndLinks(logo, aboutLinks(cfg::liveConfig()));
    wxSizer* textRow = productTexts();
    wxButton* close = nullptr;
    wxSizer* buttons = buttonRow(silentMode, close);

    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(textRow);
    right->AddSpacer(FromDIP(20));
    right->Add(buttons, 0, wxALIGN_RIGHT);

    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    columns->Add(left);
    columns->AddSpacer(FromDIP(24));
    columns->Add(right);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(columns, 0, wxALL, FromDIP(24));
    SetSizerAndFit(outer);
    Centre(wxBOTH);
    close->SetDefault();
    close->SetFocus();
}

wxSizer* AboutWindow::logoAndLinks(const wxImage& logo, const AboutLinks& links) {
    auto* left = new wxBoxSizer(wxVERTICAL);
    wxImage scaled = logo.IsOk() ? logo.Copy() : wxImage();
    if (scaled.IsOk())
        scaled.Rescale(FromDIP(kLogoSize), FromDIP(kLogoSize), wxIMAGE_QUALITY_HIGH);
    auto* picture =
        new wxStaticBitmap(this, wxID_ANY, scaled.IsOk() ? wxBitmap(scaled) : wxBitmap(),
                           wxDefaultPosition, FromDIP(wxSize(kLogoSize, kLogoSize)));
    left->Add(picture, 0, wxALIGN_CENTER_HORIZONTAL);
    left->AddSpacer(FromDIP(14));
    siteLink = makeLink(this, links.siteLabel, links.siteUrl);
    left->Add(siteLink, 0, wxALIGN_CENTER_HORIZONTAL);
    helpLink = makeLink(this, "Help", links.helpUrl);
    left->Add(helpLink, 0, wxALIGN_CENTER_HORIZONTAL);
    return left;
}

wxSizer* AboutWindow::productTexts() {
    auto* texts = new wxBoxSizer(wxVERTICAL);
    auto* product = new wxStaticText(this, wxID_ANY, "Tavrin Selvard");
    product->SetFont(textFont(18, 600));
    texts->Add(product);
    versionText = new wxStaticText(this, wxID_ANY, wxString());
    versionText->SetFont(textFont(13, wxFONTWEIGHT_NORMAL));
    versionText->SetForegroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    texts->Add(versionText);
    auto* textRow = new wxBoxSizer(wxHORIZONTAL);
    textRow->Add(texts);
    textRow->AddSpacer(FromDIP(20));
    return textRow;
}

wxSizer* AboutWindow::buttonRow(bool silentMode, wxButton*& close) {
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    updateButton =
        new wxButton(this, kAboutUpdateId, "&Update", wxDefaultPosition, FromDIP(wxSize(90, 32)));
    buttons->Add(updateButton);
    buttons->AddSpacer(FromDIP(20));
    feedbackButton = new wxButton(this, kAboutFeedbackId, silentMode ? "Logs" : "&Send Feedback",
                                  wxDefaultPosition, FromDIP(wxSize(110, 32)));
    buttons->Add(feedbackButton);
    buttons->AddSpacer(FromDIP(20));
    close = new wxButton(this, kAboutCloseId, "&Close", wxDefaultPosition, FromDIP(wxSize(90, 32)));
    buttons->Add(close);
    auto* logs = new wxButton(this, kAboutLogsId, "&Logs");
    logs->Hide();
    return buttons;
}

AboutWindow::~AboutWindow() = default;

bool AboutWindow::Show(bool show) {
    if (show) {
        const std::string pending =
            updateServices().pendingVersion ? updateServices().pendingVersion() : std::string();
        // The release the user knows the program by, without the build number.
        versionText->SetLabel(fromUtf8(aboutVersionText(KORVEL_SHORT_VERSION_TEXT, pending)));
        updateButton->Show(!pending.empty());
        Layout();
        Fit();
    }
    return wxDialog::Show(show);
}

}  // namespace gui
