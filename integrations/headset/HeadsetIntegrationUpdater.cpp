#include "integrations/headset/HeadsetIntegrationUpdater.h"

#include <utility>

#include "integrations/headset/TavrinHeadsetUpdate.h"

namespace hi {

namespace {

class FirmwareUpdater final : public IntegrationUpdater {
  public:
    FirmwareUpdater(gui::Gui* gui, HeadsetDevice& device, FirmwareUpdateEnvironment env)
        : update(gui, &device, std::move(env)) {}

    void checkDevices() override { update.checkDevices(); }
    void start() override { update.start(); }
    void stop() override { update.stop(); }
    void finish() override { update.setStage(EXIT); }

  private:
    TavrinHeadsetUpdate update;
};

}  // namespace

std::unique_ptr<IntegrationUpdater> makeIntegrationUpdater(
    gui::Gui* gui, HeadsetDevice& device, std::function<void()> switchBaseToFirmwareMode) {
    FirmwareUpdateEnvironment env;
    env.switchBaseToFirmwareMode = std::move(switchBaseToFirmwareMode);
    return std::make_unique<FirmwareUpdater>(gui, device, std::move(env));
}

}  // namespace hi
