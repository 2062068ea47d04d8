#include "gui/UpdateWizard.h"

#include <fmt/format.h>

#include "gui/Gui.h"
#include "logging/Strings.h"

namespace gui {

const char* const kPrepareInstructions =
    "\xE2\x80\xA2 Disconnect the headset from any Bluetooth devices.\n"
    "\xE2\x80\xA2 Power OFF and then power ON the headset.\n"
    "\xE2\x80\xA2 Connect the headset by USB cable to the PC.";

const char* const kFirmwareModeInstructions =
    "\xE2\x80\xA2 Status LED on the headset should be RED or BLUE.\n"
    "\xE2\x80\xA2 Press and hold Volume Down + Mute buttons at the same time for 5-6 seconds till "
    "the LED turns off.";

const char* const kStopUpdateWarning =
    "If you stop the update, your headset may be damaged!\n\nAre you sure you want to stop the "
    "update?";

std::string firmwareVersionLine(const std::string& prefix, std::int64_t version) {
    return prefix + (version == 0 ? std::string("pending...")
                                  : kvl::toHexString(static_cast<std::uint64_t>(version)));
}

std::string headsetVersionLine(const nlohmann::json& data) {
    return firmwareVersionLine("Headset firmware version: ", jsonMemberInt(data, "headsetVersion"));
}

std::string baseVersionLine(const nlohmann::json& data) {
    return firmwareVersionLine("Base firmware version: ", jsonMemberInt(data, "baseVersion"));
}

UpdateFailureTexts updateFailureTexts(const nlohmann::json& data) {
    UpdateFailureTexts texts;
    texts.title = jsonMemberText(data, "title");
    if (texts.title.empty())
        texts.title = "Updated Failed";
    const std::string message = jsonMemberText(data, "message");
    texts.error = fmt::format("Error: {} ({})", message, jsonMemberInt(data, "code"));
    return texts;
}

}  // namespace gui
