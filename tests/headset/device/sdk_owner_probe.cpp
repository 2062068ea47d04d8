// A headset device layer on an EPOS headset that wants the SDK, ticking every 100 ms as the
// integration does, for the tests that run several of them as different users. Its devices,
// settings and registry live in a folder of its own; the machine-wide runtime folder comes from
// the environment. It prints "ready" once, then after every tick "loaded" (the SDK is held),
// "waiting" (another process holds it) or "disabled", and runs until it is stopped.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ext/registry/Registry.h"
#include "fakes/FakeHidTransport.h"
#include "headset/call_control/CallRig.h"
#include "headset/device/DeviceRig.h"
#include "headset/hid/SysfsTree.h"
#include "integrations/headset/DeviceInterfaceEpos.h"
#include "integrations/headset/HeadsetDevice.h"
#include "logging/Logger.h"
#include "support/Poll.h"
#include "utils/Constants.h"

int main() {
    kvl::setLogLevel(5);
    kvlt::TempDir home("kvlt_sdk_probe_");
    if (home.path.empty())
        return 2;
    ::setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    ::setenv("KORVEL_SYSTEM_DIR", home.file("system").c_str(), 1);
    if (!kvl::setUserDword(std::string(kvl::headsetRegistryKey), "epos_enable", 1))
        return 3;

    kvlt::hid::SysfsTree tree(home.path);
    tree.addUsb("hidraw3", 3, 0x1395, 0x0382, 1, kvlt::call::telephonyDescriptor(),
                {"EPOS BTD 800", "EPOS", "EP1", "0100"});
    kvlt::FakeHidTransport transport;
    transport.sysfsRoot = home.path;
    kvlt::epos::fakeSdk().headsets = {{"EP1 base", "EPOS BTD 800 USB"}};
    kvlt::epos::MemoryConfig config;
    config.set(epos::kSdkLibrarySetting, kvlt::epos::fakeSdkPath());

    hi::HeadsetDeviceEnvironment env;
    env.hid.usage = [](kvl::UsageEvent, const nlohmann::json&) {};
    env.hid.logMessage = [](const std::string&, const nlohmann::json&) {};
    env.hid.firstReport = [](const std::string&) { return false; };
    env.errorMessage = [](const std::string&, const nlohmann::json&) {};
    env.config = &config;
    hi::HeadsetDevice device(nullptr, transport, env);
    device.discover();
    if (device.selected == nullptr)
        return 4;
    std::printf("ready %s\n", home.path.c_str());
    std::fflush(stdout);
    for (;;) {
        device.updateEposDevice();
        const char* state = device.eposDevice    ? "loaded"
                            : device.sdkDisabled ? "disabled"
                                                 : "waiting";
        std::printf("%s\n", state);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
