#pragma once

// A stand-in for the EPOS call-control SDK library, built as a shared library beside the tests
// and loaded by name as the real one is. It records every call-control request, reports the
// headsets it is given after a log in, makes a headset active when asked, and calls the listener
// and the logger from a thread of its own. Tests reach its state through kvltFakeEposSdk(), found
// in the same loaded library.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integrations/headset/DseaCallControlSdk.h"

namespace kvlt::epos {

namespace sdk = dsea::callcontrol::sdk;

struct FakeSdkState {
    std::mutex mutex;
    std::condition_variable changed;

    // Set up by the test before the factory runs.
    bool nullInstance = false;               // the factory returns null
    bool noCallControl = false;              // the instance has no call control
    std::vector<sdk::HeadsetInfo> headsets;  // reported as available after a log in
    std::vector<std::string> ipcNames;       // shared memories the SDK opens and logs
    std::function<void()> onDestroy;         // called while an instance is deleted

    // What happened.
    std::vector<std::string> calls;  // "incomingCall callId1", "setActiveDevice 1 SN-1", ...
    int created = 0;
    int destroyed = 0;
    sdk::SoftphoneInfo softphone;
    bool reservedWasNull = true;
    std::set<std::thread::id> callbackThreads;  // the threads the listener was called on
    std::size_t pending = 0;                    // callbacks posted and not yet run

    // The listener and logger of the live instance, and its thread's queue.
    sdk::ICallControlListener* listener = nullptr;
    sdk::ILogger* logger = nullptr;
    std::deque<std::function<void()>> queue;

    // Runs the callback with the listener on the SDK's thread (nothing without an instance).
    void post(std::function<void(sdk::ICallControlListener&)> callback);
    // Waits until every posted callback has run.
    void waitIdle();
    std::vector<std::string> takeCalls();
    // Forgets what happened and the set-up.
    void reset();
};

inline void FakeSdkState::post(std::function<void(sdk::ICallControlListener&)> callback) {
    std::lock_guard<std::mutex> lock(mutex);
    if (listener == nullptr)
        return;
    ++pending;
    queue.push_back([this, callback = std::move(callback)] {
        sdk::ICallControlListener* target = nullptr;
        {
            std::lock_guard<std::mutex> inner(mutex);
            target = listener;
        }
        if (target != nullptr)
            callback(*target);
    });
    changed.notify_all();
}

inline void FakeSdkState::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return pending == 0; });
}

inline std::vector<std::string> FakeSdkState::takeCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> all;
    all.swap(calls);
    return all;
}

inline void FakeSdkState::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    nullInstance = noCallControl = false;
    headsets.clear();
    ipcNames.clear();
    onDestroy = nullptr;
    calls.clear();
    created = destroyed = 0;
    callbackThreads.clear();
}

}  // namespace kvlt::epos

extern "C" kvlt::epos::FakeSdkState* kvltFakeEposSdk();
