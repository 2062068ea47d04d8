#pragma once

// What the headset integration asks of the firmware updater of the maker's Bluetooth headsets:
// a look at the attached devices after each discovery and headset choice, the start and the stop
// of an update the user asked for, and the end of the integration. The integration owns one
// updater, made by makeIntegrationUpdater.

#include <functional>
#include <memory>

namespace gui {
class Gui;
}

namespace hi {

class HeadsetDevice;

class IntegrationUpdater {
  public:
    virtual ~IntegrationUpdater() = default;
    virtual void checkDevices() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The integration's loop has ended: the updater's stage becomes EXIT.
    virtual void finish() = 0;
};

// The updater for the device, reporting to the facade. The base's switch into firmware mode is
// asked of the updater's thread; switchBaseToFirmwareMode hands it to the thread that owns the
// device.
std::unique_ptr<IntegrationUpdater> makeIntegrationUpdater(
    gui::Gui* gui, HeadsetDevice& device, std::function<void()> switchBaseToFirmwareMode);

}  // namespace hi
