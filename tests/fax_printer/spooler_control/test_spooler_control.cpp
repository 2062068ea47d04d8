// The spooler control against a scripted spooler on a clock of the test's own: the states it
// waits through, the 30 s limits of the wait and of a blocked request, the unresponsive flag that
// later requests meet, and the one report per process.
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/Exception.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "tests/fax_printer/spooler_control/SpoolerControlFixture.h"
#include "win/faxprinter/SpoolerControl.h"

namespace {

using namespace kvl::spoolerstate;
using kvlt::FakeClock;

// A spooler that goes through scripted states: each query takes the next state of the script
// (the last one stays); start and stop answer with their codes and may block for a while of the
// fake clock.
class FakeSpooler final : public kvl::SpoolerService {
  public:
    explicit FakeSpooler(std::shared_ptr<FakeClock> clock_) : clock(std::move(clock_)) {}

    bool queryState(std::uint32_t& state, std::uint32_t& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++queries;
        if (queryFails) {
            error = 1066;
            return false;
        }
        state = states.front();
        if (states.size() > 1)
            states.pop_front();
        return true;
    }
    std::uint32_t start() override { return request(starts, startCodes, blockStartAt); }
    std::uint32_t stop() override { return request(stops, stopCodes, blockStopAt); }

    // Lets a blocked request return and waits until it has.
    void release() {
        released = true;
        kvlt::eventually([this] { return blocked == 0; }, 10000);
    }

    std::shared_ptr<FakeClock> clock;
    std::mutex mutex;
    std::deque<std::uint32_t> states{kStopped};
    bool queryFails = false;
    std::vector<std::uint32_t> startCodes{0};
    std::vector<std::uint32_t> stopCodes{0};
    int blockStartAt = -1;  // the number of the request (from 0) that blocks
    int blockStopAt = -1;
    std::int64_t blockMs = 40000;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> blocked{0};
    std::atomic<bool> released{false};
    int queries = 0;

  private:
    std::uint32_t request(std::atomic<int>& count, const std::vector<std::uint32_t>& codes,
                          int blockAt) {
        const int n = count++;
        if (n == blockAt) {
            ++blocked;
            const std::int64_t until = clock->now + blockMs;
            while (clock->now < until && !released)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --blocked;
        }
        return codes[std::min<std::size_t>(n, codes.size() - 1)];
    }
};

class SpoolerControlTest : public kvlt::SpoolerControlFixture {
  protected:
    void SetUp() override {
        makeControl([this](bool) -> std::shared_ptr<kvl::SpoolerService> {
            if (openFails)
                throw ext::Exception("OpenServiceW() failed with error {}", 1060);
            return spooler;
        });
    }
    void TearDown() override { spooler->release(); }

    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>(clock);
    bool openFails = false;
};

TEST_F(SpoolerControlTest, RunningSpoolerIsLeftAlone) {
    spooler->states = {kRunning};
    control->startSpooler();
    EXPECT_EQ(spooler->starts, 0);
    EXPECT_TRUE(logged("starting Spooler service"));
    EXPECT_TRUE(logged("service has been started successfully"));
    EXPECT_TRUE(reports.empty());
}

TEST_F(SpoolerControlTest, StartPendingIsWaitedForInQuarterSeconds) {
    spooler->states = {kStartPending, kStartPending, kStartPending, kRunning};
    const std::int64_t from = clock->now;
    control->startSpooler();
    EXPECT_EQ(spooler->starts, 0);
    EXPECT_EQ(elapsed(from), 3 * 250);
    EXPECT_TRUE(logged("service has been started successfully"));
}

TEST_F(SpoolerControlTest, StoppedSpoolerIsStartedAndWaitedFor) {
    spooler->states = {kStopped, kStartPending, kRunning};
    control->startSpooler();
    EXPECT_EQ(spooler->starts, 1);
    EXPECT_TRUE(logged("service has not been started yet"));
    EXPECT_TRUE(logged("service has been started successfully"));

    spooler->states = {kRunning, kStopPending, kStopped};
    control->stopSpooler();
    EXPECT_EQ(spooler->stops, 1);
    EXPECT_TRUE(logged("service has not been stopped yet"));
    EXPECT_TRUE(logged("service has been stopped successfully"));
    EXPECT_TRUE(reports.empty());
}

TEST_F(SpoolerControlTest, DisabledSpoolerIsReportedOnceAfterThirtySeconds) {
    spooler->states = {kStopped};
    spooler->startCodes = {kvl::spoolererr::kServiceDisabled};
    const std::int64_t from = clock->now;
    control->startSpooler();
    EXPECT_GT(elapsed(from), 30000);
    // One more pass at most; its request's wait counts 50 ms of the test's clock for each real
    // millisecond the call thread takes, which a loaded machine stretches.
    EXPECT_LE(elapsed(from), 30000 + 250 + 5000);
    // Asked again on every pass: each state read that found it stopped was followed by a start.
    // (How many passes fit in the 30 s depends on how soon the machine runs each call's thread.)
    EXPECT_GT(spooler->starts, 1);
    EXPECT_EQ(spooler->starts, spooler->queries);
    EXPECT_TRUE(logged("couldn't start service, error 1058"));
    EXPECT_TRUE(logged("service hasn't started in 30 seconds, error 1058"));
    EXPECT_FALSE(logged("started successfully"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].type, "FaxPrinterSpoolerNotResponding");
    EXPECT_EQ(reports[0].message, R"({"action":"start","errorCode":1058})");
    EXPECT_TRUE(control->responsive());

    // A second failure in the process sends nothing more.
    spooler->states = {kRunning};
    spooler->stopCodes = {kvl::spoolererr::kAccessDenied};
    control->stopSpooler();
    EXPECT_TRUE(logged("service hasn't stopped in 30 seconds, error 5"));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(SpoolerControlTest, BlockedRequestMakesTheSpoolerUnresponsive) {
    // The first request returns, the state stays stopped, the second one blocks for 40 s.
    spooler->states = {kStopped};
    spooler->blockStartAt = 1;
    control->startSpooler();
    EXPECT_TRUE(logged("call to StartService() hasn't finished in 30 seconds"));
    EXPECT_TRUE(logged("Spooler service is not responding, error 4294967295"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, R"({"action":"start","errorCode":4294967295})");
    EXPECT_FALSE(control->responsive());
    EXPECT_EQ(spooler->starts, 2);

    // Later requests fail at once with 0 and nobody is asked any more.
    std::uint32_t code = 77;
    EXPECT_FALSE(control->startServiceWithTimeout(spooler, code));
    EXPECT_EQ(code, 0u);
    spooler->states = {kRunning};
    control->stopSpooler();
    EXPECT_EQ(spooler->stops, 0);
    EXPECT_EQ(spooler->starts, 2);
    EXPECT_TRUE(logged("couldn't stop service, error 0"));
    EXPECT_TRUE(logged("Spooler service is not responding, error 0"));
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(SpoolerControlTest, BlockedFirstRequestLeavesTheWaitToTheState) {
    spooler->states = {kStopped};
    spooler->blockStartAt = 0;
    control->startSpooler();
    EXPECT_TRUE(logged("call to StartService() hasn't finished in 30 seconds"));
    EXPECT_TRUE(logged("Spooler service is not responding, error 0"));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, R"({"action":"start","errorCode":0})");
}

TEST_F(SpoolerControlTest, UnreadableStateIsAFailureNotASuccess) {
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "start" : "stop");
        spooler->queryFails = true;
        reports.clear();
        reportedKeys.clear();
        if (start)
            control->startSpooler();
        else
            control->stopSpooler();
        EXPECT_EQ(spooler->starts + spooler->stops, 0);
        EXPECT_TRUE(logged("couldn't get service status, error 1066"));
        EXPECT_FALSE(logged(start ? "service has been started successfully"
                                  : "service has been stopped successfully"));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, std::string(R"({"action":")") + (start ? "start" : "stop") +
                                          R"(","errorCode":1066})");
    }
}

TEST_F(SpoolerControlTest, SpoolerThatCannotBeOpenedThrows) {
    openFails = true;
    EXPECT_THROW(control->startSpooler(), ext::Exception);
    EXPECT_THROW(control->stopSpooler(), ext::Exception);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SpoolerControlTest, ClockGoingBackRestartsTheLimit) {
    spooler->states = {kStopped};
    spooler->startCodes = {kvl::spoolererr::kServiceDisabled};
    int sleeps = 0;
    kvl::SpoolerControlSeams seams;
    seams.open = [this](bool) -> std::shared_ptr<kvl::SpoolerService> { return spooler; };
    seams.nowMs = [this] { return clock->now.load(); };
    // After 20 s the clock jumps back by a minute once.
    seams.sleepMs = [this, &sleeps](std::int64_t ms) {
        clock->now += (++sleeps == 80) ? -60000 : ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    seams.firstReport = [](const std::string&) { return true; };
    seams.sendLogMessage = [this](const std::string& type, const nlohmann::json& message) {
        reports.push_back({type, message.dump()});
    };
    kvl::SpoolerControl own(seams);
    const std::int64_t from = clock->now;
    own.startSpooler();
    ASSERT_EQ(reports.size(), 1u);
    // 4 to 20 s before the jump (80 pauses of 50 or 250 ms), then the full 30 s from the earlier
    // reading, not the end as soon as the jump makes the limit look passed.
    EXPECT_GT(elapsed(from), -60000 + 4000 + 30000);
    EXPECT_LT(elapsed(from), -60000 + 20000 + 31000);
    EXPECT_TRUE(logged("service hasn't started in 30 seconds, error 1058"));
}

}  // namespace
