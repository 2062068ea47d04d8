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

#include "communication/wss/TlsMaterial.h"
#include "communication/wss_support/WssTestSupport.h"
#include "headset/call_control/CallRig.h"
#include "headset/hid/SysfsTree.h"
#include "support/TestPaths.h"
#include "workers/headset/FakeHidPeer.h"

namespace {

namespace fs = std::filesystem;
namespace call = kvlt::call;
using json = nlohmann::json;
using wsstest::Process;
using wsstest::waitFor;

constexpr const char* kUser = "kvlt_hs_1";
constexpr const char* kOrigin = "https://app.web.tavrin.example";

void removeUser() {
    (void)std::system((std::string("userdel -f ") + kUser + " >/dev/null 2>&1").c_str());
}

json authorize(const std::string& app) {
    return {{"id", "a1"},
            {"message", "M_KORVEL"},
            {"msgdata",
             {{"command", "authorize"},
              {"msgdata",
               {{"app", app},
                {"version", "7.1"},
                {"pbx", {{"hostname", "pbx.example"}, {"port", 443}, {"secure", true}}},
                {"user", {{"extension", "201"}}}}}}}};
}

std::string headset(const std::string& id, const json& msgdata) {
    return json{{"id", id}, {"message", "M_HEADSET"}, {"msgdata", msgdata}}.dump();
}

// The messages a client printed, in order.
std::vector<json> received(const std::string& output) {
    std::vector<json> messages;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

std::vector<json> headsetEvents(const std::string& output) {
    std::vector<json> events;
    for (json& m : received(output))
        if (m.value("message", "") == "E_HEADSET")
            events.push_back(m["msgdata"]);
    return events;
}

class HeadsetInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the peers as a test user";
        for (int port : {8888, 8889, 8890})
            ASSERT_FALSE(wsstest::canConnect(port)) << "port " << port << " is taken";
        removeUser();
        ASSERT_EQ(std::system((std::string("useradd -M -s /usr/sbin/nologin ") + kUser).c_str()),
                  0);
        userMade_ = true;
        const passwd* account = ::getpwnam(kUser);
        ASSERT_NE(account, nullptr);
        ::chmod(dir_.path().c_str(), 0755);
        program_ = dir_.file("korvel");
        fs::copy_file(kvlt::binaryDir() + "/korvel", program_);
        fs::copy(kvlt::binaryDir() + "/resources", dir_.file("resources"),
                 fs::copy_options::recursive);
        fs::copy_file(wsstest::dataPath("ws_client.js"), dir_.file("ws_client.js"));
        for (const char* sub : {"system", "home", "run"}) {
            fs::create_directory(dir_.file(sub));
            ASSERT_EQ(::chown(dir_.file(sub).c_str(), account->pw_uid, account->pw_gid), 0);
            ::chmod(dir_.file(sub).c_str(), 0700);
        }
        // The headset in a fixture tree; its node is the fake device.
        tree_ = std::make_unique<kvlt::hid::SysfsTree>(dir_.file("tree"));
        tree_->addUsb("hidraw1", 1, 0x046D, 0x0A01, 1, call::telephonyDescriptor(),
                      {"Logitech USB Headset", "Logitech", "SN1", "0100"});
        fs::create_directory(dir_.file("nodes"));
        ::chmod(dir_.file("nodes").c_str(), 0755);
        peer_ = std::make_unique<kvlt::FakeHidPeer>(dir_.file("nodes") + "/hidraw1");
        ASSERT_EQ(std::system(("chmod -R a+rX " + dir_.file("tree")).c_str()), 0);

        fs::create_directories(writableDir());
        std::ofstream(writableDir() + "/kvlsettings.json") << json{
            {"analytics_host", "127.0.0.1:" + std::to_string(wsstest::freePort())},
            {"whitelist", {{kOrigin, true}}},
            {"hidSysfsRoot", dir_.file("tree")},
            {"hidNodeFolder", dir_.file("nodes")}}.dump();
        ASSERT_EQ(std::system(("chown -R " + std::string(kUser) + " " + dir_.file("home")).c_str()),
                  0);
    }
    void TearDown() override {
        peers_.clear();
        peer_.reset();
        if (userMade_)
            removeUser();
    }

    std::string writableDir() const { return dir_.file("home") + "/.config/Tavrin/Korvel"; }

    Process& startAsUser(const std::string& name, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"setpriv", std::string("--reuid=") + kUser,
                                   std::string("--regid=") + kUser, "--clear-groups"});
        const std::map<std::string, std::string> env{
            {"KORVEL_SYSTEM_DIR", dir_.file("system")},
            {"HOME", dir_.file("home")},
            {"XDG_CONFIG_HOME", dir_.file("home") + "/.config"},
            {"XDG_RUNTIME_DIR", dir_.file("run")},
            {"NODE_PATH", "/usr/share/nodejs"}};
        peers_.push_back(std::make_unique<Process>(argv, dir_.file(name + ".out"), env));
        return *peers_.back();
    }
    Process& client(const std::string& name, const json& steps) {
        const std::string stepsFile = dir_.file(name + ".json");
        std::ofstream(stepsFile) << steps.dump();
        ::chmod(stepsFile.c_str(), 0644);
        return startAsUser(name,
                           {"node", dir_.file("ws_client.js"), "wss://127.0.0.1:8888", kOrigin,
                            wss::authorityCertificatePath(dir_.file("system")), "@" + stepsFile});
    }
    // A signal file the clients wait for.
    std::string signal(const std::string& name) const { return dir_.file("signal-" + name); }
    void raise(const std::string& name) {
        std::ofstream(signal(name)) << "go";
        ::chmod(signal(name).c_str(), 0644);
    }
    // Waits until a report written after `from` has the bits; gives its position.
    std::size_t awaitOutput(std::size_t from, std::uint8_t leds, std::uint8_t mask) {
        std::size_t at = std::string::npos;
        waitFor([&] {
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

    wsstest::TempDir dir_;
    bool userMade_ = false;
    std::string program_;
    std::unique_ptr<kvlt::hid::SysfsTree> tree_;
    std::unique_ptr<kvlt::FakeHidPeer> peer_;
    std::vector<std::unique_ptr<Process>> peers_;
};

TEST_F(HeadsetInstance, APageDrivesTheHeadsetAndItsHookAnswersInThatPage) {
    Process& dispatcher = startAsUser("dispatcher", {program_, "--dispatcher"});
    ASSERT_TRUE(waitFor([&] { return dispatcher.outputContains("context created on port 8888"); }))
        << dispatcher.output();
    Process& instance = startAsUser("instance", {program_});
    ASSERT_TRUE(waitFor([&] { return instance.outputContains("onWssClientConnected!!!"); }))
        << instance.output();
    ASSERT_TRUE(waitFor([&] { return peer_->opened() > 0; })) << instance.output();

    constexpr std::uint8_t OFF = call::OFFHOOK, RING = call::RING;
    Process& palvane = client(
        "palvane",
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
    Process& zelvio =
        client("zelvio", json::array({{{"send", authorize("zelvio").dump()}},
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

    const std::vector<json> events = headsetEvents(palvane.output());
    ASSERT_GE(events.size(), 4u) << palvane.output();
    EXPECT_EQ(events[0], (json{{"type", "status"}, {"status", "ringing"}, {"mic", "unmute"}}));
    EXPECT_EQ(events[1], (json{{"key", "answer"},
                               {"keyCode", 1},
                               {"vendor", "Logitech"},
                               {"device", "Logitech USB Headset"}}));
    EXPECT_EQ(events[2], (json{{"type", "status"}, {"status", "talking"}, {"mic", "unmute"}}));
    EXPECT_EQ(events[3], (json{{"type", "status"}, {"status", "terminate"}, {"mic", "unmute"}}));
    EXPECT_EQ(headsetEvents(zelvio.output()),
              (std::vector<json>{{{"type", "status"}, {"status", "talking"}, {"mic", "unmute"}}}));
    // The page's tray commands changed no setting.
    EXPECT_TRUE(instance.outputContains("\"command\":\"setCommand\"")) << instance.output();
    const std::string registry =
        wsstest::readText(dir_.file("home") + "/.config/Tavrin/registry.json");
    EXPECT_EQ(registry.find("ringtone_vol"), std::string::npos) << registry;
}

}  // namespace
