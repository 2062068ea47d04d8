#pragma once

// Report descriptors of the kinds of devices the headset integration meets, written item by item
// from the HID usage tables (Telephony 0x0B, LED 0x08, Consumer 0x0C, vendor pages).

#include <cstdint>
#include <vector>

namespace kvlt::hid {

using Bytes = std::vector<std::uint8_t>;

// A telephony headset without report ids. Input: Hook Switch (absolute), Phone Mute (relative),
// Flash, Redial and Drop (relative), 3 bits of padding. Output: the LEDs Off-Hook, Ring and Mute,
// 5 bits of padding.
inline const Bytes kTelephonyHeadset = {
    0x05, 0x0B,  // Usage Page (Telephony)
    0x09, 0x05,  // Usage (Headset)
    0xA1, 0x01,  // Collection (Application)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x20,  //   Usage (Hook Switch)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x09, 0x2F,  //   Usage (Phone Mute)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x09, 0x21,  //   Usage (Flash)
    0x09, 0x24,  //   Usage (Redial)
    0x09, 0x26,  //   Usage (Drop)
    0x95, 0x03,  //   Report Count (3)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x81, 0x01,  //   Input (Constant): padding
    0x05, 0x08,  //   Usage Page (LED)
    0x09, 0x17,  //   Usage (Off-Hook)
    0x09, 0x18,  //   Usage (Ring)
    0x09, 0x09,  //   Usage (Mute)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x05,  //   Report Count (5)
    0x91, 0x01,  //   Output (Constant): padding
    0xC0,        // End Collection
};

// A consumer control with Mute, Volume Increment and Volume Decrement (relative), no report ids.
inline const Bytes kConsumerMute = {
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x03,  //   Report Count (3)
    0x09, 0xE2,  //   Usage (Mute)
    0x09, 0xE9,  //   Usage (Volume Increment)
    0x09, 0xEA,  //   Usage (Volume Decrement)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x95, 0x05,  //   Report Count (5)
    0x81, 0x01,  //   Input (Constant): padding
    0xC0,        // End Collection
};

// A vendor-defined interface on page 0xFFA0: 32 data bytes in and out.
inline const Bytes kVendorFfa0 = {
    0x06, 0xA0, 0xFF,  // Usage Page (Vendor 0xFFA0)
    0x09, 0x01,        // Usage (0x01)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x20,        //   Report Count (32)
    0x09, 0x01,        //   Usage (0x01)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x02,        //   Usage (0x02)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Telephony and consumer collections on one interface, told apart by report ids: input 1 (Hook
// Switch, Phone Mute) and output 2 (LEDs) of the headset, input 3 (Mute) of the consumer control.
inline const Bytes kTelephonyAndConsumer = {
    0x05, 0x0B,  // Usage Page (Telephony)
    0x09, 0x05,  // Usage (Headset)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x01,  //   Report ID (1)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0x20,  //   Usage (Hook Switch)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x09, 0x2F,  //   Usage (Phone Mute)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x95, 0x06,  //   Report Count (6)
    0x81, 0x01,  //   Input (Constant): padding
    0x85, 0x02,  //   Report ID (2)
    0x05, 0x08,  //   Usage Page (LED)
    0x09, 0x17,  //   Usage (Off-Hook)
    0x09, 0x18,  //   Usage (Ring)
    0x09, 0x09,  //   Usage (Mute)
    0x95, 0x03,  //   Report Count (3)
    0x91, 0x22,  //   Output (Data, Variable, Absolute, No Preferred State)
    0x95, 0x05,  //   Report Count (5)
    0x91, 0x01,  //   Output (Constant): padding
    0xC0,        // End Collection
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x85, 0x03,  //   Report ID (3)
    0x15, 0x00,  //   Logical Minimum (0)
    0x25, 0x01,  //   Logical Maximum (1)
    0x75, 0x01,  //   Report Size (1)
    0x95, 0x01,  //   Report Count (1)
    0x09, 0xE2,  //   Usage (Mute)
    0x81, 0x06,  //   Input (Data, Variable, Relative)
    0x95, 0x07,  //   Report Count (7)
    0x81, 0x01,  //   Input (Constant): padding
    0xC0,        // End Collection
};

// A busy light: a vendor page with 64-byte reports in and out.
inline const Bytes kBusyLight = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (0x01)
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x09, 0x01,        //   Usage (0x01)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x02,        //   Usage (0x02)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Array buttons: the phone keys 0 to 9, * and # as a range over two 4-bit slots (value 0 selects
// nothing), then Hook Switch, Flash and Redial as a usage list in one 8-bit slot.
inline const Bytes kArrayButtons = {
    0x05, 0x0B,  // Usage Page (Telephony)
    0x09, 0x01,  // Usage (Phone)
    0xA1, 0x01,  // Collection (Application)
    0x19, 0xB0,  //   Usage Minimum (Phone Key 0)
    0x29, 0xBB,  //   Usage Maximum (Phone Key Pound)
    0x15, 0x01,  //   Logical Minimum (1)
    0x25, 0x0C,  //   Logical Maximum (12)
    0x75, 0x04,  //   Report Size (4)
    0x95, 0x02,  //   Report Count (2)
    0x81, 0x00,  //   Input (Data, Array, Absolute)
    0x09, 0x20,  //   Usage (Hook Switch)
    0x09, 0x21,  //   Usage (Flash)
    0x09, 0x24,  //   Usage (Redial)
    0x15, 0x01,  //   Logical Minimum (1)
    0x25, 0x03,  //   Logical Maximum (3)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x01,  //   Report Count (1)
    0x81, 0x00,  //   Input (Data, Array, Absolute)
    0xC0,        // End Collection
};

// A signed volume from -10 to 10 with a physical range of 0 to 100.
inline const Bytes kScaledVolume = {
    0x05, 0x0C,  // Usage Page (Consumer)
    0x09, 0x01,  // Usage (Consumer Control)
    0xA1, 0x01,  // Collection (Application)
    0x09, 0xE0,  //   Usage (Volume)
    0x15, 0xF6,  //   Logical Minimum (-10)
    0x25, 0x0A,  //   Logical Maximum (10)
    0x35, 0x00,  //   Physical Minimum (0)
    0x45, 0x64,  //   Physical Maximum (100)
    0x75, 0x08,  //   Report Size (8)
    0x95, 0x01,  //   Report Count (1)
    0x81, 0x02,  //   Input (Data, Variable, Absolute)
    0x09, 0xE0,  //   Usage (Volume)
    0x91, 0x02,  //   Output (Data, Variable, Absolute)
    0xC0,        // End Collection
};

}  // namespace kvlt::hid
