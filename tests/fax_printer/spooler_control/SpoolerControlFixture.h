#pragma once

// A spooler control under test: its waits run on a clock of the test's own that moves only when
// the control sleeps, its log goes to a file of the test, and its reports are kept in order.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Log.h"
#include "logging/Logger.h"
#include "support/Folders.h"
#include "win/faxprinter/SpoolerControl.h"

namespace kvlt {

struct FakeClock {
    std::atomic<std::int64_t> now{1000000};
};

struct Report {
    std::string type;
    std::string message;
};

class SpoolerControlFixture : public ::testing::Test {
  protected:
    using Open = std::function<std::shared_ptr<kvl::SpoolerService>(bool forStart)>;

    void makeControl(Open open) {
        kvl::Logger::configure(logDir.path, "spooler.txt", 100000);
        kvl::setLogLevel(kvl::severityLevel::info);
        kvl::SpoolerControlSeams seams;
        seams.open = std::move(open);
        seams.nowMs = [this] { return clock->now.load(); };
        seams.sleepMs = [this](std::int64_t ms) {
            clock->now += ms;
            // A moment of real time for the call thread, as a real sleep would give.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        seams.firstReport = [this](const std::string& key) {
            std::lock_guard<std::mutex> lock(reportMutex);
            return reportedKeys.insert(key).second;
        };
        seams.sendLogMessage = [this](const std::string& type, const nlohmann::json& message) {
            std::lock_guard<std::mutex> lock(reportMutex);
            reports.push_back({type, message.dump()});
        };
        control = std::make_unique<kvl::SpoolerControl>(seams);
    }

    std::string log() const { return readFile(logDir.path + "/spooler.txt"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    std::int64_t elapsed(std::int64_t from) const { return clock->now - from; }

    TempDir logDir{"kvlt_spooler_"};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::mutex reportMutex;
    std::set<std::string> reportedKeys;
    std::vector<Report> reports;
    std::unique_ptr<kvl::SpoolerControl> control;
};

}  // namespace kvlt
