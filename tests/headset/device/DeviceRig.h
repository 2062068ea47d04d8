#pragma once

// The bench of the device-layer tests: the fake EPOS SDK library (loaded by the code under test
// by its path, and here for its recorded state), settings kept in memory, and the log lines.

#include <dlfcn.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "headset/device/FakeEposSdk.h"
#include "support/TestPaths.h"

namespace kvlt::epos {

// The build's copy, or the one KVLT_FAKE_EPOS_SDK names (a copy that test users can read when the
// build lies in a folder they cannot enter).
inline std::string fakeSdkPath() {
    if (const char* copy = ::getenv("KVLT_FAKE_EPOS_SDK"))
        return copy;
    return kvlt::binaryDir() + "/tests/headset/device/libfake_epos_sdk.so";
}

// The fake SDK's state, from the library the code under test loads by the same path (the loader
// keeps one copy of it while either holds it).
inline FakeSdkState& fakeSdk() {
    static void* handle = ::dlopen(fakeSdkPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    using Get = FakeSdkState* (*)();
    static FakeSdkState* state =
        handle ? reinterpret_cast<Get>(::dlsym(handle, "kvltFakeEposSdk"))() : nullptr;
    return *state;
}

// Settings in memory.
class MemoryConfig : public cfg::LiveConfig {
  public:
    cfg::json get(const std::string& key, const cfg::json& defaultValue) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = values.find(key);
        if (found == values.end() || found->second.is_null())
            found = values.insert_or_assign(key, defaultValue).first;
        return found->second;
    }
    void set(const std::string& key, const cfg::json& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        values[key] = value;
    }
    void setChangeCallback(std::uint64_t, std::function<void()>) override {}
    void flush() override {}

    std::mutex mutex;
    std::map<std::string, cfg::json> values;
};

}  // namespace kvlt::epos
