#pragma once

// What the About and Feedback dialogs decide, apart from the GUI library: the version line, the
// link addresses, the log folder's opening, the updater and feedback operations they call, and
// the description's length limit for typing and pasting.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace cfg {
class LiveConfig;
}

namespace gui {

// The updater's and the feedback sender's operations the dialogs call (GUI thread). The
// process-wide set holds the program's own; a test replaces members.
struct UpdateServices {
    // The version of a downloaded installer newer than the running program, or "".
    std::function<std::string()> pendingVersion;
    // Starts the elevated forced update; the result is not waited for.
    std::function<void()> startForceUpdate;
    // Queues the feedback upload (message, e-mail, subject "Bug"/"Feature"/"Other", send logs).
    std::function<void(const std::string& message, const std::string& email,
                       const std::string& subject, bool sendLogs)>
        sendFeedback;
};
UpdateServices& updateServices();

// "Version {}" or, with a pending update, "Version {} (Available {})".
std::string aboutVersionText(const std::string& running, const std::string& pending);

// The About dialog's links, from the settings "site_host" (default "www.tavrin.example") and
// "help_host" (default "help.tavrin.example"); a value that is not a plain host name gives the
// default.
struct AboutLinks {
    std::string siteLabel;  // the site's host name
    std::string siteUrl;    // "https://<site_host>/"
    std::string helpUrl;    // "https://<help_host>/"
};
AboutLinks aboutLinks(cfg::LiveConfig& config);

// Opens the per-user writable folder (where the log files are) with open (ext::shell_open when
// empty); a folder that cannot be named is logged. True when open accepted it.
bool openLogFolder(const std::function<int(const std::string&)>& open = nullptr);

// Whether the feedback service answers: one request to the feedback upload's address on the host
// of the setting "feedback_host" (default the maker's feedback host), trusting the PEM file of
// "feedback_ca_file" when one is set (default: the system's trust store).
bool feedbackServiceReachable(cfg::LiveConfig& config);

// The feedback subjects and the description label of each; "" for an index out of range.
constexpr int kFeedbackSubjects = 3;
const char* feedbackSubject(int index);
const char* feedbackDescriptionLabel(int index);

// The description's limit in characters.
constexpr std::size_t kDescriptionLimit = 65000;

// The keys that still work at the limit: Backspace, Delete, End, Home and the arrows (wx key
// codes).
bool keyPassesAtLimit(int keyCode);

// A paste of clip over [from, to) of text: nothing when the result keeps to the limit (the paste
// goes on normally); otherwise the new text, the paste inserted at the caret and the result cut
// to the limit, with the caret after what was inserted.
struct LimitedPaste {
    std::wstring text;
    long caret = 0;
};
std::optional<LimitedPaste> limitPaste(const std::wstring& text, long from, long to,
                                       const std::wstring& clip,
                                       std::size_t limit = kDescriptionLimit);

}  // namespace gui
