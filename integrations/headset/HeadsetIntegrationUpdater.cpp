#include "integrations/headset/HeadsetIntegrationUpdater.h"

#include "logging/Log.h"

namespace hi {

namespace {

// Until the firmware updater joins the build: no device is offered for an update, and a request
// to start one is logged and refused.
class NoFirmwareUpdater final : public IntegrationUpdater {
  public:
    void checkDevices() override {}
    void start() override { KLOG_WARN("headset firmware update is not available"); }
    void stop() override {}
    void finish() override {}
};

}  // namespace

std::unique_ptr<IntegrationUpdater> makeIntegrationUpdater(gui::Gui*, HeadsetDevice&) {
    return std::make_unique<NoFirmwareUpdater>();
}

}  // namespace hi
