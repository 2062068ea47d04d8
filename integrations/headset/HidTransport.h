#pragma once

// The system side of HID access: which HID nodes exist and what they are, and the reading and
// writing of one node. The headset integration reaches devices only through this interface, so
// that tests can stand in for the system.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hi {

// One HID node (one interface of a device, possibly with several top-level collections).
struct HidNodeInfo {
    std::string node;       // the path to open, "/dev/hidraw3"
    std::string deviceId;   // the system's name of the device behind it, "0003:0B0E:245D.0004"; a
                            // node reused by another device has another id
    std::uint16_t bus = 0;  // 3 USB, 5 Bluetooth
    std::int32_t vendorId = 0;
    std::int32_t productId = 0;
    std::uint16_t versionNumber = 0;  // bcdDevice of a USB device, else 0
    std::string product;              // the USB device's strings; empty when it has none
    std::string manufacturer;
    std::string serial;  // the USB serial, or the device's unique id on other buses
    std::vector<std::uint8_t> reportDescriptor;
};

// An open node. Reports are exchanged whole, first byte the report id for numbered reports.
class HidNodeIo {
  public:
    virtual ~HidNodeIo() = default;
    // Waits up to timeoutMs for one report and reads it into buffer (a longer report is cut);
    // the number of bytes, 0 when none came in time, -1 on an error (the device is gone).
    virtual int read(std::uint8_t* buffer, std::size_t size, int timeoutMs) = 0;
    // Writes one report; the number of bytes taken, -1 on an error.
    virtual int write(const std::uint8_t* data, std::size_t size) = 0;
};

class HidTransport {
  public:
    virtual ~HidTransport() = default;
    // The nodes present now, in a stable order.
    virtual std::vector<HidNodeInfo> listNodes() = 0;
    // Opens a node for reading and writing; nullptr with the system's error number on failure.
    virtual std::unique_ptr<HidNodeIo> open(const std::string& node, int& errorNumber) = 0;
};

}  // namespace hi
