#include "headset/device/FakeEposSdk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

namespace kvlt::epos {

namespace {

FakeSdkState& state() {
    static FakeSdkState* shared = new FakeSdkState();
    return *shared;
}

class FakeCallControl final : public sdk::ICallControl {
  public:
    void cancelPendingRequests() override { record("cancelPendingRequests"); }
    void login() override {
        record("login");
        FakeSdkState& s = state();
        std::vector<sdk::HeadsetInfo> headsets;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            headsets = s.headsets;
        }
        s.post([](sdk::ICallControlListener& l) { l.onLoginStatus(3); });
        s.post([](sdk::ICallControlListener& l) { l.onLoginStatus(2); });
        for (const sdk::HeadsetInfo& headset : headsets)
            s.post([headset](sdk::ICallControlListener& l) { l.onHeadsetAvailable(headset); });
    }
    void logout() override {
        record("logout");
        state().post([](sdk::ICallControlListener& l) { l.onLoginStatus(0); });
    }
    void outgoingCall(const std::string& id) override { record("outgoingCall " + id); }
    void incomingCall(const std::string& id) override { record("incomingCall " + id); }
    void callActive(const std::string& id) override { record("callActive " + id); }
    void holdCall(const std::string& id) override { record("holdCall " + id); }
    void endCall(const std::string& id) override { record("endCall " + id); }
    void setActiveDevice(bool active, const std::string& id) override {
        record(std::string("setActiveDevice ") + (active ? "1 " : "0 ") + id);
        if (!active)
            return;
        FakeSdkState& s = state();
        std::vector<sdk::HeadsetInfo> headsets;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            headsets = s.headsets;
        }
        for (const sdk::HeadsetInfo& headset : headsets)
            if (headset.id == id)
                s.post([headset](sdk::ICallControlListener& l) { l.onHeadsetConnected(headset); });
    }
    void mute(bool muted) override { record(std::string("mute ") + (muted ? "1" : "0")); }
    void requestSystemInformation() override {
        record("requestSystemInformation");
        state().post([](sdk::ICallControlListener& l) {
            l.onProductInformation("Fake SDK headset", "1.2.3");
        });
    }
    void extendedRequest1(const std::string& request) override {
        record("extendedRequest1 " + request);
    }
    void extendedRequest2(const std::string& request) override {
        record("extendedRequest2 " + request);
    }
    void setPresence(const std::string& presence) override { record("setPresence " + presence); }
    void setDoNotDisturb(bool on) override {
        record(std::string("setDoNotDisturb ") + (on ? "1" : "0"));
    }

  private:
    static void record(std::string call) {
        FakeSdkState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls.push_back(std::move(call));
        s.changed.notify_all();
    }
};

class FakeSdk final : public sdk::ICallControlSdk {
  public:
    FakeSdk(sdk::ICallControlListener* listener, sdk::ILogger* logger, bool withControl) {
        if (withControl)
            control_ = std::make_shared<FakeCallControl>();
        FakeSdkState& s = state();
        std::vector<std::string> names;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.listener = listener;
            s.logger = logger;
            names = s.ipcNames;
        }
        thread_ = std::thread([this] { run(); });
        for (const std::string& name : names) {
            const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
            if (fd >= 0)
                ::close(fd);
            s.post([name](sdk::ICallControlListener&) {
                state().logger->log(2, "Open shared memory for global IPC " + name);
            });
        }
    }
    ~FakeSdk() override {
        FakeSdkState& s = state();
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            stop_ = true;
            hook = s.onDestroy;
        }
        s.changed.notify_all();
        thread_.join();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.listener = nullptr;
            s.logger = nullptr;
            s.pending -= s.queue.size();
            s.queue.clear();
            ++s.destroyed;
        }
        s.changed.notify_all();
        if (hook)
            hook();
    }
    std::shared_ptr<sdk::ICallControl> callControl() override { return control_; }
    std::string version() override { return "9.8.7-fake"; }

  private:
    void run() {
        FakeSdkState& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        for (;;) {
            s.changed.wait(lock, [&] { return stop_ || !s.queue.empty(); });
            if (stop_)
                return;
            std::function<void()> next = std::move(s.queue.front());
            s.queue.pop_front();
            s.callbackThreads.insert(std::this_thread::get_id());
            lock.unlock();
            next();
            lock.lock();
            --s.pending;
            s.changed.notify_all();
        }
    }

    std::shared_ptr<FakeCallControl> control_;
    std::thread thread_;
    bool stop_ = false;  // guarded by the state's mutex
};

}  // namespace

}  // namespace kvlt::epos

extern "C" kvlt::epos::FakeSdkState* kvltFakeEposSdk() {
    return &kvlt::epos::state();
}

extern "C" dsea::callcontrol::sdk::ICallControlSdk* CreateCallControlInstance(
    const dsea::callcontrol::sdk::SoftphoneInfo& softphone,
    dsea::callcontrol::sdk::ICallControlListener* listener, dsea::callcontrol::sdk::ILogger* logger,
    void* reserved) {
    kvlt::epos::FakeSdkState& s = kvlt::epos::state();
    bool nullInstance = false, noControl = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.softphone = softphone;
        s.reservedWasNull = reserved == nullptr;
        nullInstance = s.nullInstance;
        noControl = s.noCallControl;
        if (!nullInstance)
            ++s.created;
    }
    if (nullInstance)
        return nullptr;
    return new kvlt::epos::FakeSdk(listener, logger, !noControl);
}
