#pragma once

// The bench of the call-control tests: headsets in a fixture sysfs tree behind the fake HID
// transport, a call control on them with a clock the test moves, and what it hands out (device
// events, usage events, usage log messages). Reports are described by their telephony buttons
// and checked byte for byte against the layout of the descriptor below.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/FakeHidTransport.h"
#include "headset/hid/SysfsTree.h"
#include "integrations/headset/HeadsetDeviceImpl.h"
#include "support/Folders.h"

namespace kvlt::call {

using Bytes = std::vector<std::uint8_t>;

// Input bits of the first data byte, in the order the descriptor declares them.
constexpr std::uint8_t HOOK = 0x01, MUTE = 0x02, FLASH = 0x04, REDIAL = 0x08, DROP = 0x10,
                       PBUTTON = 0x20, LINE = 0x40, BUSY = 0x80;
// Output bits of the first data byte (LED page), and the telephony Ringer in the second.
constexpr std::uint8_t OFFHOOK = 0x01, RING = 0x02, LMUTE = 0x04, LED08 = 0x08, LED3F = 0x10,
                       LED40 = 0x20, LED49 = 0x40, LED4A = 0x80, RINGER = 0x01;

// A telephony headset without report ids, written from the HID usage tables. Input: Hook Switch,
// Phone Mute, Flash, Redial, Drop, Programmable Button, Line and Busy Tone one bit each (Hook
// Switch absolute unless relativeHook, the others relative unless allAbsolute), then 8 constant
// bits. Output: the LEDs Off-Hook, Ring, Mute, Message Waiting (0x08), 0x3F, 0x40, 0x49, 0x4A
// (absolute, or relative toggles with toggles), the telephony Ringer, 7 bits of padding.
inline Bytes telephonyDescriptor(bool allAbsolute = false, bool toggles = false,
                                 bool relativeHook = false) {
    Bytes d = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01};
    const std::uint8_t inputs[] = {0x20, 0x2F, 0x21, 0x24, 0x26, 0x07, 0x2A, 0x97};
    for (const std::uint8_t usage : inputs) {
        const bool absolute = allAbsolute || (usage == 0x20 && !relativeHook);
        d.insert(d.end(), {0x09, usage, 0x81, static_cast<std::uint8_t>(absolute ? 0x02 : 0x06)});
    }
    d.insert(d.end(), {0x95, 0x08, 0x81, 0x01, 0x95, 0x01, 0x05, 0x08});
    const std::uint8_t leds[] = {0x17, 0x18, 0x09, 0x08, 0x3F, 0x40, 0x49, 0x4A};
    for (const std::uint8_t usage : leds)
        d.insert(d.end(), {0x09, usage, 0x91, static_cast<std::uint8_t>(toggles ? 0x26 : 0x22)});
    d.insert(d.end(), {0x05, 0x0B, 0x09, 0x09, 0x91, 0x22, 0x95, 0x07, 0x91, 0x01, 0xC0});
    return d;
}

// The status interface of a Bluetooth base: report 1 carries two bytes on the consumer page.
inline const Bytes kBtStatus = {
    0x05, 0x0C,        // Usage Page (Consumer)
    0x09, 0x01,        // Usage (Consumer Control)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x01,        //   Report ID (1)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x02,        //   Report Count (2)
    0x09, 0x01,        //   Usage (Consumer Control)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// The vendor interface of a Plantronics D100: input report 4 of one byte (the hook in bit 4),
// output report 5 with the vendor usages 0x8D, 0x8F, 0xDC, 0xA1 one bit each.
inline const Bytes kD100Vendor = {
    0x06, 0xA0, 0xFF,  // Usage Page (Vendor 0xFFA0)
    0x09, 0x01,        // Usage (0x01)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x04,        //   Report ID (4)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x01,        //   Report Count (1)
    0x09, 0x01,        //   Usage (0x01)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x85, 0x05,        //   Report ID (5)
    0x25, 0x01,        //   Logical Maximum (1)
    0x75, 0x01,        //   Report Size (1)
    0x09, 0x8D,        //   Usage (0x8D)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x09, 0x8F,        //   Usage (0x8F)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x09, 0xDC,        //   Usage (0xDC)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x09, 0xA1,        //   Usage (0xA1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0x95, 0x04,        //   Report Count (4)
    0x91, 0x01,        //   Output (Constant): padding
    0xC0,              // End Collection
};

// What a report of the telephony descriptor carries: the data bytes the device sends.
inline Bytes in(std::uint8_t buttons, std::uint8_t second = 0) {
    return {buttons, second};
}
// The output report the device receives: id 0, the LED byte, the Ringer byte.
inline Bytes out(std::uint8_t leds, std::uint8_t second = 0) {
    return {0x00, leds, second};
}

struct Device {
    std::string node;
    int port;
    int vendorId;
    int productId;
    Bytes descriptor;
    hid::UsbStrings strings;
};

class CallRig {
  public:
    using Clock = std::chrono::steady_clock;

    CallRig() { transport.sysfsRoot = dir.path; }

    void add(const Device& d) {
        tree.addUsb(d.node, d.port, d.vendorId, d.productId, ++instance_, d.descriptor, d.strings);
    }

    // Makes the call control; discover() follows unless told otherwise.
    hi::HeadsetDeviceImpl& start(bool discover = true) {
        hi::HidCallEnvironment env;
        env.now = [this] { return time; };
        env.usage = [this](kvl::UsageEvent event, const nlohmann::json& data) {
            usage.emplace_back(static_cast<int>(event), data);
        };
        env.logMessage = [this](const std::string& type, const nlohmann::json& message) {
            logs.emplace_back(type, message);
        };
        env.firstReport = [this](const std::string& key) { return reported.insert(key).second; };
        impl = std::make_unique<hi::HeadsetDeviceImpl>(transport, env);
        impl->eventCallback = [this](int event) { events.push_back(event); };
        if (discover)
            impl->discover();
        return *impl;
    }

    void advance(int ms) { time += std::chrono::milliseconds(ms); }

    std::shared_ptr<FakeHidNodeState> node(const std::string& name) {
        return transport.state(dir / ("dev/" + name));
    }
    void queue(const std::string& name, const Bytes& report) {
        auto state = node(name);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->reports.push_back(report);
    }
    // The reports written to the node since the last call.
    std::vector<Bytes> takeWritten(const std::string& name) {
        auto state = node(name);
        std::lock_guard<std::mutex> lock(state->mutex);
        std::vector<Bytes> all;
        all.swap(state->written);
        return all;
    }
    // The same, only those whose first byte is the report id.
    std::vector<Bytes> takeWritten(const std::string& name, std::uint8_t reportId) {
        std::vector<Bytes> kept;
        for (Bytes& report : takeWritten(name))
            if (!report.empty() && report[0] == reportId)
                kept.push_back(std::move(report));
        return kept;
    }
    std::vector<int> takeEvents() {
        std::vector<int> all;
        all.swap(events);
        return all;
    }
    // The listed record of a node (its first collection).
    hi::CHidAPI* record(const std::string& name) {
        for (hi::CHidAPI* device : impl->hidManager->snapshot())
            if (device->nodePath() == dir / ("dev/" + name))
                return device;
        return nullptr;
    }

    PlatformDir dir;
    hid::SysfsTree tree{dir.path};
    FakeHidTransport transport;
    Clock::time_point time = Clock::now();
    std::vector<int> events;
    std::vector<std::pair<int, nlohmann::json>> usage;
    std::vector<std::pair<std::string, nlohmann::json>> logs;
    std::set<std::string> reported;
    std::unique_ptr<hi::HeadsetDeviceImpl> impl;

  private:
    int instance_ = 0;
};

}  // namespace kvlt::call
