#include <algorithm>
#include <cstdint>

#include "gui/Gui.h"
#include "gui/wx/Dialogs.h"
#include "gui/wx/WxAppGui.h"
#include "logging/Log.h"

namespace gui {

namespace {

// The commands up to SET_FIRMWARE_VERSION, which the settings dialog's EPOS switch and firmware
// tab show.
void showInSettings(SettingsWindow& settings, HeadsetUpdateCommands command,
                    const nlohmann::json& data) {
    switch (command) {
        case EPOS_HEADSET_SELECTED:
            settings.eposHeadsetSelected = true;
            settings.eposEnabledByDefault = jsonMemberBool(data, "isEnabledByDefault");
            settings.updateEposCheckbox();
            break;
        case EPOS_HEADSET_DESELECTED:
            settings.eposHeadsetSelected = false;
            settings.eposEnabledByDefault = false;
            settings.updateEposCheckbox();
            break;
        case HEADSET_DISCONNECTED:
            settings.removeFirmwareTab();
            break;
        default:
            settings.setHeadsetFirmwareInfo(data);
            break;
    }
}

// The later commands, which switch the update wizard's pages.
void showInWizard(HeadsetUpdateWindow& wizard, HeadsetUpdateCommands command,
                  const nlohmann::json& data) {
    switch (command) {
        case START_UPDATE_WIZARD:
            wizard.onStartUpdateWizard();
            break;
        case HEADSET_CONNECTED_WIRED:
            wizard.onHeadsetConnectedWired(data);
            break;
        case START_HEADSET_UPDATE:
        case START_BASE_UPDATE: {
            const bool headset = command == START_HEADSET_UPDATE;
            wizard.progressTitle->SetLabel(headset ? "Updating Headset" : "Updating Base Station");
            wizard.progressText->SetLabel(headset ? "Do not disconnect headset during update"
                                                  : "Do not disconnect base during update");
            wizard.gauge->SetValue(0);
            wizard.showPage(wizard.progressPage);
            wizard.requestAttention();
            break;
        }
        case SET_UPDATE_PROGRESS:
            // The gauge's range is 0 to 100; a figure outside it shows as the nearer end.
            wizard.gauge->SetValue(static_cast<int>(std::clamp<std::int64_t>(
                jsonMemberInt(data, "percents"), 0, wizard.gauge->GetRange())));
            break;
        case HEADSET_UPDATE_COMPLETED:
            wizard.onHeadsetUpdateCompleted(data);
            break;
        case BASE_UPDATE_COMPLETED:
            wizard.onBaseUpdateCompleted(data);
            break;
        case BASE_CONNECTED:
            wizard.headsetDoneStatus->SetLabel("Base connected, preparing for update...");
            wizard.showPage(wizard.headsetDonePage);
            break;
        default:
            wizard.onUpdateFailed(data);
            break;
    }
}

}  // namespace

void HeadsetUpdateGuiManager::onCommand(HeadsetUpdateCommands command,
                                        const nlohmann::json& data) const {
    if (command < EPOS_HEADSET_SELECTED || command > UPDATE_FAILED)
        return;
    if (!wxAppGui_) {
        KLOG_WARN("wxAppGui_ is nullptr");
        return;
    }
    if (command <= SET_FIRMWARE_VERSION) {
        SettingsWindow* settings = wxAppGui_->settingsDialog();
        if (!settings) {
            KLOG_WARN("settingsWindow is nullptr");
            return;
        }
        showInSettings(*settings, command, data);
        return;
    }
    HeadsetUpdateWindow* wizard = wxAppGui_->updateWizard();
    if (!wizard) {
        KLOG_WARN("headsetUpdateWindow is nullptr");
        return;
    }
    showInWizard(*wizard, command, data);
}

}  // namespace gui
