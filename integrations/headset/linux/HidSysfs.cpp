#include "integrations/headset/linux/HidSysfs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/LiveConfig.h"
#include "ext/file/FileContent.h"
#include "integrations/headset/linux/HidrawNode.h"
#include "logging/Log.h"

namespace hi {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kBusUsb = 3;
// Large enough for every descriptor the kernel passes on.
constexpr std::size_t kMaxSysfsFile = 64 * 1024;

std::optional<std::string> readFile(const fs::path& path) {
    return ext::read_file(path.string(), kMaxSysfsFile);
}

// A one-line attribute without its line end; empty when missing.
std::string readAttribute(const fs::path& path) {
    std::string text = readFile(path).value_or(std::string());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string ueventValue(const std::string& uevent, const std::string& key) {
    std::size_t pos = 0;
    while (pos < uevent.size()) {
        std::size_t end = uevent.find('\n', pos);
        if (end == std::string::npos)
            end = uevent.size();
        const std::string line = uevent.substr(pos, end - pos);
        if (line.compare(0, key.size() + 1, key + "=") == 0)
            return line.substr(key.size() + 1);
        pos = end + 1;
    }
    return {};
}

bool parseHex(const std::string& text, unsigned long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 16);
    return end != nullptr && *end == '\0';
}

// HID_ID is "bus:vendor:product" in hexadecimal, 4, 8 and 8 digits.
bool parseHidId(const std::string& id, HidNodeInfo& info) {
    const std::size_t first = id.find(':');
    const std::size_t second = first == std::string::npos ? first : id.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    unsigned long bus = 0, vendor = 0, product = 0;
    if (!parseHex(id.substr(0, first), bus) ||
        !parseHex(id.substr(first + 1, second - first - 1), vendor) ||
        !parseHex(id.substr(second + 1), product) || bus > 0xFFFF || vendor > 0xFFFF ||
        product > 0xFFFF)
        return false;
    info.bus = static_cast<std::uint16_t>(bus);
    info.vendorId = static_cast<std::int32_t>(vendor);
    info.productId = static_cast<std::int32_t>(product);
    return true;
}

unsigned nodeNumber(const std::string& name) {
    return static_cast<unsigned>(
        std::strtoul(name.c_str() + std::min<std::size_t>(6, name.size()), nullptr, 10));
}

}  // namespace

std::vector<HidNodeInfo> listHidrawNodes(const std::string& root, const std::string& nodeFolder) {
    std::vector<HidNodeInfo> nodes;
    const fs::path base = fs::path(root) / "sys/class/hidraw";
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("hidraw", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return nodeNumber(a) != nodeNumber(b) ? nodeNumber(a) < nodeNumber(b) : a < b;
    });
    for (const std::string& name : names) {
        const fs::path device = fs::canonical(base / name / "device", ec);
        if (ec)
            continue;
        const auto uevent = readFile(device / "uevent");
        const auto descriptor = readFile(device / "report_descriptor");
        if (!uevent || !descriptor)
            continue;
        HidNodeInfo info;
        if (!parseHidId(ueventValue(*uevent, "HID_ID"), info))
            continue;
        info.node =
            (nodeFolder.empty() ? fs::path(root) / "dev" / name : fs::path(nodeFolder) / name)
                .string();
        info.deviceId = device.filename().string();
        info.serial = ueventValue(*uevent, "HID_UNIQ");
        info.reportDescriptor.assign(descriptor->begin(), descriptor->end());
        if (info.bus == kBusUsb) {
            // The HID device sits in a USB interface, which sits in the USB device.
            const fs::path usb = device.parent_path().parent_path();
            if (fs::exists(usb / "idVendor", ec)) {
                info.product = readAttribute(usb / "product");
                info.manufacturer = readAttribute(usb / "manufacturer");
                const std::string serial = readAttribute(usb / "serial");
                if (!serial.empty())
                    info.serial = serial;
                unsigned long bcd = 0;
                if (parseHex(readAttribute(usb / "bcdDevice"), bcd) && bcd <= 0xFFFF)
                    info.versionNumber = static_cast<std::uint16_t>(bcd);
            }
        }
        nodes.push_back(std::move(info));
    }
    return nodes;
}

HidLocations hidLocations([[maybe_unused]] cfg::LiveConfig& settings) {
    HidLocations locations;
#ifdef KORVEL_TEST_SEAMS
    constexpr const char* kRootSetting = "hidSysfsRoot";
    constexpr const char* kNodesSetting = "hidNodeFolder";
    const nlohmann::json root = settings.get(kRootSetting, "");
    const nlohmann::json nodes = settings.get(kNodesSetting, "");
    if (root.is_string() && !root.get<std::string>().empty()) {
        locations.root = root.get<std::string>();
        KLOG_INFO("test seam '{}': {}", kRootSetting, locations.root);
    }
    if (nodes.is_string() && !nodes.get<std::string>().empty()) {
        locations.nodeFolder = nodes.get<std::string>();
        KLOG_INFO("test seam '{}': {}", kNodesSetting, locations.nodeFolder);
    }
#endif
    return locations;
}

SysfsHidTransport::SysfsHidTransport(std::string root, std::string nodeFolder)
    : root_(std::move(root)), nodeFolder_(std::move(nodeFolder)) {}

std::vector<HidNodeInfo> SysfsHidTransport::listNodes() {
    return listHidrawNodes(root_, nodeFolder_);
}

std::unique_ptr<HidNodeIo> SysfsHidTransport::open(const std::string& node, int& errorNumber) {
    return HidrawNode::open(node, errorNumber);
}

}  // namespace hi
