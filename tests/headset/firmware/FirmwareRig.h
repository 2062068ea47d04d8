#pragma once

// The bench of the firmware-updater tests: a device layer whose device list the test scripts
// snapshot by snapshot, a firmware folder with the two firmware files, the stand-in tool (named
// by the settings) whose calls are read back from that folder, and the commands and usage events
// the updater hands out.

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "headset/device/DeviceRig.h"
#include "integrations/headset/TavrinHeadsetUpdate.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

namespace kvlt::fw {

using json = nlohmann::json;

inline hi::DeviceInfo device(std::int32_t vendorId, std::int32_t productId, bool sub, bool fwMode,
                             std::string serial, std::uint16_t version, std::string name = {}) {
    hi::DeviceInfo d;
    d.vendorId = vendorId;
    d.productId = productId;
    d.isSubDevice = sub;
    d.isFirmwareMode = fwMode;
    d.serial = std::move(serial);
    d.versionNumber = version;
    d.name = std::move(name);
    d.vendor = "Tavrin";
    return d;
}

// The four kinds the updater knows, and the other devices that are not its.
inline hi::DeviceInfo base(std::int32_t product = 0x0012, const std::string& serial = "B1",
                           std::uint16_t version = 0x5522) {
    return device(0x3015, product, false, false, serial, version, "Tavrin Pelkin-BT");
}
inline hi::DeviceInfo baseFw(const std::string& serial = "B1") {
    return device(0x3015, 0xFFFE, true, true, serial, 0x0100, "Tavrin Base FW");
}
// No name: the display name is the vendor's.
inline hi::DeviceInfo headset(std::uint16_t version = 0x5522) {
    return device(0x340B, 0x0006, true, false, "H1", version);
}
inline hi::DeviceInfo headsetFw() {
    return device(0x340B, 0x1235, true, true, "H1", 0x0001, "Headset FW");
}

struct Sent {
    int command;
    json data;
    bool operator==(const Sent& o) const { return command == o.command && data == o.data; }
};

inline std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << s.command << " " << s.data.dump();
}

class FirmwareRig {
  public:
    explicit FirmwareRig(bool ownCommands = true) : folder("fw_update_") {
        touch(headsetFile());
        touch(baseFile());
        config.set(hi::TavrinHeadsetUpdate::kToolSetting,
                   kvlt::testDataDir() + "/headset_firmware/HidDfuCmd");
        if (ownCommands)
            env.command = [this](HeadsetUpdateCommands command, const json& data) {
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back({command, data});
            };
        env.usage = [this](kvl::UsageEvent event, const json& data) {
            std::lock_guard<std::mutex> lock(mutex);
            usage.push_back({static_cast<int>(event), data});
        };
        env.listDevices = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return devices;
        };
        env.activeDevice = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            return active;
        };
        env.switchBaseToFirmwareMode = [this] {
            ++switches;
            if (onSwitch)
                onSwitch();
        };
        env.config = &config;
        env.firmwareFolder = folder.path;
    }

    void make(gui::Gui* gui = nullptr) {
        updater = std::make_unique<hi::TavrinHeadsetUpdate>(gui, nullptr, env);
    }

    // The device list becomes this snapshot and the device check runs, as the integration runs
    // it after a device change: under the integration's lock.
    void show(std::vector<hi::DeviceInfo> list, const std::string& activeSerial = "B1") {
        std::lock_guard<std::mutex> integration(integrationMutex);
        {
            std::lock_guard<std::mutex> lock(mutex);
            devices = std::move(list);
            active = hi::DeviceInfo();
            active.serial = activeSerial;
        }
        updater->checkDevices();
    }
    bool start() {
        std::lock_guard<std::mutex> integration(integrationMutex);
        return updater->start();
    }
    void stop() {
        std::lock_guard<std::mutex> integration(integrationMutex);
        updater->stop();
    }

    std::vector<Sent> commands() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::vector<Sent> commandsOf(int command) {
        std::vector<Sent> out;
        for (const Sent& s : commands())
            if (s.command == command)
                out.push_back(s);
        return out;
    }
    std::vector<Sent> usageEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        return usage;
    }
    bool waitCommand(int command, std::size_t count = 1) {
        return kvlt::eventually([&] { return commandsOf(command).size() >= count; }, 20000);
    }
    bool waitStage(hi::UpdateStage stage) {
        return kvlt::eventually([&] { return updater->stage() == stage; }, 20000);
    }
    bool waitFinished() {
        return kvlt::eventually([&] { return !updater->running(); }, 20000);
    }

    std::string headsetFile() const {
        return folder.path + "/" + hi::TavrinHeadsetUpdate::kHeadsetFile;
    }
    std::string baseFile() const { return folder.path + "/" + hi::TavrinHeadsetUpdate::kBaseFile; }
    // The orders of the stand-in's call n (0: every call without its own plan).
    void plan(int n, const std::vector<std::string>& orders) {
        std::ofstream out(folder.path + (n == 0 ? "/plan" : "/plan." + std::to_string(n)));
        for (const std::string& order : orders)
            out << order << "\n";
    }
    // The arguments the stand-in's call n got; empty when there was no such call.
    std::vector<std::string> call(int n) const {
        std::vector<std::string> args;
        std::ifstream in(folder.path + "/call." + std::to_string(n));
        for (std::string line; std::getline(in, line);)
            args.push_back(line);
        return args;
    }
    long toolPid(int n) const {
        std::ifstream in(folder.path + "/pid." + std::to_string(n));
        long pid = 0;
        in >> pid;
        return pid;
    }

    static void touch(const std::string& path) { std::ofstream(path) << "firmware"; }

    kvlt::TempDir folder;
    kvlt::epos::MemoryConfig config;
    hi::FirmwareUpdateEnvironment env;
    std::unique_ptr<hi::TavrinHeadsetUpdate> updater;
    std::atomic<int> switches{0};
    std::function<void()> onSwitch;
    std::mutex integrationMutex;

  private:
    std::mutex mutex;
    std::vector<Sent> sent, usage;
    std::vector<hi::DeviceInfo> devices;
    hi::DeviceInfo active;
};

// Whether a process of the process group is still there (one that has ended and waits for its
// parent to reap it does not count).
inline bool groupAlive(long pgid) {
    if (pgid <= 0)
        return false;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool alive = false;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0, group = 0;
        fields >> state >> ppid >> group;
        if (group == pgid && state != 'Z')
            alive = true;
    }
    ::closedir(proc);
    return alive;
}

}  // namespace kvlt::fw
