#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "headset/hid/Descriptors.h"
#include "headset/hid/SysfsTree.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "integrations/headset/linux/HidChangeMonitor.h"
#include "integrations/headset/linux/HidUdevRule.h"
#include "support/Folders.h"
#include "support/Poll.h"

namespace {

using kvlt::hid::SysfsTree;

TEST(HidChangeMonitor, ComparisonNoticesArrivalRemovalAndReuse) {
    kvlt::PlatformDir dir;
    SysfsTree tree(dir.path);
    tree.addUsb("hidraw0", 1, 0x1395, 0x0039, 1, kvlt::hid::kTelephonyHeadset,
                {"", "", "", "0100"});
    std::atomic<int> changes{0};
    hi::HidChangeMonitor monitor(
        dir.path, [&] { ++changes; }, 50);
    EXPECT_FALSE(monitor.usesUdev());  // a fixture tree is always compared

    tree.addUsb("hidraw1", 2, 0x0B0E, 0x245D, 2, kvlt::hid::kTelephonyHeadset,
                {"", "", "", "0100"});
    ASSERT_TRUE(kvlt::eventually([&] { return changes == 1; }, 5000));
    tree.remove("hidraw0");
    ASSERT_TRUE(kvlt::eventually([&] { return changes == 2; }, 5000));
    // The same node name, another device.
    tree.replaceUsb("hidraw1", 3, 0x047F, 0xAB01, 3, kvlt::hid::kTelephonyHeadset,
                    {"", "", "", "0100"});
    ASSERT_TRUE(kvlt::eventually([&] { return changes == 3; }, 5000));
    // An unchanged tree says nothing through several comparisons.
    const int seen = changes;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(changes, seen);
}

TEST(HidUdevRule, EveryVendorOnce) {
    const std::string text = hi::hidUdevRuleText();
    std::map<std::string, int> vendors;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::string prefix = "SUBSYSTEM==\"hidraw\", KERNELS==\"????:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_EQ(line.substr(prefix.size() + 4), ":????.????\", TAG+=\"uaccess\"") << line;
        ++vendors[line.substr(prefix.size(), 4)];
    }
    std::map<std::string, int> expected;
    for (const auto& row : hi::supportedDevices())
        if (row.vendorId != 0)
            expected[fmt::format("{:04X}", row.vendorId)] = 1;
    expected["27BB"] = 1;
    EXPECT_EQ(vendors, expected);
}

TEST(HidUdevRule, WrittenAndRemovedInItsFolder) {
    kvlt::PlatformDir dir;
    kvlt::ScopedEnv folder("KORVEL_UDEV_RULES_DIR", dir / "rules.d");
    EXPECT_EQ(hi::hidUdevRulePath(), dir / "rules.d/70-korvel-headsets.rules");
    ASSERT_TRUE(hi::installHidUdevRule());
    EXPECT_EQ(kvlt::readText(hi::hidUdevRulePath()), hi::hidUdevRuleText());
    ASSERT_TRUE(hi::installHidUdevRule());  // again: replaced
    EXPECT_TRUE(hi::removeHidUdevRule());
    EXPECT_FALSE(std::filesystem::exists(hi::hidUdevRulePath()));
    EXPECT_TRUE(hi::removeHidUdevRule());  // nothing to remove
}

// A rule that the administrator masked with a link (to /dev/null on a real machine; here to a file
// of the test's) is replaced by the rule itself: what the link names is never written.
TEST(HidUdevRule, MaskingLinkIsReplacedAndItsTargetKept) {
    kvlt::PlatformDir dir;
    kvlt::ScopedEnv folder("KORVEL_UDEV_RULES_DIR", dir / "rules.d");
    std::filesystem::create_directories(dir / "rules.d");
    const std::string masked = dir / "masked";
    kvlt::writeText(masked, "");
    ASSERT_EQ(::symlink(masked.c_str(), hi::hidUdevRulePath().c_str()), 0);
    ASSERT_TRUE(hi::installHidUdevRule());
    EXPECT_FALSE(std::filesystem::is_symlink(hi::hidUdevRulePath()));
    EXPECT_EQ(kvlt::readText(hi::hidUdevRulePath()), hi::hidUdevRuleText());
    EXPECT_EQ(kvlt::readText(masked), "");
    EXPECT_EQ(
        std::filesystem::status(hi::hidUdevRulePath()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms(0644));
    EXPECT_EQ(kvlt::entryNames(dir / "rules.d", true).size(), 1u);
}

}  // namespace
