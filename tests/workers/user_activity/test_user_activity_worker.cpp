// The user activity worker: how it reads and stores its settings, its commands, and the activity
// thread against a private X server whose pointer xdotool moves (the events at most once per
// interval, "ready" pushing the next one back, nothing without input, and detection switched off
// when the input time cannot be read).

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfigImpl.h"
#include "ext/Exception.h"
#include "ext/input/UserInput.h"
#include "support/DesktopEnvironment.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/Poll.h"
#include "workers/user/UserActivityWorker.h"

namespace {

using json = nlohmann::json;

[[maybe_unused]] ::testing::Environment* const desktop =
    ::testing::AddGlobalTestEnvironment(new kvlt::DesktopEnvironment);

rpc::Message korvel(json msgdata) {
    return rpc::Message(
        json{{"id", "k1"}, {"message", "M_KORVEL"}, {"source", "wss:2"}, {"msgdata", msgdata}});
}

class ActivityWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        settings = std::make_unique<cfg::LiveConfigImpl>(dir.file("kvlsettings.json"));
    }
    void TearDown() override {
        worker.reset();
        settings.reset();
    }
    // The times (ms since `start`) of the events queued until `ms` have passed.
    std::vector<std::int64_t> eventsWithin(std::int64_t ms) {
        std::vector<std::int64_t> times;
        while (!kvl::hasElapsedMs(start, ms)) {
            while (worker->hasMessages()) {
                const json event = worker->takeMessage().value();
                EXPECT_EQ(event["message"], "E_KORVEL");
                EXPECT_EQ(event["target"], "wss:*");
                EXPECT_EQ(event["msgdata"], (json{{"type", "activity"}}));
                times.push_back(kvl::elapsedMs(start));
            }
            kvl::sleepMs(10);
        }
        return times;
    }
    // Moves the pointer every 100 ms on a thread of its own until stopped.
    struct Hand {
        Hand() {
            thread = std::thread([this] {
                for (int i = 0; !stop; ++i) {
                    kvlt::run({"xdotool", "mousemove", std::to_string(100 + i % 50), "200"});
                    kvl::sleepMs(100);
                }
            });
        }
        ~Hand() {
            stop = true;
            thread.join();
        }
        std::atomic<bool> stop{false};
        std::thread thread;
    };

    kvlt::TempDir dir{"kvlt_activity_"};
    std::unique_ptr<cfg::LiveConfigImpl> settings;
    std::unique_ptr<kvl::UserActivityWorker> worker;
    kvl::TimePoint start = 0;
};

TEST_F(ActivityWorker, SettingsThatCannotHoldAreStoredOff) {
    struct Case {
        json stored;
        json force;
        bool on;
        int interval;
        json after;
    };
    const std::vector<Case> cases = {
        {json{{"enable", true}, {"interval", 0}}, false, false, 0,
         json{{"enable", false}, {"interval", 0}}},
        {json{{"enable", true}, {"interval", 30}}, true, false, 0,
         json{{"enable", false}, {"interval", 0}}},
        {json{{"enable", "true"}, {"interval", "45"}, {"other", 1}}, "yes", true, 45,
         json{{"enable", true}, {"interval", 45}, {"other", 1}}},
        {json{{"enable", 1}, {"interval", 2.6}}, nullptr, true, 3,
         json{{"enable", true}, {"interval", 3}}},
        {json("on"), false, false, 0, json{{"enable", false}, {"interval", 0}}},
    };
    for (const Case& c : cases) {
        settings->set("activityDetection", c.stored);
        settings->set("activity_detection_force_disable", c.force);
        kvl::UserActivityWorker worker(settings.get(), [] { return std::uint32_t{0}; });
        EXPECT_EQ(worker.enabled(), c.on) << c.stored;
        EXPECT_EQ(worker.interval(), c.interval) << c.stored;
        EXPECT_EQ(settings->get("activityDetection", nullptr), c.after) << c.stored;
    }
}

TEST_F(ActivityWorker, CommandsAndTheAnswerToAMissingOne) {
    worker =
        std::make_unique<kvl::UserActivityWorker>(settings.get(), [] { return std::uint32_t{0}; });
    EXPECT_EQ(worker->name(), "user_activity_worker");
    EXPECT_FALSE(worker->isSupported("M_PHONEBOOK"));
    const kvl::AppIdentity sender;
    // A missing or empty command is answered, and not handled.
    for (const json& msgdata : {json{{"x", 1}}, json{{"command", ""}}}) {
        EXPECT_FALSE(worker->onMessage(korvel(msgdata), sender)) << msgdata;
        const rpc::Message reply = worker->takeMessage();
        EXPECT_EQ(reply.value(),
                  (json{{"id", "k1"},
                        {"message", "R_KORVEL"},
                        {"msgdata", {{"reason", "missing_command_field"}, {"type", "error"}}},
                        {"target", "wss:2"}}))
            << msgdata;
    }
    EXPECT_TRUE(worker->onMessage(korvel({{"command", "Ready"}}), sender));
    EXPECT_FALSE(worker->onMessage(korvel({{"command", "getversion"}}), sender));
    // The core stored the new settings before the workers see "setconfig".
    settings->set("activityDetection", json{{"enable", true}, {"interval", 7}});
    EXPECT_FALSE(worker->onMessage(korvel({{"command", "setconfig"}}), sender));
    EXPECT_TRUE(worker->enabled());
    EXPECT_EQ(worker->interval(), 7);
    kvl::sleepMs(300);
    EXPECT_FALSE(worker->hasMessages());
}

TEST_F(ActivityWorker, InputGivesAtMostOneEventPerInterval) {
    ASSERT_FALSE(kvlt::DesktopEnvironment::display().empty());
    settings->set("activityDetection", json{{"enable", true}, {"interval", 1}});
    kvl::stampNow(start);
    worker = std::make_unique<kvl::UserActivityWorker>(settings.get());
    std::vector<std::int64_t> times;
    {
        Hand hand;
        times = eventsWithin(3600);
    }
    ASSERT_GE(times.size(), 1u);
    EXPECT_LE(times.size(), 3u);
    EXPECT_GE(times[0], 1000);  // one interval after the settings load
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], 950) << i;
    // The last input is reported (or was) within an interval and a pass of its end, counted from
    // the hand's end (on a loaded machine its last move may come seconds after the window above);
    // then nothing moves and nothing comes.
    kvl::stampNow(start);
    eventsWithin(2000);
    kvl::stampNow(start);
    EXPECT_TRUE(eventsWithin(2000).empty());
}

TEST_F(ActivityWorker, ReadyPushesTheNextEventBack) {
    ASSERT_FALSE(kvlt::DesktopEnvironment::display().empty());
    settings->set("activityDetection", json{{"enable", true}, {"interval", 2}});
    worker = std::make_unique<kvl::UserActivityWorker>(settings.get());
    Hand hand;
    // The first event comes an interval after the thread's first pass switched detection on,
    // which a loaded machine may run late.
    ASSERT_TRUE(kvlt::eventually([&] { return worker->hasMessages(); }));
    worker->takeMessage();
    kvl::sleepMs(1000);
    kvl::stampNow(start);
    EXPECT_TRUE(worker->onMessage(korvel({{"command", "ready"}}), kvl::AppIdentity()));
    ASSERT_TRUE(kvlt::eventually([&] { return worker->hasMessages(); }));
    EXPECT_GE(kvl::elapsedMs(start), 1950);
    EXPECT_EQ(worker->takeMessage().value()["msgdata"], (json{{"type", "activity"}}));
}

TEST_F(ActivityWorker, AnUnreadableInputTimeSwitchesDetectionOff) {
    settings->set("activityDetection", json{{"enable", true}, {"interval", 1}});
    kvlt::CoutCapture log;
    worker = std::make_unique<kvl::UserActivityWorker>(settings.get(), []() -> std::uint32_t {
        throw ext::Exception("ext_userinputcount() returned {}", -10);
    });
    ASSERT_TRUE(kvlt::eventually([&] { return !worker->enabled(); }, 5000));
    EXPECT_TRUE(kvlt::eventually([&] {
        return log.text().find("activity detection is now disabled") != std::string::npos;
    }));
    EXPECT_NE(
        log.text().find("couldn't get last user input count: ext_userinputcount() returned -10"),
        std::string::npos);
    EXPECT_FALSE(worker->hasMessages());
}

TEST(UserInputCount, FollowsThePointer) {
    ASSERT_FALSE(kvlt::DesktopEnvironment::display().empty());
    const std::uint32_t before = ext::user_input_count();
    kvl::sleepMs(50);
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "10", "10"}), 0);
    ASSERT_EQ(kvlt::run({"xdotool", "mousemove", "20", "20"}), 0);
    EXPECT_TRUE(kvlt::eventually([&] { return ext::user_input_count() > before; }, 5000));
    kvlt::ScopedEnv none("DISPLAY", ":4711");
    std::uint32_t tick = 0;
    EXPECT_EQ(ext_userinputcount(&tick), -10);
    EXPECT_EQ(ext_userinputcount(nullptr), -1);
    EXPECT_THROW(ext::user_input_count(), ext::Exception);
}

}  // namespace
