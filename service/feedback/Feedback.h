#pragma once

// The user's feedback, sent from the per-session instance to the feedback server: the subject, the
// description, the contact e-mail address, facts about the workstation and, when the user asks for
// it, "feedback.zip" with the log folders of this program and of the maker's related applications.
// sendFeedback builds the report on the GUI thread and queues its upload; the uploads run on task
// threads one at a time, in the order the reports were sent, each announced and concluded by a
// usage event (38 and 39) and ending with a desktop notification.
//
// The archive takes, per source folder and newest first, the ".txt", ".json" and ".log" files
// that keep the folder below 65 MiB; settings files go in with every secret member replaced by
// "<redacted>". An archive above 200 MiB is not sent: the report goes without it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/desktop/Notifications.h"

namespace kvl {

// (name in the archive, source path).
using FeedbackEntry = std::pair<std::string, std::string>;

// Per source folder, the files are taken while their sum stays below this.
inline constexpr std::int64_t kFeedbackFolderLimit = 68157440;  // 65 MiB
// A larger archive is not sent.
inline constexpr std::int64_t kFeedbackArchiveLimit = 209715200;  // 200 MiB
inline constexpr int kFeedbackTries = 4;
inline constexpr std::int64_t kFeedbackRetryPauseMs = 30000;
inline constexpr long kFeedbackTimeoutSeconds = 600;

// What the uploads use; every empty member takes the program's own.
struct FeedbackOptions {
    // The upload's address and the PEM file to trust for it; empty url: the feedback endpoint of
    // the main settings ("feedback_host", "feedback_ca_file").
    std::string url;
    std::string caFile;
    std::function<void(std::int64_t milliseconds)> sleep;
    // A usage event; empty: the process-wide usage reporter.
    std::function<void(int event, const nlohmann::json& data)> report;
};
// Replaces the options of the uploads that start from now on.
void configureFeedback(FeedbackOptions options);

// Where the outcome's notification goes: the session's GUI, which shows it on its own thread.
// Empty (the default, and while no GUI runs): the outcome is only logged. Setting returns once no
// notification is being handed to the previous function.
using FeedbackNotifier =
    std::function<void(const std::string& title, const std::string& text, NotificationIcon icon)>;
void setFeedbackNotifier(FeedbackNotifier notifier);

// Builds the report and queues its upload; returns at once. GUI thread.
void sendFeedback(const std::string& message, const std::string& email, const std::string& type,
                  bool sendLogs);

// The upload of one report (a queued task): waits for the reports sent before it, then sends it
// with up to four tries. Returns without sending when stop is set before its turn came.
void uploadFeedback(const nlohmann::json& request, bool sendLogs, const std::atomic<bool>& stop);

// Writes "feedback.zip" into the writable folder; its path, or "" when it could not be written.
std::string prepareFeedbackArchive();
// The archive's entries: the writable folder under the user's name, then "OutlookLogs",
// "PalvaneAppLogs", "ProgramData" and "q-larkLogs".
std::vector<FeedbackEntry> collectLogFiles();
// The entries of one folder (not recursive), newest first, named archiveFolder + "/" + file name.
std::vector<FeedbackEntry> collectFolderFiles(const std::string& archiveFolder,
                                              const std::string& folder);

// The report's "context" without "email", "sendLogs" and "sizes".
nlohmann::json buildFeedbackContext();
// "sizes": the folders' sums in KiB and the writable folder's file system in GiB.
nlohmann::json collectStorageSizes();
// Hands the outcome's notification to the notifier.
void notifyFeedbackResult(bool sent);

}  // namespace kvl
