#pragma once

// Builds a sysfs tree as the kernel lays out hidraw devices: the HID device folder (uevent,
// report_descriptor, hidraw/<node>) inside a USB interface inside a USB device (its strings and
// bcdDevice), or under a Bluetooth host; <root>/sys/class/hidraw/<node> links to the node's folder
// and the node's "device" links back to the HID device.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace kvlt::hid {

struct UsbStrings {
    std::string product;
    std::string manufacturer;
    std::string serial;
    std::string bcdDevice;  // as sysfs writes it, "0105"
};

class SysfsTree {
  public:
    explicit SysfsTree(std::string root) : root_(std::move(root)) {
        std::filesystem::create_directories(root_ + "/sys/class/hidraw");
        std::filesystem::create_directories(root_ + "/dev");
    }

    // A USB HID device (bus 3) on port "1-<port>" with its node.
    void addUsb(const std::string& node, int port, int vendorId, int productId, int instance,
                const std::vector<std::uint8_t>& descriptor, const UsbStrings& strings) {
        const std::string usb = fmt::format("{}/sys/devices/pci0000:00/usb1/1-{}", root_, port);
        std::filesystem::create_directories(usb);
        write(usb + "/idVendor", fmt::format("{:04x}\n", vendorId));
        write(usb + "/idProduct", fmt::format("{:04x}\n", productId));
        if (!strings.product.empty())
            write(usb + "/product", strings.product + "\n");
        if (!strings.manufacturer.empty())
            write(usb + "/manufacturer", strings.manufacturer + "\n");
        if (!strings.serial.empty())
            write(usb + "/serial", strings.serial + "\n");
        write(usb + "/bcdDevice", strings.bcdDevice + "\n");
        const std::string interface = fmt::format("{}/1-{}:1.3", usb, port);
        addHid(interface, node, 3, vendorId, productId, instance, descriptor, "USB Audio Headset");
    }

    // A Bluetooth HID device (bus 5) with its address as unique id.
    void addBluetooth(const std::string& node, int vendorId, int productId, int instance,
                      const std::vector<std::uint8_t>& descriptor, const std::string& address) {
        const std::string host = fmt::format(
            "{}/sys/devices/pci0000:00/usb1/1-9/1-9:1.0/bluetooth/hci0/hci0:256", root_);
        addHid(host, node, 5, vendorId, productId, instance, descriptor, "BT Headset", address);
    }

    // Unplugging: the class link and the device folder go.
    void remove(const std::string& node) {
        const std::string link = root_ + "/sys/class/hidraw/" + node;
        std::error_code ec;
        const auto target = std::filesystem::canonical(link + "/device", ec);
        std::filesystem::remove(link, ec);
        if (!ec)
            std::filesystem::remove_all(target, ec);
        std::filesystem::remove(root_ + "/dev/" + node, ec);
    }

    // Another USB device behind the same node name in one step, as a comparison may never see the
    // node missing: the new device's folder is built, the class link is swapped by a rename and
    // the old device's folder goes.
    void replaceUsb(const std::string& node, int port, int vendorId, int productId, int instance,
                    const std::vector<std::uint8_t>& descriptor, const UsbStrings& strings) {
        const std::string link = root_ + "/sys/class/hidraw/" + node;
        std::error_code ec;
        const auto old = std::filesystem::canonical(link + "/device", ec);
        addUsb(node, port, vendorId, productId, instance, descriptor, strings);  // link stays
        const std::string hid =
            fmt::format("{}/sys/devices/pci0000:00/usb1/1-{}/1-{}:1.3/{:04X}:{:04X}:{:04X}.{:04X}",
                        root_, port, port, 3, vendorId, productId, instance);
        // The staging folder sits beside the class folder, so the relative target holds in both.
        const std::string staging = root_ + "/sys/class/.staging";
        std::filesystem::create_directories(staging);
        const std::string relative =
            std::filesystem::relative(hid + "/hidraw/" + node, root_ + "/sys/class/hidraw")
                .string();
        ::symlink(relative.c_str(), (staging + "/" + node).c_str());
        std::filesystem::rename(staging + "/" + node, link);
        if (!old.empty())
            std::filesystem::remove_all(old, ec);
    }

    const std::string& root() const { return root_; }

  private:
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    void addHid(const std::string& parent, const std::string& node, int bus, int vendorId,
                int productId, int instance, const std::vector<std::uint8_t>& descriptor,
                const std::string& hidName, const std::string& uniq = {}) {
        const std::string id =
            fmt::format("{:04X}:{:04X}:{:04X}.{:04X}", bus, vendorId, productId, instance);
        const std::string hid = parent + "/" + id;
        std::filesystem::create_directories(hid + "/hidraw/" + node);
        write(hid + "/uevent",
              fmt::format("DRIVER=hid-generic\nHID_ID={:04X}:{:08X}:{:08X}\nHID_NAME={}\n"
                          "HID_PHYS=usb-0000:00:14.0-1/input3\nHID_UNIQ={}\nMODALIAS=hid:b{:04X}"
                          "g0001v{:08X}p{:08X}\n",
                          bus, vendorId, productId, hidName, uniq, bus, vendorId, productId));
        std::ofstream(hid + "/report_descriptor", std::ios::binary)
            .write(reinterpret_cast<const char*>(descriptor.data()),
                   static_cast<std::streamsize>(descriptor.size()));
        ::symlink("../..", (hid + "/hidraw/" + node + "/device").c_str());
        const std::string relative =
            std::filesystem::relative(hid + "/hidraw/" + node, root_ + "/sys/class/hidraw")
                .string();
        ::symlink(relative.c_str(), (root_ + "/sys/class/hidraw/" + node).c_str());
        write(root_ + "/dev/" + node, "");
    }

    std::string root_;
};

}  // namespace kvlt::hid
