#pragma once

// The bench of the integration tests: headsets in a fixture sysfs tree behind the fake HID
// transport (the call-control bench), the integration on them with a clock, sessions and a media
// switch the test sets, settings in memory, the scripted GUI, and what the integration sends.
// The loop is driven pass by pass on the test's thread.

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ext/registry/Registry.h"
#include "fakes/ScriptedAppGui.h"
#include "gui/Gui.h"
#include "headset/call_control/CallRig.h"
#include "headset/device/DeviceRig.h"
#include "headset/hid/Descriptors.h"
#include "integrations/headset/HeadsetIntegrationImpl.h"
#include "support/Folders.h"
#include "utils/Constants.h"

namespace kvlt::integration {

using nlohmann::json;

inline const call::Device kLogitech{"hidraw1",
                                    1,
                                    0x046D,
                                    0x0A01,
                                    call::telephonyDescriptor(),
                                    {"Logitech USB Headset", "Logitech", "SN1", "0100"}};
inline const call::Device kBusylight{"hidraw9",
                                     9,
                                     0x27BB,
                                     0x3BCD,
                                     kvlt::hid::kBusyLight,
                                     {"BusyLight Omega", "Plenom", "OM1", "0100"}};

inline std::uint32_t headsetSetting(const char* name) {
    return kvl::getUserDword(std::string(kvl::headsetRegistryKey), name).value_or(0xFFFFFFFF);
}

struct IntegrationRig {
    IntegrationRig() = default;

    hi::HeadsetIntegrationImpl& start() {
        hi::HeadsetIntegrationEnvironment env;
        env.transport = &hid.transport;
        if (!steadyClock)
            env.device.hid.now = [this] { return hid.time; };
        env.device.hid.usage = [this](kvl::UsageEvent event, const json& data) {
            std::lock_guard<std::mutex> guard(mutex);
            usage.emplace_back(static_cast<int>(event), data);
        };
        env.device.hid.logMessage = [](const std::string&, const json&) {};
        env.device.hid.firstReport = [](const std::string&) { return true; };
        env.device.errorMessage = [](const std::string&, const json&) {};
        env.device.config = &config;
        env.sessionLocked = [this] { return locked; };
        env.sessions = [this](std::vector<ExtSessionInfo>& out) {
            out = sessions;
            return listed;
        };
        env.sessionId = [] { return 1u; };
        env.mediaAvailable = [this] {
            std::lock_guard<std::mutex> guard(mutex);
            mediaChecks.push_back(std::this_thread::get_id());
            return media.load();
        };
        env.watchDevices = false;
        integration = std::make_unique<hi::HeadsetIntegrationImpl>(
            [this](const rpc::Message& msg) {
                std::lock_guard<std::mutex> guard(mutex);
                sent.push_back(msg.value());
            },
            &facade, env);
        return *integration;
    }

    // The messages sent since the last call.
    std::vector<json> takeSent() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<json> all;
        all.swap(sent);
        return all;
    }
    int usageCount(int event) {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& u : usage)
            n += u.first == event ? 1 : 0;
        return n;
    }
    // How many media checks ran on the thread.
    int mediaChecksOn(std::thread::id thread) {
        std::lock_guard<std::mutex> guard(mutex);
        return static_cast<int>(std::count(mediaChecks.begin(), mediaChecks.end(), thread));
    }
    // The tray requests the GUI thread carried out since the last call.
    std::vector<std::string> takeTray() {
        facade.processActions();
        std::vector<std::string> posted = script->snapshot();
        std::vector<std::string> fresh(posted.begin() + static_cast<long>(seen), posted.end());
        seen = posted.size();
        return fresh;
    }
    // The tray commands queued for the integration thread.
    std::vector<json> takeInternal() {
        std::vector<json> all;
        while (integration->internal.size() > 0)
            all.push_back(integration->internal.pop().value());
        return all;
    }
    void web(const json& payload) { integration->incoming.push(rpc::Message(payload)); }

    IsolatedFolders folders;
    ScopedEnv runtime{"KORVEL_SYSTEM_RUNTIME_DIR", folders.root / "run"};
    call::CallRig hid;
    epos::MemoryConfig config;
    std::shared_ptr<ScriptedAppGui::Script> script = std::make_shared<ScriptedAppGui::Script>();
    gui::Gui facade{ScriptedAppGui::factory(script), nullptr, nullptr};
    std::size_t seen = 0;
    // The integration keeps the steady clock in place of the test's (its idle waits are timed).
    bool steadyClock = false;
    bool locked = false;
    bool listed = true;
    std::atomic<bool> media{true};
    std::vector<ExtSessionInfo> sessions;
    std::mutex mutex;
    std::vector<json> sent;
    std::vector<std::pair<int, json>> usage;
    std::vector<std::thread::id> mediaChecks;
    std::unique_ptr<hi::HeadsetIntegrationImpl> integration;
};

}  // namespace kvlt::integration
