#pragma once

// The hidraw nodes of the system as sysfs describes them, under a root folder that is "/" on a
// running system and a fixture tree in tests: <root>/sys/class/hidraw/<node>/device is the HID
// device (its uevent's HID_ID and HID_UNIQ, its report_descriptor); a USB device's strings and
// bcdDevice are two folders above it; the node to open is <root>/dev/<node>. The kernel's
// HID_NAME is not used: it joins manufacturer and product, which no table row is named after.

#include <string>
#include <vector>

#include "integrations/headset/HidTransport.h"

namespace cfg {
class LiveConfig;
}

namespace hi {

// The nodes in the order of their numbers. A node whose uevent or descriptor cannot be read is
// left out (it is going away, or it is not a HID device). A non-empty nodeFolder holds the nodes
// to open in place of <root>/dev.
std::vector<HidNodeInfo> listHidrawNodes(const std::string& root,
                                         const std::string& nodeFolder = std::string());

// Where the transport of the running program finds its devices: the system's sysfs and /dev.
// Builds with the test seams take the settings "hidSysfsRoot" (a fixture tree) and
// "hidNodeFolder" (the folder of its nodes) in their place.
struct HidLocations {
    std::string root = "/";
    std::string nodeFolder;
};
HidLocations hidLocations(cfg::LiveConfig& settings);

class SysfsHidTransport final : public HidTransport {
  public:
    explicit SysfsHidTransport(std::string root = "/", std::string nodeFolder = std::string());
    std::vector<HidNodeInfo> listNodes() override;
    std::unique_ptr<HidNodeIo> open(const std::string& node, int& errorNumber) override;

  private:
    std::string root_;
    std::string nodeFolder_;
};

}  // namespace hi
