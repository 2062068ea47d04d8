#pragma once

// Constant texts named once for the whole program: the addresses of the maker's services, the
// crash-dump sender's options and file marks, the headset and Outlook setting names and one dialog
// text. All are compile-time constants (no start-up work).

#include <array>
#include <string>
#include <string_view>

namespace kvl {

// Service addresses are "https://" + host + a fixed path. The hosts are settings; these are their
// defaults, under a reserved domain so that a default installation contacts nobody.
inline constexpr std::string_view defaultFileServerHost = "files.tavrin.example";
inline constexpr std::string_view defaultCrashReportHost = "crash.tavrin.example";
inline constexpr std::string_view defaultFeedbackHost = "feedback.tavrin.example";

inline constexpr std::string_view integrationsManifestPath = "/integrations/integrations.json";
inline constexpr std::string_view crashTracePath = "/api/v1/Selvard/Trace/";
inline constexpr std::string_view feedbackPath = "/api/v1/Feedback/Korvel";
// Usage analytics go to the feedback server.
inline constexpr std::string_view defaultAnalyticsHost = defaultFeedbackHost;
inline constexpr std::string_view analyticsPath = "/api/v1/Analytics/korvel";

inline std::string serviceUrl(std::string_view host, std::string_view path) {
    std::string url = "https://";
    url.append(host).append(path);
    return url;
}
// The integrations manifest, read by the crash-dump sender for the minimum dump version.
inline std::string integrationsManifestUrl(std::string_view host = defaultFileServerHost) {
    return serviceUrl(host, integrationsManifestPath);
}
// Where the crash-dump sender uploads each dump archive.
inline std::string crashTraceUrl(std::string_view host = defaultCrashReportHost) {
    return serviceUrl(host, crashTracePath);
}
// Where the feedback sender posts.
inline std::string feedbackUrl(std::string_view host = defaultFeedbackHost) {
    return serviceUrl(host, feedbackPath);
}

// Where usage events are posted.
inline std::string analyticsUrl(std::string_view host = defaultAnalyticsHost) {
    return serviceUrl(host, analyticsPath);
}

// Crash-dump sender options and crash-file marks.
inline constexpr std::string_view dumpSenderOption = "--dumpSender";
inline constexpr std::string_view dumpVersionOption = "--dumpVersion=";
inline constexpr std::string_view dumpAppOption = "--dumpApp=";
inline constexpr std::string_view dumpFolderOption = "--dumpFolder=";
inline constexpr std::string_view sysAppPrefix = "sys_";  // dumps of the system-side modes
inline constexpr std::string_view okPrefix = "ok_";       // the crash handler completed the dump
inline constexpr std::string_view processedPrefix = "processed_";
inline constexpr std::string_view ignoredPrefix = "ignored_";  // older than the minimum version
inline constexpr std::string_view debugPrefix = "debug_";
inline constexpr std::string_view dumpVersionSeparator = "+";  // ends the version in a dump name
inline constexpr std::string_view zipExtension = "zip";
inline constexpr std::string_view sysInfoFileName = "sysInfo.txt";
inline constexpr std::array<std::string_view, 3> crashFileExtensions = {"dmp", "crash",
                                                                        zipExtension};
// A dump the crash helper is still writing ("<id>.dmp.part"), named a dump once complete.
inline constexpr std::string_view partialDumpSuffix = ".dmp.part";

// Headset settings: DWORD values under the per-user key.
inline constexpr std::string_view headsetRegistryKey = "Software\\HeadsetIntegration";
inline constexpr std::string_view headsetEnableValue = "enable";                  // default 1
inline constexpr std::string_view eposEnableValue = "epos_enable";                // default 1
inline constexpr std::string_view ringtoneValue = "ringtone";                     // default 0
inline constexpr std::string_view ringtoneVolumeValue = "ringtone_vol";           // default 3
inline constexpr std::string_view ringOnHoldValue = "ring_on_hold";               // default 1
inline constexpr std::string_view muteReminderValue = "mute_reminder";            // default 0
inline constexpr std::string_view pauseMediaOnCallValue = "pause_media_on_call";  // default 1

// One row of the headset integration's supported-device table: what identifies a device on the
// HID bus and how it is shown. The integration's own table adds its per-model fields beside these.
struct HeadsetDeviceRow {
    std::string_view displayName;
    std::string_view vendorName;
    std::string_view shortName;
    unsigned short vendorId;
    unsigned short productId;
    unsigned short usagePage;
};

// The row of a telephony device of no known model.
inline constexpr HeadsetDeviceRow genericHeadsetRow = {"USB Headset", "", "", 0xFFFF, 0xFFFF, 0x0B};

// Outlook integration switch: DWORD under the machine-wide key (default 1).
inline constexpr std::string_view outlookIntegrationRegistryKey =
    "Software\\Tavrin\\OutlookIntegration";
inline constexpr std::string_view outlookEnableValue = "Enable";

// Shown by the feedback dialog when sending fails.
inline constexpr std::string_view feedbackFailedText =
    "Failed to send feedback.\nPlease check your Internet connection and try again later";

}  // namespace kvl
