#pragma once

// The numbered usage events; their wire names live with the reporter (usageEventName).

#include <functional>

#include <nlohmann/json.hpp>

namespace kvl {

// The usage events by what they report; the numbers are those the analytics service knows.
enum class UsageEvent : int {
    KorvelStarted = 0,
    KorvelStopped = 1,
    KorvelCrashed = 2,
    ApplicationCrashed = 3,
    SetTrayIconCrash = 4,
    KorvelSelfRestarted = 5,  // wire name "korvelSelfrestared"
    KvlRestartThrottled = 6,
    CrmAppConnected = 7,
    CdrviewConnected = 8,
    PbxConnected = 9,
    QLarkConnected = 10,
    ZelvioConnected = 11,
    PorvaConnected = 12,
    ScreenSharingConnected = 13,
    ScreenControlConnected = 14,
    HeadsetIntegrationConnected = 15,
    HeadsetIntegrationOptions = 16,
    HeadsetKeyEvent = 17,
    OutlookIntegrationConnected = 18,
    OutlookIntegrationMemoryLeak = 19,
    FaxPrinterIntegrationUsed = 20,
    TalvexIntegrationConnected = 21,
    LotusIntegrationConnected = 22,
    LotusIntegrationGotMessage = 23,
    NativeApplicationConnected = 24,
    AllowAutoUpdateChanged = 25,
    EnableOutlookIntegrationChanged = 26,
    EnableHeadsetIntegrationChanged = 27,
    EnableEposSdkChanged = 28,
    HeadsetDeviceFound = 29,
    HeadsetIncompatibleVersion = 30,
    BusylightDeviceFound = 31,
    DownloadUpdateStarted = 32,
    InstallUpdateStarted = 33,
    ManualUpdateStarted = 34,
    KorvelKeepalive = 35,
    KorvelErrorMessage = 36,
    KorvelLogMessage = 37,
    KorvelSendingFeedback = 38,
    KorvelFeedbackSent = 39,
    HeadsetUpdateStart = 40,
    HeadsetUpdateStop = 41,
    HeadsetUpdateCompleted = 42,
    HeadsetUpdateFailed = 43,
    BaseUpdateCompleted = 44,
    BaseUpdateFailed = 45,
    OutlookHttpRequest = 46,
    SignatureInfo = 47,
    InstallationCorruption = 48,
    PalvaneMessageSpam = 49,
};

// Where a component sends its usage events: a test's sink, or (empty) the process-wide reporter
// (reportUsage and reportIntegrationUsage of the reporter).
using UsageEventSink = std::function<void(UsageEvent event, const nlohmann::json& data)>;

}  // namespace kvl
