#pragma once

// A claim on a system-wide name that one party at a time can hold, e.g. so that only one session
// on the machine drives a device SDK. Nobody waits on it: tryLock tells at once whether this object
// holds the name. The name is free again when the object unlocks, is destroyed, or its process
// ends in any way.

#include <memory>
#include <string>

namespace kvl {

class NamedMutex {
  public:
    // local selects the per-session scope "Local"; otherwise the name is machine-wide ("Global").
    NamedMutex(std::string name, bool local);
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    // True when this object holds the name (already, or now); false when another party holds it
    // or the claim could not be made.
    bool tryLock();

    // Gives the name back so that others can claim it; nothing happens when it is not held.
    void unlock();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The machine-wide name of the headset integration's device SDK.
constexpr const char* kSdkMutexName = "com.tavrin.desktop-integration.sdk";

}  // namespace kvl
