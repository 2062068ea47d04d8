// Desktop notifications through wxWidgets to a real notification service (dunst) on a private
// session bus and Xvfb; dbus-monitor shows what reached the bus.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <wx/app.h>
#include <wx/init.h>

#include <string>

#include "common/desktop/Notifications.h"
#include "logging/Logger.h"
#include "support/LogCapture.h"
#include "support/Poll.h"
#include "support/SessionBus.h"
#include "support/XvfbServer.h"

namespace {

TEST(Notifications, IconNames) {
    EXPECT_STREQ(kvl::notificationIconName(kvl::NotificationIcon::Information), "INFO");
    EXPECT_STREQ(kvl::notificationIconName(kvl::NotificationIcon::Warning), "WARN");
    EXPECT_STREQ(kvl::notificationIconName(kvl::NotificationIcon::Error), "ERROR");
    EXPECT_STREQ(kvl::notificationIconName(static_cast<kvl::NotificationIcon>(3)), "<UNDEFINED>");
}

TEST(Notifications, WithoutTheGuiNothingIsShown) {
    kvlt::CoutCapture capture;
    EXPECT_FALSE(kvl::showNotification("title", "message", kvl::NotificationIcon::Information));
    EXPECT_NE(capture.text().find("the GUI is not initialised"), std::string::npos);
}

TEST(Notifications, ReachTheNotificationServiceWithTheirIcon) {
    kvl::setLogLevel(0);
    kvlt::TempDir folder("kvlt_notify_");
    kvlt::XvfbServer xvfb;
    ASSERT_FALSE(xvfb.display().empty());
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    kvlt::SessionBus bus(folder.path);
    ASSERT_FALSE(bus.address.empty());
    ASSERT_TRUE(kvlt::eventually([&] { return bus.serviceReady(); })) << "dunst did not start";

    wxApp::SetInstance(new wxApp);
    int argc = 1;
    char name[] = "test_notifications";
    char* argv[] = {name, nullptr};
    ASSERT_TRUE(wxEntryStart(argc, argv));
    ASSERT_TRUE(wxTheApp->CallOnInit());
    EXPECT_EQ(kvl::notificationParent().load(), nullptr);

    kvlt::CoutCapture capture;
    EXPECT_TRUE(kvl::showNotification("Failed to send feedback",
                                      "Please check your Internet connection and try again later",
                                      kvl::NotificationIcon::Warning));
    EXPECT_TRUE(kvl::showNotification("Zażółć", "thank you", kvl::NotificationIcon::Error));
    EXPECT_TRUE(kvl::showNotification("odd icon", "shown as information",
                                      static_cast<kvl::NotificationIcon>(3)));
    EXPECT_NE(capture.text().find("Unknown NotificationIcon type <UNDEFINED>"), std::string::npos);

    const std::string monitorFile = folder.path + "/monitor.txt";
    EXPECT_TRUE(kvlt::eventually([&] {
        return kvlt::readFile(monitorFile).find("shown as information") != std::string::npos;
    })) << kvlt::readFile(monitorFile);
    const std::string seen = kvlt::readFile(monitorFile);
    const auto call = [&](const std::string& title) {
        const auto at = seen.find("string \"" + title + "\"");
        const auto start = seen.rfind("member=Notify", at);
        return at == std::string::npos || start == std::string::npos
                   ? std::string()
                   : seen.substr(start, at - start + 200);
    };
    EXPECT_NE(call("Failed to send feedback").find("dialog-warning"), std::string::npos) << seen;
    EXPECT_NE(call("Failed to send feedback").find("Please check your Internet connection"),
              std::string::npos);
    EXPECT_NE(call("Zażółć").find("dialog-error"), std::string::npos) << seen;
    EXPECT_NE(call("odd icon").find("dialog-information"), std::string::npos) << seen;
    wxEntryCleanup();
}

}  // namespace
