// The headset's tray submenu in the running program: the instance runs as a test user on a
// private Xvfb with the trayer tray host; its settings point the HID layer at a fixture tree with
// a headset and a busy light, whose nodes are fake devices. The keyboard walks the menu.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/tray/DesktopInstance.h"
#include "gui/tray/TrayDesktop.h"
#include "headset/call_control/CallRig.h"
#include "headset/hid/Descriptors.h"
#include "headset/hid/SysfsTree.h"
#include "support/Folders.h"
#include "workers/headset/FakeHidPeer.h"

namespace {

using json = nlohmann::json;
using kvlt::Process;

// The value stored under the name anywhere in the registry file's tree, or null.
json findValue(const json& tree, const std::string& name) {
    if (tree.is_object()) {
        for (const auto& [key, value] : tree.items()) {
            if (key == name)
                return value;
            json found = findValue(value, name);
            if (!found.is_null())
                return found;
        }
    } else if (tree.is_array()) {
        for (const json& value : tree) {
            json found = findValue(value, name);
            if (!found.is_null())
                return found;
        }
    }
    return nullptr;
}

class HeadsetTray : public kvlt::DesktopInstance {
  protected:
    HeadsetTray() : DesktopInstance("kvlt_hstray_1", json::object()) {}

    void SetUp() override {
        DesktopInstance::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        tree_ = std::make_unique<kvlt::hid::SysfsTree>(dir_.file("tree"));
        tree_->addUsb("hidraw1", 1, 0x046D, 0x0A01, 1, kvlt::call::telephonyDescriptor(),
                      {"Logitech USB Headset", "Logitech", "SN1", "0100"});
        tree_->addUsb("hidraw9", 9, 0x27BB, 0x3BCD, 2, kvlt::hid::kBusyLight,
                      {"BusyLight Omega", "Plenom", "OM1", "0100"});
        ASSERT_EQ(std::system(("chmod -R a+rX " + dir_.file("tree")).c_str()), 0);
        std::filesystem::create_directory(dir_.file("nodes"));
        ::chmod(dir_.file("nodes").c_str(), 0755);
        headset_ = std::make_unique<kvlt::FakeHidPeer>(dir_.file("nodes") + "/hidraw1");
        light_ = std::make_unique<kvlt::FakeHidPeer>(dir_.file("nodes") + "/hidraw9");
        json settings = storedSettings();
        settings["hidSysfsRoot"] = dir_.file("tree");
        settings["hidNodeFolder"] = dir_.file("nodes");
        std::ofstream(settingsFile()) << settings.dump();
    }
    void TearDown() override {
        DesktopInstance::TearDown();
        headset_.reset();
        light_.reset();
    }

    json registryValue(const std::string& name) const {
        const json registry = json::parse(
            kvlt::readText(dir_.file("home") + "/.config/Tavrin/registry.json"), nullptr, false);
        return findValue(registry, name);
    }

    std::unique_ptr<kvlt::hid::SysfsTree> tree_;
    std::unique_ptr<kvlt::FakeHidPeer> headset_;
    std::unique_ptr<kvlt::FakeHidPeer> light_;
};

TEST_F(HeadsetTray, TheSubmenuListsTheHeadsetAndTheLightsRingtonesAndStoresTheVolume) {
    kvlt::XvfbServer server("1024x768x24");
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    kvlt::ScopedEnv display("DISPLAY", server.display());
    auto trayer = kvlt::startTrayer();
    Process& instance = startInstance();
    ASSERT_TRUE(kvlt::eventually([&] { return instance.outputContains("Tray-Icon init"); }))
        << instance.output();
    ASSERT_TRUE(kvlt::eventually([&] { return headset_->opened() > 0 && light_->opened() > 0; }))
        << instance.output();
    const kvlt::Rect icon = kvlt::settledIcon();
    ASSERT_FALSE(icon.empty()) << instance.output();

    // The headset block comes first: the fixture headset, then the light's submenu.
    ASSERT_TRUE(kvlt::openTrayMenu(icon)) << instance.output();
    kvlt::chooseFirstEntry();
    EXPECT_TRUE(kvlt::eventually(
        [&] { return instance.outputContains("user selected 'Headset device' item: 1"); }, 10000))
        << instance.output();

    // In the light's submenu: None, eleven ringtones, then the fourth volume.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(kvlt::openTrayMenu(icon)) << instance.output();
    std::vector<std::string> keys{"xdotool", "key", "--delay", "150", "Down", "Down", "Right"};
    for (int i = 0; i < 15; ++i)
        keys.push_back("Down");
    keys.push_back("Return");
    kvlt::run(keys);
    EXPECT_TRUE(kvlt::eventually(
        [&] { return instance.outputContains("user selected 'Volume' item: 4"); }, 10000))
        << instance.output();
    const json four = {{"type", "REG_DWORD"}, {"data", 4}};
    EXPECT_TRUE(kvlt::eventually([&] { return registryValue("ringtone_vol") == four; }, 10000))
        << registryValue("ringtone_vol") << instance.output();
    EXPECT_EQ(registryValue("ringtone"), (json{{"type", "REG_DWORD"}, {"data", 0}}));
}

}  // namespace
