// The headset through the running program: dispatcher and per-session instance (copies of the
// built program) run as one test user whose settings point the HID layer at a fixture tree; the
// tree's headset node is a fake device on a SOCK_SEQPACKET socket. Two Node ws clients of that
// user are a Palvane page, which owns the call, and a Zelvio page.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/tray/DesktopInstance.h"
#include "headset/call_control/CallRig.h"
#include "headset/hid/SysfsTree.h"
#include "support/Folders.h"
#include "support/WebApplication.h"
#include "workers/headset/FakeHidPeer.h"

namespace {

namespace fs = std::filesystem;
namespace call = kvlt::call;
using json = nlohmann::json;
using kvlt::Process;

constexpr const char* kOrigin = "https://app.web.tavrin.example";

json authorize(const std::string& app) {
    return kvlt::authorizeRequest("a1", kvlt::appAuthorization(app, "7.1", "pbx.example", "201"));
}

std::string headset(const std::string& id, const json& msgdata) {
    return json{{"id", id}, {"message", "M_HEADSET"}, {"msgdata", msgdata}}.dump();
}

std::vector<json> headsetEvents(const Process& client) {
    std::vector<json> events;
    for (json& m : kvlt::receivedMessages(client))
        if (m.value("message", "") == "E_HEADSET")
            events.push_back(m["msgdata"]);
    return events;
}

class HeadsetInstance : public kvlt::DesktopInstance {
  protected:
    HeadsetInstance() : DesktopInstance("kvlt_hs_1", {{"whitelist", {{kOrigin, true}}}}) {}

    void SetUp() override {
        DesktopInstance::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The headset in a fixture tree; its node is the fake device.
        tree_ = std::make_unique<kvlt::hid::SysfsTree>(dir_.file("tree"));
        tree_->addUsb("hidraw1", 1, 0x046D, 0x0A01, 1, call::telephonyDescriptor(),
                      {"Logitech USB Headset", "Logitech", "SN1", "0100"});
        ASSERT_EQ(std::system(("chmod -R a+rX " + dir_.file("tree")).c_str()), 0);
        fs::create_directory(dir_.file("nodes"));
        ::chmod(dir_.file("nodes").c_str(), 0755);
        peer_ = std::make_unique<kvlt::FakeHidPeer>(dir_.file("nodes") + "/hidraw1");
        json settings = storedSettings();
        settings["hidSysfsRoot"] = dir_.file("tree");
        settings["hidNodeFolder"] = dir_.file("nodes");
        std::ofstream(settingsFile()) << settings.dump();
    }
    void TearDown() override {
        DesktopInstance::TearDown();
        peer_.reset();
    }

    // A signal file the clients wait for.
    std::string signal(const std::string& name) const { return dir_.file("flags/" + name); }
    void raise(const std::string& name) {
        std::ofstream(signal(name)) << "go";
        ::chmod(signal(name).c_str(), 0644);
    }
    // Waits until a report written after `from` has the bits; gives its position.
    std::size_t awaitOutput(std::size_t from, std::uint8_t leds, std::uint8_t mask) {
        std::size_t at = std::string::npos;
        kvlt::eventually([&] {
            const auto all = peer_->written();
            for (std::size_t i = from; i < all.size(); ++i)
                if (all[i].size() >= 2 && (all[i][1] & mask) == leds) {
                    at = i;
                    return true;
                }
            return false;
        });
        return at;
    }

    std::unique_ptr<kvlt::hid::SysfsTree> tree_;
    std::unique_ptr<kvlt::FakeHidPeer> peer_;
};

TEST_F(HeadsetInstance, APageDrivesTheHeadsetAndItsHookAnswersInThatPage) {
    Process& instance = startInstance();
    ASSERT_TRUE(kvlt::eventually([&] { return peer_->opened() > 0; })) << instance.output();

    constexpr std::uint8_t OFF = call::OFFHOOK, RING = call::RING;
    Process& palvane = startClient(
        "palvane", kOrigin,
        json::array(
            {{{"send", authorize("palvane").dump()}},
             {{"waitMessages", 1}},
             {{"send", headset("g1", {{"command", "getstatus"}})}},
             {{"waitMessages", 1}, {"type", "R_HEADSET"}},
             {{"send", headset("r1", {{"command", "ringing"}})}},
             // The status event, then the answer from the headset's hook.
             {{"waitMessages", 2}, {"type", "E_HEADSET"}},
             {{"send", headset("t1", {{"command", "talking"}})}},
             {{"waitMessages", 3}, {"type", "E_HEADSET"}},
             {{"waitFile", signal("terminate")}},
             {{"send", headset("e1", {{"command", "terminate"}})}},
             {{"waitMessages", 4}, {"type", "E_HEADSET"}},
             // What only the tray may send, from a page.
             {{"send",
               headset("x1", {{"source", "internal"}, {"command", "setCommand"}, {"id", 9}})}},
             {{"send",
               headset("x2",
                       {{"source", "internal"}, {"command", "setBlRingtoneVol"}, {"value", 1}})}},
             {{"waitFile", signal("end")}},
             {{"close", 1000}}}));

    // The ring reaches the device; the hook goes off past the ring's hold-off.
    const std::size_t ring = awaitOutput(0, RING, RING);
    ASSERT_NE(ring, std::string::npos) << instance.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(peer_->send(call::in(call::HOOK)));
    const std::size_t talking = awaitOutput(ring, OFF, OFF | RING);
    ASSERT_NE(talking, std::string::npos) << instance.output();
    raise("terminate");
    const std::size_t ended = awaitOutput(talking + 1, 0, OFF | RING);
    ASSERT_NE(ended, std::string::npos) << instance.output();
    ASSERT_TRUE(peer_->send(call::in(0)));

    // The Zelvio page rings while Palvane owns the call: ignored until it talks.
    Process& zelvio = startClient("zelvio", kOrigin,
                                  json::array({{{"send", authorize("zelvio").dump()}},
                                               {{"waitMessages", 1}},
                                               {{"sleep", 500}},
                                               {{"send", headset("r2", {{"command", "ringing"}})}},
                                               {{"sleep", 700}},
                                               {{"send", headset("t2", {{"command", "talking"}})}},
                                               {{"waitMessages", 1}, {"type", "E_HEADSET"}},
                                               {{"waitFile", signal("close")}},
                                               {{"close", 1000}}}));
    const std::size_t zelvioTalks = awaitOutput(ended + 1, OFF, OFF);
    ASSERT_NE(zelvioTalks, std::string::npos) << instance.output();
    const auto all = peer_->written();
    for (std::size_t i = ended; i < zelvioTalks; ++i)
        EXPECT_EQ(all[i][1] & (OFF | RING), 0) << "report " << i << " before Zelvio's talking";
    // Its page closing ends the call on the device.
    raise("close");
    ASSERT_EQ(zelvio.wait(), 0) << zelvio.output();
    EXPECT_NE(awaitOutput(zelvioTalks + 1, 0, OFF), std::string::npos) << instance.output();
    raise("end");
    ASSERT_EQ(palvane.wait(), 0) << palvane.output();

    const std::vector<json> events = headsetEvents(palvane);
    ASSERT_GE(events.size(), 4u) << palvane.output();
    EXPECT_EQ(events[0], (json{{"type", "status"}, {"status", "ringing"}, {"mic", "unmute"}}));
    EXPECT_EQ(events[1], (json{{"key", "answer"},
                               {"keyCode", 1},
                               {"vendor", "Logitech"},
                               {"device", "Logitech USB Headset"}}));
    EXPECT_EQ(events[2], (json{{"type", "status"}, {"status", "talking"}, {"mic", "unmute"}}));
    EXPECT_EQ(events[3], (json{{"type", "status"}, {"status", "terminate"}, {"mic", "unmute"}}));
    EXPECT_EQ(headsetEvents(zelvio),
              (std::vector<json>{{{"type", "status"}, {"status", "talking"}, {"mic", "unmute"}}}));
    // The page's tray commands changed no setting.
    EXPECT_TRUE(instance.outputContains("\"command\":\"setCommand\"")) << instance.output();
    const std::string registry =
        kvlt::readText(dir_.file("home") + "/.config/Tavrin/registry.json");
    EXPECT_EQ(registry.find("ringtone_vol"), std::string::npos) << registry;
}

}  // namespace
