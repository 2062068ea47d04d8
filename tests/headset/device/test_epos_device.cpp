// The EPOS SDK device against the fake SDK library: what reaches the SDK for each request, what
// the listener callbacks (on the SDK's own thread) do to the call ids, the headsets and the mute
// state, and loading failures.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headset/device/DeviceRig.h"
#include "integrations/headset/DeviceInterfaceEpos.h"
#include "support/LogCapture.h"

namespace {

using kvlt::epos::fakeSdk;
using kvlt::epos::FakeSdkState;
using Calls = std::vector<std::string>;
namespace sdk = dsea::callcontrol::sdk;

class EposDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeSdk().reset();
        device = std::make_unique<epos::DeviceInterfaceEpos>(
            [this](int event) {
                std::lock_guard<std::mutex> lock(eventsMutex);
                events.push_back(event);
            },
            kvlt::epos::fakeSdkPath());
    }
    void TearDown() override { device.reset(); }

    // Initialised, with what initialising sent forgotten.
    void load() {
        ASSERT_TRUE(device->init());
        fakeSdk().waitIdle();
        fakeSdk().takeCalls();
    }
    std::vector<int> takeEvents() {
        std::lock_guard<std::mutex> lock(eventsMutex);
        std::vector<int> all;
        all.swap(events);
        return all;
    }
    // Runs the callback on the SDK's thread and waits for it.
    void fromSdk(std::function<void(sdk::ICallControlListener&)> callback) {
        fakeSdk().post(std::move(callback));
        fakeSdk().waitIdle();
    }

    std::mutex eventsMutex;
    std::vector<int> events;
    std::unique_ptr<epos::DeviceInterfaceEpos> device;
};

bool shmExists(const std::string& name) {
    const int fd = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

TEST(DeviceInterfaceBase, CallIdsAndHeadsetList) {
    epos::DeviceInterfaceEpos device({}, "/nonexistent/libDseaCallControlSdk.so");
    EXPECT_EQ(device.makeCallId(""), "callId1");
    EXPECT_EQ(device.makeCallId(""), "callId2");
    EXPECT_EQ(device.makeCallId("given"), "given");
    EXPECT_EQ(device.makeCallId(""), "callId3");  // the given id left the counter alone
    EXPECT_EQ(device.useCallId(""), "callId3");
    EXPECT_EQ(device.useCallId("other"), "other");

    device.addDevice("SN-1 base", "EPOS Base");
    device.addDevice("SN-2 base", "EPOS Base 2");
    device.addDevice("SN-1 base", "renamed");  // the id is listed already
    EXPECT_EQ(device.devices().size(), 2u);
    EXPECT_EQ(device.findDevice("base").second, "SN-2 base");  // the later of two
    EXPECT_EQ(device.findDevice(""), epos::DeviceInterfaceEpos::SdkDevice());
    EXPECT_EQ(device.findDevice("nothing"), epos::DeviceInterfaceEpos::SdkDevice());
    EXPECT_TRUE(device.hasDevice("SN-1 base", "EPOS Base"));
    EXPECT_FALSE(device.hasDevice("SN-1 base", "renamed"));
}

TEST_F(EposDeviceTest, MissingLibraryFailsInitialiseAndNothingReachesAnSdk) {
    epos::DeviceInterfaceEpos missing({}, "/nonexistent/libDseaCallControlSdk.so");
    kvlt::CoutCapture capture;
    EXPECT_FALSE(missing.init());
    EXPECT_NE(capture.text().find("Unable to load /nonexistent/libDseaCallControlSdk.so"),
              std::string::npos);
    EXPECT_FALSE(missing.incomingCall("A"));
    EXPECT_FALSE(missing.login());
    EXPECT_FALSE(missing.loaded());
    EXPECT_EQ(fakeSdk().created, 0);
}

TEST_F(EposDeviceTest, InitialiseRegistersTheSoftphoneAndSetsPresence) {
    kvlt::CoutCapture capture;
    ASSERT_TRUE(device->init());
    EXPECT_EQ(fakeSdk().softphone.name, "Korvel");
    EXPECT_EQ(fakeSdk().softphone.vendor, "Tavrin");
    EXPECT_EQ(fakeSdk().softphone.version, "1.0.0");
    EXPECT_TRUE(fakeSdk().reservedWasNull);
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setPresence Available", "setDoNotDisturb 0"}));
    EXPECT_NE(capture.text().find("DseaSdkInterface Version: 9.8.7-fake, Softphone Name: 'Korvel'"),
              std::string::npos);

    EXPECT_TRUE(device->requestSystemInformation());
    EXPECT_TRUE(device->login());
    EXPECT_TRUE(device->logout());
    EXPECT_EQ(fakeSdk().takeCalls(),
              (Calls{"requestSystemInformation", "login", "setActiveDevice 0 ",
                     "cancelPendingRequests", "logout"}));
}

TEST_F(EposDeviceTest, NullFactoryOrMissingCallControlIsAFailedInitialise) {
    fakeSdk().nullInstance = true;
    EXPECT_FALSE(device->init());
    EXPECT_FALSE(device->loaded());
    EXPECT_FALSE(device->incomingCall(""));

    fakeSdk().nullInstance = false;
    fakeSdk().noCallControl = true;
    EXPECT_FALSE(device->init());
    EXPECT_FALSE(device->loaded());
    EXPECT_EQ(fakeSdk().destroyed, 1);  // the instance without call control was given back
    EXPECT_FALSE(device->endCall("A"));
    EXPECT_TRUE(fakeSdk().takeCalls().empty());

    fakeSdk().noCallControl = false;  // the library stays loaded; a later try can succeed
    EXPECT_TRUE(device->init());
}

TEST_F(EposDeviceTest, RequestsWithoutSdkAnswerFalseAndMuteStillStoresTheFlag) {
    EXPECT_FALSE(device->auxRequestA("a"));
    EXPECT_FALSE(device->auxRequestB("b"));
    EXPECT_FALSE(device->requestSystemInformation());
    EXPECT_FALSE(device->setPresence("Away"));
    EXPECT_FALSE(device->setActiveDevice("SN-1"));
    EXPECT_FALSE(device->mute());
    EXPECT_TRUE(device->muted());
    EXPECT_FALSE(device->unmute());
    EXPECT_FALSE(device->muted());

    load();
    EXPECT_TRUE(device->auxRequestA("a"));
    EXPECT_TRUE(device->auxRequestB("b"));
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"extendedRequest2 a", "extendedRequest1 b"}));
}

TEST_F(EposDeviceTest, CallIdsOfRequests) {
    load();
    struct Step {
        const char* what;
        std::function<bool()> request;
        Calls sent;
        std::string current;
    };
    const std::vector<Step> steps = {
        {"incoming B", [&] { return device->incomingCall("B"); }, {"incomingCall B"}, "B"},
        {"incoming A while B is current",
         [&] { return device->incomingCall("A"); },
         {"endCall B", "incomingCall A"},
         "A"},
        {"end of an id that is not current",
         [&] { return device->endCall("X"); },
         {"endCall X"},
         "A"},
        {"hold with empty id", [&] { return device->holdCall(""); }, {"holdCall A"}, "A"},
        {"end current", [&] { return device->endCall(""); }, {"endCall A"}, ""},
        {"end without a call", [&] { return device->endCall(""); }, {}, ""},
        {"active without a call", [&] { return device->callActive(""); }, {}, ""},
        {"incoming with empty id",
         [&] { return device->incomingCall(""); },
         {"incomingCall callId1"},
         "callId1"},
        {"outgoing with empty id ends the current first",
         [&] { return device->outgoingCall(""); },
         {"endCall callId1", "outgoingCall callId2"},
         "callId2"},
        {"active with empty id",
         [&] { return device->callActive(""); },
         {"callActive callId2"},
         "callId2"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(step.request());
        EXPECT_EQ(fakeSdk().takeCalls(), step.sent);
        EXPECT_EQ(device->currentCall(), step.current);
    }
}

TEST_F(EposDeviceTest, PresenceSendsDoNotDisturbOnlyForTheExactWord) {
    load();
    EXPECT_TRUE(device->setPresence("DoNotDisturb"));
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setPresence DoNotDisturb", "setDoNotDisturb 1"}));
    EXPECT_TRUE(device->setPresence("donotdisturb"));
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setPresence donotdisturb", "setDoNotDisturb 0"}));
}

TEST_F(EposDeviceTest, ActiveHeadsetRules) {
    fakeSdk().headsets = {{"SN-100 base", "EPOS IMPACT D"}, {"SN-200 base", "EPOS BTD 800 USB"}};
    load();
    device->login();
    fakeSdk().waitIdle();
    fakeSdk().takeCalls();
    EXPECT_EQ(device->devices().size(), 2u);

    // A known headset is asked for; the SDK then reports it connected.
    EXPECT_TRUE(device->setActiveDevice("SN-200"));
    fakeSdk().waitIdle();
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setActiveDevice 1 SN-200 base"}));
    EXPECT_EQ(device->activeDevice(),
              epos::DeviceInterfaceEpos::SdkDevice("EPOS BTD 800 USB", "SN-200 base"));

    // A text that contains the active id sends nothing.
    EXPECT_TRUE(device->setActiveDevice("usb SN-200 base #2"));
    EXPECT_TRUE(fakeSdk().takeCalls().empty());
    // The HID device's serial that the active id contains: nothing either.
    EXPECT_TRUE(device->selectEposDevice("EPOS BTD 800 USB", "SN-200"));
    EXPECT_TRUE(fakeSdk().takeCalls().empty());

    // A HID device without short name whose serial the SDK does not know: every id contains the
    // empty text, so the active headset counts as its own and nothing is sent.
    EXPECT_TRUE(device->selectEposDevice("", "SN-999"));
    EXPECT_TRUE(fakeSdk().takeCalls().empty());

    // A text that matches no headset lets go of the active one.
    EXPECT_TRUE(device->setActiveDevice("Jabra"));
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"setActiveDevice 0 "}));
    EXPECT_FALSE(device->setActiveDevice(""));

    // The SDK reports the active headset removed: the active pair is cleared.
    fromSdk([](sdk::ICallControlListener& l) {
        l.onHeadsetRemoved({"SN-200 base", "EPOS BTD 800 USB"});
    });
    EXPECT_EQ(device->activeDevice(), epos::DeviceInterfaceEpos::SdkDevice());
    EXPECT_EQ(device->devices().size(), 1u);
    // No active headset: an empty short name matches the empty active name; nothing is sent.
    EXPECT_TRUE(device->selectEposDevice("", ""));
    EXPECT_TRUE(fakeSdk().takeCalls().empty());
    // A removal whose name does not match the listed one removes nothing.
    fromSdk([](sdk::ICallControlListener& l) { l.onHeadsetRemoved({"SN-100 base", "other"}); });
    EXPECT_EQ(device->devices().size(), 1u);
}

TEST_F(EposDeviceTest, CallbacksRaiseDeviceEvents) {
    load();
    device->incomingCall("A");
    fakeSdk().takeCalls();
    fromSdk([](sdk::ICallControlListener& l) { l.onCallAccepted("A"); });
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"callActive A"}));
    fromSdk([](sdk::ICallControlListener& l) {
        l.onCallHeld("A");
        l.onCallResumed("A");
        l.onRedial("x");
        l.onOffHook("x");
    });
    fromSdk([](sdk::ICallControlListener& l) { l.onCallEnded("A"); });
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"endCall A"}));
    EXPECT_EQ(device->currentCall(), "");
    fromSdk([](sdk::ICallControlListener& l) { l.onCallRejected("Z"); });
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"endCall Z"}));
    EXPECT_EQ(takeEvents(), (std::vector<int>{0, 3, 4, 8, 1, 1}));
}

TEST_F(EposDeviceTest, MuteStateIsEchoedToTheSdk) {
    load();
    fromSdk([](sdk::ICallControlListener& l) { l.onMuteStateChanged(true); });
    EXPECT_EQ(takeEvents(), (std::vector<int>{6}));
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"mute 1"}));
    EXPECT_TRUE(device->muted());
    fromSdk([](sdk::ICallControlListener& l) { l.onMuteStateRequested(); });
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"mute 1"}));
    fromSdk([](sdk::ICallControlListener& l) { l.onMuteStateChanged(false); });
    EXPECT_EQ(takeEvents(), (std::vector<int>{7}));
    EXPECT_EQ(fakeSdk().takeCalls(), (Calls{"mute 0"}));
}

TEST_F(EposDeviceTest, LoginStatusAndProductLines) {
    load();
    kvlt::CoutCapture capture;
    fromSdk([](sdk::ICallControlListener& l) {
        l.onLoginStatus(7);
        l.onLoginStatus(2);
        l.onProductInformation("Base", "4.5");
    });
    EXPECT_NE(capture.text().find("Login Status: Undefined"), std::string::npos);
    EXPECT_NE(capture.text().find("Login Status: Logged in DSEA SDK"), std::string::npos);
    EXPECT_NE(capture.text().find("Product Name: Base Product Version : 4.5"), std::string::npos);
}

TEST_F(EposDeviceTest, SharedMemoryTheSdkNamesIsRemovedAtOnceAndAtUnload) {
    const std::string name = "kvlt-fake-sdk-ipc-" + std::to_string(::getpid());
    fakeSdk().ipcNames = {name};
    {
        kvlt::CoutCapture capture;
        load();
        EXPECT_NE(capture.text().find("### Mutex '" + name + "' removed: true"), std::string::npos);
        EXPECT_NE(capture.text().find("### Saved named mutex name '" + name + "'"),
                  std::string::npos);
    }
    EXPECT_FALSE(shmExists(name));
    EXPECT_EQ(device->savedIpcNames(), (std::set<std::string>{name}));

    // Made again while the SDK runs: gone again once the device is unloaded.
    const int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    device.reset();
    EXPECT_FALSE(shmExists(name));
    EXPECT_EQ(fakeSdk().destroyed, 1);
}

// The SDK's thread calls the listener while the integration thread makes requests; the call ids,
// the headset list and the mute flag are shared between them.
TEST_F(EposDeviceTest, ListenerCallsOnSdkThreadsDuringRequests) {
    fakeSdk().headsets = {{"SN-1", "EPOS A"}, {"SN-2", "EPOS B"}};
    load();
    device->login();
    constexpr int kRounds = 200;
    std::thread sdkSide([] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string id = "sdk" + std::to_string(i);
            fakeSdk().post([id, i](sdk::ICallControlListener& l) {
                l.onCallAccepted(id);
                l.onMuteStateChanged(i % 2 == 0);
                l.onHeadsetConnected({i % 2 ? "SN-1" : "SN-2", "EPOS"});
                l.onHeadsetAvailable({"SN-" + std::to_string(i % 5), "EPOS"});
                l.onHeadsetRemoved({"SN-" + std::to_string((i + 2) % 5), "EPOS"});
                l.onCallEnded(id);
            });
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        device->incomingCall("");
        device->callActive("");
        i % 2 ? device->mute() : device->unmute();
        device->selectEposDevice("EPOS", i % 2 ? "SN-2" : "SN-1");
        device->holdCall("");
        device->endCall("");
        device->setPresence("Away");
    }
    sdkSide.join();
    fakeSdk().waitIdle();
    EXPECT_EQ(fakeSdk().callbackThreads.count(std::this_thread::get_id()), 0u);
    EXPECT_FALSE(fakeSdk().callbackThreads.empty());
    EXPECT_GE(takeEvents().size(), static_cast<std::size_t>(kRounds * 3));
}

}  // namespace
