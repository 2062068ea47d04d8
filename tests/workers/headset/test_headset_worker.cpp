// The headset worker with its integration on the fake HID transport: the status it announces and
// answers, the main connection that the headset follows, what reaches the integration and what
// comes back from it.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headset/integration/IntegrationRig.h"
#include "support/LogCapture.h"
#include "support/Poll.h"
#include "workers/headset/HeadsetIntegrationWorker.h"

namespace {

using nlohmann::json;

kvl::AppIdentity app(const std::string& id) {
    kvl::AppIdentity identity;
    identity.connectionId = id;
    identity.name = "palvane";
    return identity;
}

rpc::Message request(const std::string& id, const json& msgdata) {
    return rpc::Message(
        json{{"id", id}, {"message", "M_HEADSET"}, {"source", ""}, {"msgdata", msgdata}});
}

struct WorkerRig {
    WorkerRig() {
        hid.add(kvlt::integration::kLogitech);
        hi::HeadsetIntegrationEnvironment env;
        env.transport = &hid.transport;
        env.device.config = &config;
        env.device.hid.usage = [](kvl::UsageEvent, const json&) {};
        env.device.hid.logMessage = [](const std::string&, const json&) {};
        env.device.hid.firstReport = [](const std::string&) { return false; };
        env.sessionLocked = [] { return false; };
        env.sessionId = [] { return 1u; };
        env.mediaAvailable = [] { return false; };
        env.watchDevices = false;
        worker = std::make_unique<kvl::HeadsetIntegrationWorker>(&facade, env);
    }
    ~WorkerRig() { worker.reset(); }

    // The queued messages without their ids.
    std::vector<json> take() {
        std::vector<json> all;
        while (worker->hasMessages()) {
            json m = worker->takeMessage().value();
            m.erase("id");
            all.push_back(m);
        }
        return all;
    }
    void send(const std::string& from, const json& msgdata, const std::string& id = "r") {
        rpc::Message message = request(id, msgdata);
        message.setSource(from);
        EXPECT_TRUE(worker->onMessage(message, app(from)));
    }
    bool processed(const std::string& payload) {
        return kvlt::eventually(
            [&] {
                return capture.text().find("Message will be processed: " + payload) !=
                       std::string::npos;
            },
            5000);
    }

    kvlt::CoutCapture capture;
    kvlt::IsolatedFolders folders;
    kvlt::call::CallRig hid;
    kvlt::epos::MemoryConfig config;
    std::shared_ptr<kvlt::ScriptedAppGui::Script> script =
        std::make_shared<kvlt::ScriptedAppGui::Script>();
    gui::Gui facade{kvlt::ScriptedAppGui::factory(script), nullptr, nullptr};
    std::unique_ptr<kvl::HeadsetIntegrationWorker> worker;
};

json status(const std::string& target, const std::string& state, const std::string& mic) {
    return {{"message", "E_HEADSET"},
            {"target", target},
            {"msgdata", {{"type", "status"}, {"status", state}, {"mic", mic}}}};
}

TEST(HeadsetWorker, TheMainConnectionAndTheStatus) {
    WorkerRig rig;
    kvl::HeadsetIntegrationWorker& worker = *rig.worker;
    EXPECT_EQ(worker.name(), "headset_integration_worker");
    EXPECT_TRUE(worker.isSupported("M_HEADSET"));
    EXPECT_FALSE(worker.isSupported("M_SCREEN_SHARING"));
    // Announced once at the start, to everybody.
    EXPECT_EQ(rig.take(), std::vector<json>{status("wss:*", "terminate", "unmute")});

    // A asks first and becomes main.
    rig.send("wss:1", {{"command", "getStatus"}}, "a1");
    EXPECT_EQ(
        rig.take(),
        (std::vector<json>{
            {{"message", "R_HEADSET"},
             {"target", "wss:1"},
             {"msgdata", {{"type", "status"}, {"status", "terminate"}, {"mic", "unmute"}}}}}));
    // B's ringing is ignored while A is main.
    rig.send("wss:2", {{"command", "ringing"}});
    EXPECT_TRUE(rig.take().empty());
    // B's talking makes it main; the status goes to B only.
    rig.send("wss:2", {{"command", "talking"}});
    EXPECT_EQ(rig.take(), std::vector<json>{status("wss:2", "talking", "unmute")});
    EXPECT_TRUE(rig.processed(R"({"command":"talking","mic":"unmute"})"));
    // While talking, A's getstatus leaves B main.
    rig.send("wss:1", {{"command", "getstatus"}}, "a2");
    EXPECT_EQ(rig.take().size(), 1u);
    rig.send("wss:1", {{"command", "hold"}});
    EXPECT_TRUE(rig.take().empty());
    // A repeated status with the same mic sends nothing.
    rig.send("wss:2", {{"command", "hold"}, {"mic", "unmute"}});
    EXPECT_TRUE(rig.take().empty());
    rig.send("wss:2", {{"command", "mute"}, {"mic", "mute"}});
    EXPECT_EQ(rig.take(), std::vector<json>{status("wss:2", "talking", "mute")});

    // Errors: a missing command and a bad mic, with the current state.
    rig.send("wss:2", {{"mic", "mute"}}, "e1");
    rig.send("wss:2", {{"command", "ringing"}, {"mic", "MUTE"}}, "e2");
    EXPECT_EQ(
        rig.take(),
        (std::vector<json>{{{"message", "R_HEADSET"},
                            {"target", "wss:2"},
                            {"msgdata", {{"type", "error"}, {"reason", "missing_command_field"}}}},
                           {{"message", "R_HEADSET"},
                            {"target", "wss:2"},
                            {"msgdata",
                             {{"type", "error"},
                              {"reason", "invalid_mic_field"},
                              {"status", "talking"},
                              {"mic", "mute"}}}}}));
}

TEST(HeadsetWorker, TheMainLeavingDuringACallEndsItAndTheDemotedTakesOver) {
    WorkerRig rig;
    kvl::HeadsetIntegrationWorker& worker = *rig.worker;
    rig.take();
    rig.send("wss:1", {{"command", "getstatus"}});
    rig.send("wss:2", {{"command", "talking"}});
    rig.send("wss:2", {{"command", "terminate"}});
    rig.send("wss:2", {{"command", "ringing"}, {"mic", "mute"}});
    rig.take();
    // The end of the call still goes to the leaving connection, which was main.
    worker.onAppDisconnected("wss:2", "palvane");
    EXPECT_EQ(rig.take(), std::vector<json>{status("wss:2", "terminate", "mute")});
    EXPECT_TRUE(rig.processed(R"({"command":"terminate","mic":"mute"})"));
    // A is main again: its requests pass.
    rig.send("wss:1", {{"command", "ringing"}});
    EXPECT_EQ(rig.take(), std::vector<json>{status("wss:1", "ringing", "mute")});
    // The last connection goes: the tray shows no presence.
    rig.facade.processActions();
    const std::size_t before = rig.script->count("presence ");
    worker.onAppDisconnected("wss:1", "palvane");
    rig.facade.processActions();
    EXPECT_EQ(rig.script->count("presence "), before + 1);
}

TEST(HeadsetWorker, IntegrationEventsGoToTheMainAndAPagesSourceIsDropped) {
    WorkerRig rig;
    kvl::HeadsetIntegrationWorker& worker = *rig.worker;
    rig.take();
    rig.send("wss:3", {{"command", "talking"}});
    rig.take();
    worker.onIntegrationMessage(rpc::Message(json{{"key", "mute"}, {"keyCode", 1}}));
    EXPECT_EQ(rig.take(), (std::vector<json>{{{"message", "E_HEADSET"},
                                              {"target", "wss:3"},
                                              {"msgdata", {{"key", "mute"}, {"keyCode", 1}}}},
                                             status("wss:3", "talking", "mute")}));

    rig.send("wss:3",
             {{"command", "setCommand"}, {"source", "internal"}, {"id", 9}, {"mic", "mute"}});
    EXPECT_TRUE(rig.processed(R"({"command":"setCommand","id":9,"mic":"mute"})"));
}

}  // namespace
