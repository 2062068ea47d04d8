#pragma once

// What the headset firmware update wizard says, apart from the GUI library: the instructions of
// the preparation page, the version lines of the completed pages and the result page's failure
// texts, read leniently from the updater's data (a missing member reads as empty or 0; a member of
// another JSON type raises the JSON library's type error).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace gui {

// The preparation page's instructions when the wizard starts, and once a headset is connected by
// cable (how to put it into firmware mode); UTF-8.
extern const char* const kPrepareInstructions;
extern const char* const kFirmwareModeInstructions;
// The question before the user stops a running update.
extern const char* const kStopUpdateWarning;

// prefix followed by the version as 0x.... text, or by "pending..." while the device has not told
// its new version (0).
std::string firmwareVersionLine(const std::string& prefix, std::int64_t version);
// "Headset firmware version: ..." from the data's "headsetVersion".
std::string headsetVersionLine(const nlohmann::json& data);
// "Base firmware version: ..." from the data's "baseVersion".
std::string baseVersionLine(const nlohmann::json& data);

struct UpdateFailureTexts {
    std::string title;  // the data's "title", "Updated Failed" when empty
    std::string error;  // "Error: <message> (<code>)"
};
UpdateFailureTexts updateFailureTexts(const nlohmann::json& data);

}  // namespace gui
