// The service host's listener of the machine's power and session events: against a private bus of
// its own (dbus-daemon with a permissive system-bus configuration), the test owns logind's name and
// sends logind's signals, and the service runtime's suspended state follows them; signals from a
// connection that does not own logind's name change nothing; without a bus the listener says so
// in one line and delivers nothing.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Log.h"
#include "service/StopSignal.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/PrivateSystemBus.h"
#include "support/WssTestSupport.h"
#include "win/service/WinServiceImpl.h"
#include "win/service/linux/LogindBus.h"
#include "win/service/linux/LogindEvents.h"

namespace {

using kvl::logind::Bus;
using kvl::logind::kBusName;
using kvl::logind::kManager;
using kvl::logind::kManagerPath;
using kvl::logind::kSession;
using kvlt::PrivateBus;

bool logged(const kvlt::CoutCapture& capture, const std::string& text) {
    return capture.text().find(text) != std::string::npos;
}

class SystemEvents : public ::testing::Test {
  protected:
    void SetUp() override { kvl::setLogLevel(kvl::severityLevel::debug); }

    kvl::StopSignal stopSignal;
    kvl::WinServiceImpl service{"/bin/true", stopSignal};
};

TEST_F(SystemEvents, LogindSignalsDriveTheSuspendedState) {
    PrivateBus bus;
    Bus logind = bus.connect();
    ASSERT_TRUE(logind) << bus.daemonOutput();

    kvlt::CoutCapture capture;
    kvl::LogindEvents events(service);
    events.start();
    ASSERT_TRUE(kvlt::eventually([&] {
        return logged(capture, "following power and session events of the system bus");
    })) << capture.text();

    // Before the connection owns logind's name its signals are anyone's and are not delivered;
    // the bus keeps one connection's messages in order, so the resume that follows the name comes
    // after the ignored suspend.
    ASSERT_GE(sd_bus_emit_signal(logind.get(), kManagerPath, kManager, "PrepareForSleep", "b", 1),
              0);
    ASSERT_GE(sd_bus_request_name(logind.get(), kBusName, 0), 0);
    ASSERT_GE(sd_bus_emit_signal(logind.get(), kManagerPath, kManager, "PrepareForSleep", "b", 0),
              0);
    ASSERT_TRUE(kvlt::eventually([&] { return logged(capture, "System restored from suspend"); }))
        << capture.text();
    EXPECT_FALSE(logged(capture, "System is going to suspend")) << capture.text();
    EXPECT_FALSE(service.isSuspended());

    struct Clearing {
        const char* name;
        const char* path;
        const char* interface;
        const char* member;
    };
    const Clearing clearings[] = {
        {"resume", kManagerPath, kManager, "PrepareForSleep"},
        {"unlock", "/org/freedesktop/login1/session/_31", kSession, "Unlock"},
        {"new session", kManagerPath, kManager, "SessionNew"},
    };
    for (const Clearing& clearing : clearings) {
        SCOPED_TRACE(clearing.name);
        ASSERT_GE(
            sd_bus_emit_signal(logind.get(), kManagerPath, kManager, "PrepareForSleep", "b", 1), 0);
        ASSERT_TRUE(kvlt::eventually([&] { return service.isSuspended(); })) << capture.text();
        EXPECT_TRUE(logged(capture, "System is going to suspend")) << capture.text();

        int rc = 0;
        if (std::string(clearing.member) == "PrepareForSleep")
            rc = sd_bus_emit_signal(logind.get(), clearing.path, clearing.interface,
                                    clearing.member, "b", 0);
        else if (std::string(clearing.member) == "SessionNew")
            rc =
                sd_bus_emit_signal(logind.get(), clearing.path, clearing.interface, clearing.member,
                                   "so", "c1", "/org/freedesktop/login1/session/c1");
        else
            rc = sd_bus_emit_signal(logind.get(), clearing.path, clearing.interface,
                                    clearing.member, "");
        ASSERT_GE(rc, 0);
        ASSERT_TRUE(kvlt::eventually([&] { return !service.isSuspended(); })) << capture.text();
    }

    // Ends while waiting on the bus.
    events.stop();
}

TEST_F(SystemEvents, WithoutABusOneLineAndNothingElse) {
    kvlt::TempDir dir("kvlt_sysevents_");
    kvlt::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
    kvlt::CoutCapture capture;
    {
        kvl::LogindEvents events(service);
        events.start();
        ASSERT_TRUE(kvlt::eventually([&] { return logged(capture, "no system bus"); }))
            << capture.text();
        events.stop();
        events.stop();  // a second stop is harmless
    }
    const std::vector<std::string> lines = capture.lines();
    EXPECT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_NE(capture.text().find("power and session events are not followed"), std::string::npos);
    EXPECT_FALSE(service.isSuspended());
}

}  // namespace
