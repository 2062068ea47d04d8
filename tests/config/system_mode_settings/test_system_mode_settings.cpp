// The settings of the dispatcher and the watchdog as applied: the log level by name (info, with a
// warning, for anything else) and the lifespan of leftovers within 1 to 365 days, else 30.

#include <string>

#include <gtest/gtest.h>

#include "config/SystemModeSettings.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"

namespace {

struct Fixed : cfg::SystemModeSettings {
    Fixed(std::string level, int days) : level(std::move(level)), days(days) {}
    std::string logLevel() const override { return level; }
    int garbageLifespanDays() const override { return days; }
    std::string level;
    int days;
};

TEST(SystemModeSettings, LevelByNameAndLifespanWithinItsRange) {
    struct Case {
        const char* level;
        int days;
        int appliedLevel;
        int appliedDays;
    } cases[] = {
        {"debug", 1, kvl::severityLevel::debug, 1},
        {"error", 365, kvl::severityLevel::error, 365},
        {"info", 0, kvl::severityLevel::info, 30},
        {"warning", 400, kvl::severityLevel::warning, 30},
        {"verbose", 7, kvl::severityLevel::info, 7},
    };
    for (const Case& c : cases) {
        kvlt::CoutCapture capture;
        EXPECT_EQ(cfg::applySystemModeSettings(Fixed(c.level, c.days)), c.appliedDays) << c.level;
        EXPECT_EQ(kvl::Logger::instance().level(), c.appliedLevel) << c.level;
        const bool warned =
            capture.text().find("couldn't get 'log_level' value: ") != std::string::npos;
        EXPECT_EQ(warned, std::string(c.level) == "verbose") << capture.text();
    }
    kvl::setLogLevel(kvl::severityLevel::info);
}

}  // namespace
