#include "gui/SettingsSwitches.h"

#include <utility>

#include "config/WinOptions.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "platform/PlatformApi.h"
#include "utils/ServiceFilesystem.h"
#include "utils/UsageReporter.h"

namespace gui {

namespace {

constexpr const char* kOutlookKey = "Software\\Tavrin\\OutlookIntegration";
constexpr const char* kKorvelKey = "Software\\Tavrin\\Korvel";

const char* stateWord(bool checked) {
    return checked ? "checked" : "unchecked";
}

const char* enabledWord(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

std::int64_t intMember(const nlohmann::json& info, const char* name) {
    const auto it = info.find(name);
    return it != info.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string textMember(const nlohmann::json& info, const char* name) {
    const auto it = info.find(name);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool headsetEnabledSetting() {
    return ext::reg_get_dword_or(ext::RegRoot::CurrentUser, kHeadsetKey, kHeadsetEnableValue, 1) !=
           0;
}

std::optional<bool> eposSetting() {
    const std::optional<std::uint32_t> value = kvl::getUserDword(kHeadsetKey, kEposEnableValue);
    if (!value)
        return std::nullopt;
    return *value != 0;
}

bool outlookEnabledSetting() {
    return ext::reg_get_dword_or(ext::RegRoot::LocalMachine, kOutlookKey, "Enable", 1) != 0;
}

bool isAutoUpdateAllowed() {
    const std::optional<std::string> value = kvl::getMachineString(kKorvelKey, "allowAutoUpdate");
    return value && kvl::toLower(*value) == "true";
}

SettingsSwitches::SettingsSwitches(SettingsHooks hooks) : hooks_(std::move(hooks)) {
    if (!hooks_.writeHeadsetValue) {
        hooks_.writeHeadsetValue = [](const std::string& name, std::uint32_t value) {
            return ext::reg_set_dword(ext::RegRoot::CurrentUser, kHeadsetKey, name, value);
        };
    }
    if (!hooks_.switchOutlook)
        hooks_.switchOutlook = [](bool enable) { return kvl::enableOiElevated(enable); };
    if (!hooks_.startAllowAutoUpdate) {
        hooks_.startAllowAutoUpdate = [](bool allow) {
            const std::string program = ServiceFilesystem::executablePath();
            const std::string option =
                std::string("--allowAutoUpdate=") + (allow ? "true" : "false");
            return !program.empty() && kvl_platform_run_elevated(program.c_str(), option.c_str());
        };
    }
}

void SettingsSwitches::report(kvl::UsageEvent event, const char* member, const char* value) {
    kvl::reportUsage(hooks_.usage, event, {{member, value}});
}

void SettingsSwitches::click(std::uint64_t id) {
    if (hooks_.click)
        hooks_.click(kHeadsetOwner, id);
}

bool SettingsSwitches::headsetChanged(bool checked) {
    KLOG_INFO("user {} the 'HeadsetEnable' checkbox", stateWord(checked));
    bool shown = checked;
    if (hooks_.writeHeadsetValue(kHeadsetEnableValue, checked ? 1 : 0)) {
        report(kvl::UsageEvent::EnableHeadsetIntegrationChanged, "integration",
               enabledWord(checked));
        click(checked ? kHeadsetEnabledClick : kHeadsetDisabledClick);
    } else {
        KLOG_ERROR("unable to save 'HeadsetEnable' value into reg");
        report(kvl::UsageEvent::EnableHeadsetIntegrationChanged, "integration", "failed");
        shown = !checked;
    }
    if (!checked && hooks_.clearPresence)
        hooks_.clearPresence();
    return shown;
}

bool SettingsSwitches::eposChanged(bool checked) {
    KLOG_INFO("user {} the 'EposEnable' checkbox", stateWord(checked));
    if (!hooks_.writeHeadsetValue(kEposEnableValue, checked ? 1 : 0)) {
        KLOG_ERROR("unable to save 'EposEnable' value into reg");
        report(kvl::UsageEvent::EnableEposSdkChanged, "eposSdk", "failed");
        return !checked;
    }
    report(kvl::UsageEvent::EnableEposSdkChanged, "eposSdk", enabledWord(checked));
    click(checked ? kEposEnabledClick : kEposDisabledClick);
    return checked;
}

bool SettingsSwitches::outlookChanged(bool checked) {
    KLOG_INFO("user {} the 'OutlookEnable' checkbox", stateWord(checked));
    if (!hooks_.switchOutlook(checked)) {
        KLOG_ERROR("unable to save autostart value into reg");
        report(kvl::UsageEvent::EnableOutlookIntegrationChanged, "integration", "failed");
        return !checked;
    }
    report(kvl::UsageEvent::EnableOutlookIntegrationChanged, "integration", enabledWord(checked));
    return checked;
}

bool SettingsSwitches::autoUpdateChanged(bool checked) {
    KLOG_INFO("user {} the 'AutoUpdate' checkbox", stateWord(checked));
    if (!hooks_.startAllowAutoUpdate(checked)) {
        report(kvl::UsageEvent::AllowAutoUpdateChanged, "autoUpdate", "failed");
        return !checked;
    }
    report(kvl::UsageEvent::AllowAutoUpdateChanged, "autoUpdate", enabledWord(checked));
    return checked;
}

FirmwareTexts firmwareTexts(const nlohmann::json& info) {
    FirmwareTexts texts;
    const nlohmann::json& data = info.is_object() ? info : nlohmann::json::object();
    const std::int64_t base = intMember(data, "baseVersion");
    const std::int64_t available = intMember(data, "availableBaseVersion");
    const auto fwMode = data.find("isFwMode");
    const bool isFwMode = fwMode != data.end() && fwMode->is_boolean() && fwMode->get<bool>();
    texts.title = textMember(data, "name") + " Connected";
    texts.serial = "Serial number: " + textMember(data, "serialNumber");
    texts.current =
        "Headset firmware version: " + kvl::toHexString(static_cast<std::uint64_t>(base));
    texts.available =
        "Available firmware version: " + kvl::toHexString(static_cast<std::uint64_t>(available));
    texts.updatePossible = isFwMode || base < available;
    return texts;
}

}  // namespace gui
