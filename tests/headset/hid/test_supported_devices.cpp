#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "config/LiveConfigImpl.h"
#include "integrations/headset/DeviceInfo.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "support/Folders.h"

namespace {

using hi::DeviceInfo;

DeviceInfo device(std::int32_t vendorId, std::int32_t productId, std::uint16_t page,
                  std::string name = {}, std::string vendor = {}) {
    DeviceInfo info;
    info.vendorId = vendorId;
    info.productId = productId;
    info.usagePage = page;
    info.name = std::move(name);
    info.vendor = std::move(vendor);
    return info;
}

TEST(SupportedDevices, TableHasItsRowsInOrder) {
    const auto& rows = hi::supportedDevices();
    ASSERT_EQ(rows.size(), 118u);
    EXPECT_EQ(rows.front().name, "Tavrin Trosk-Vemtar");
    EXPECT_EQ(rows.back().name, "RTX Headset");
    // Positions (1-based) of the disabled rows.
    std::vector<int> disabled;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].isActive())
            disabled.push_back(static_cast<int>(i) + 1);
    EXPECT_EQ(disabled, (std::vector<int>{4, 12, 58, 59, 60, 71, 73, 76, 80, 91, 92, 106}));

    struct Row {
        int position;
        const char* name;
        std::int32_t vendorId, productId, type, holdOffMs, ringSkip;
        std::uint16_t page;
        bool noRingOnHold, hidOnly, sdkDefault;
        const char* shortName;
    };
    const Row expected[] = {
        {1, "Tavrin Trosk-Vemtar", 0x0D8C, 0x0170, 17, 0, 0, 0x0B, false, false, true,
         "Trosk-Vemtar"},
        {7, "Tavrin Pelkin", 0x3015, 0x0013, 16, 0, 0, 0x0B, true, false, true, "Tavrin Pelkin"},
        {11, "Melvaro Doraze RU Rezed", 0x088C, 0x0139, 12, 1000, 0, 0x0C, false, false, true,
         "Tessant I-65"},
        {23, "Jabra Engage 65", 0x0B0E, 0x111B, 19, 0, 0, 0x0B, false, false, true,
         "Jabra Engage 65"},
        {39, "Jabra PRO 9460", 0x0B0E, 0x1043, 8, 1500, 3, 0x0B, false, false, true,
         "Jabra PRO 9460"},
        {79, "Sennheiser SP 20", 0x1395, 0x003F, 0, 1000, 0, 0x0B, true, true, true,
         "Sennheiser SP 20"},
        {87, "EPOS IMPACT DW", 0x1395, 0x00A3, 20, 1000, 0, 0x0B, true, false, false,
         "EPOS IMPACT DW"},
        {88, "Sennheiser DECT", 0, 0, 10, 1000, 0, 0x0B, true, false, true, "Sennheiser DECT"},
        {92, "Plantronics D100", 0x047F, 0xAB02, 4, 1250, 0, 0xFFA0, false, false, true,
         "Plantronics D100"},
        {100, "Plathosys CT-220 PRO", 0x299D, 0x0005, 13, 1000, 0, 0x0B, false, false, true, ""},
        {105, "Sennheiser Headset", 0x1395, 0xFFFF, 0, 250, 0, 0x0B, true, false, true, ""},
        {118, "RTX Headset", 0x0D9A, 0xFFFF, 0, 1000, 0, 0x0B, false, false, true, ""},
    };
    for (const Row& e : expected) {
        SCOPED_TRACE(e.position);
        const hi::HidSupportedDevice& row = rows[static_cast<std::size_t>(e.position - 1)];
        EXPECT_EQ(row.name, e.name);
        EXPECT_EQ(row.vendorId, e.vendorId);
        EXPECT_EQ(row.productId, e.productId);
        EXPECT_EQ(row.hidProtocolType, hi::hidProtocolOf(e.type));
        EXPECT_EQ(row.holdOffMs, e.holdOffMs);
        EXPECT_EQ(row.ringSkipCount, e.ringSkip);
        EXPECT_EQ(row.usagePage, e.page);
        EXPECT_EQ(row.noRingOnHold, e.noRingOnHold);
        EXPECT_EQ(row.hidOnly, e.hidOnly);
        EXPECT_EQ(row.eposSdkDefault, e.sdkDefault);
        EXPECT_EQ(row.shortName, e.shortName);
    }
    EXPECT_EQ(rows[10].vendor, "Tavrin");  // the maker's own model under another name

    const auto& fallback = hi::defaultTelephonyRow();
    EXPECT_EQ(fallback.name, "USB Headset");
    EXPECT_EQ(fallback.holdOffMs, 1250);
    EXPECT_EQ(fallback.state, 2);
    EXPECT_EQ(hi::busylightModels().size(), 7u);
    EXPECT_EQ(hi::busylightModels().at(0x3BCC), "Kuando Box");
}

TEST(SupportedDevices, Classification) {
    struct Case {
        const char* what;
        DeviceInfo device;
        bool announced;
        int level;
        int type;
        int holdOffMs;
        const char* name;
        const char* vendor;
    };
    const Case cases[] = {
        {"Sennheiser product outside the table: vendor-wide row 105",
         device(0x1395, 0x1234, 0x0B, "SC 230 USB"), true, 2, 0, 250, "SC 230 USB", "Sennheiser"},
        {"product string of row 88 whatever the ids",
         device(0x1111, 0x2222, 0x0B, "Sennheiser DECT"), true, 3, 10, 1000, "Sennheiser DECT",
         "Sennheiser"},
        {"letter case matters for row 88", device(0x1111, 0x2222, 0x0B, "Sennheiser dect"), true, 1,
         0, 1250, "Sennheiser dect", ""},
        {"disabled row 58 falls to row 107, then Jabra",
         device(0x0B0E, 0x0303, 0x0B, "Jabra EVOLVE 30 II"), true, 4, 0, 1250, "Jabra EVOLVE 30 II",
         "Jabra"},
        {"row 107 names a device without product string", device(0x0B0E, 0x0303, 0x0B), true, 4, 0,
         1250, "Jabra Headset", "Jabra"},
        {"0x0572:0x9434 takes row 3 (row 4 disabled)", device(0x0572, 0x9434, 0x0B), true, 5, 0,
         1000, "Tavrin Trosk", "Tavrin"},
        {"exact row keeps the row name", device(0x0B0E, 0x245D, 0x0B, "Jabra Link 370 USB"), true,
         4, 19, 0, "Jabra LINK 370", "Jabra"},
        {"short name pass", device(0x0D8C, 0x9999, 0x0B, "Trosk-Vemtar"), true, 5, 17, 0,
         "Tavrin Trosk-Vemtar", "Tavrin"},
        {"consumer interface of row 11", device(0x088C, 0x0139, 0x0C), true, 5, 12, 1000,
         "Melvaro Doraze RU Rezed", "Tavrin"},
        {"telephony device outside the table", device(0x1234, 0x5678, 0x0B, "Own Phone"), true, 1,
         0, 1250, "Own Phone", ""},
        {"default row names a device without product string", device(0x1234, 0x5678, 0x0B), true, 1,
         0, 1250, "USB Headset", ""},
        {"busy light stays unclassified", device(0x27BB, 0x3BCD, 0xFF00, "Busylight"), false, 0, 0,
         0, "Busylight", ""},
        {"D100 vendor interface: its rows are disabled", device(0x047F, 0xAB01, 0xFFA0), false, 0,
         0, 0, "", ""},
        {"D100 telephony interface: row 89", device(0x047F, 0xAB01, 0x0B), true, 3, 4, 1000,
         "Plantronics D100", "Plantronics"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceInfo info = c.device;
        EXPECT_EQ(hi::classifyDevice(info), c.announced);
        EXPECT_EQ(info.matchLevel, c.level);
        EXPECT_EQ(info.hidProtocolType, hi::hidProtocolOf(c.type));
        EXPECT_EQ(info.holdOffMs, c.holdOffMs);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.vendor, c.vendor);
    }
}

TEST(SupportedDevices, MatchedRecordIsNotMatchedAgain) {
    DeviceInfo info = device(0x0B0E, 0x245D, 0x0B);
    ASSERT_TRUE(hi::HidSupportedDevice::isSupported(info));
    info.productId = 0x1043;  // would match row 39
    EXPECT_FALSE(hi::HidSupportedDevice::isSupported(info));
    EXPECT_EQ(info.hidProtocolType, hi::HidProtocol::Jabra);
    EXPECT_EQ(info.shortName, "Jabra LINK 370");
    // Nor is it taken down to the default row by a second classification.
    info.matchLevel = 4;
    EXPECT_FALSE(hi::classifyDevice(info));
    EXPECT_EQ(info.matchLevel, 4);
    DeviceInfo sub = device(0x047F, 0xAB01, 0x0B);
    sub.isSubDevice = true;
    EXPECT_FALSE(hi::classifyDevice(sub));
    EXPECT_EQ(sub.matchLevel, 0);
}

TEST(DeviceInfo, ScoreLabelAndLogText) {
    DeviceInfo attached = device(0x1395, 0x0039, 0x0B, "SC660", "Sennheiser");
    attached.serial = "A1";
    const DeviceInfo copy = attached;

    DeviceInfo byIds = device(0x1395, 0x0039, 0x0B);
    byIds.identity = nullptr;
    DeviceInfo bySerial = byIds;
    bySerial.serial = "A1";
    DeviceInfo otherSerial = byIds;
    otherSerial.serial = "B2";
    DeviceInfo byName = device(0x1395, 0x0040, 0x0B, "SC660");
    DeviceInfo byVendor = device(0x1395, 0x0040, 0x0B, "", "Sennheiser");
    DeviceInfo nothing = device(0, 0, 0x0B, "SC660", "Sennheiser");
    struct Case {
        const char* what;
        const DeviceInfo& reference;
        int score;
    };
    const Case cases[] = {
        {"a copy of the device", copy, 5},
        {"the device itself", attached, 5},
        {"ids, no serial", byIds, 3},
        {"ids and serial", bySerial, 4},
        {"ids, other serial", otherSerial, 3},
        {"name", byName, 2},
        {"vendor", byVendor, 1},
        {"no ids", nothing, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.reference.score(attached), c.score) << c.what;
    EXPECT_EQ(byIds.score(device(0, 0, 0x0B)), 0);

    EXPECT_EQ(attached.menuLabel(), "SC660");
    EXPECT_EQ(byVendor.menuLabel(), "Sennheiser Headset");
    EXPECT_EQ(byIds.menuLabel(), "Headset");
    EXPECT_EQ(attached.logText(), "SC660 0x1395:0x0039 usagePage: 0x000b SN: A1");

    DeviceInfo cleared = attached;
    cleared.clear();
    EXPECT_EQ(cleared.identity, &cleared);
    EXPECT_TRUE(cleared.name.empty());
    EXPECT_EQ(cleared.vendorId, 0);
}

TEST(DeviceInfo, ChoiceIsStoredAndRead) {
    const kvlt::PlatformDir dir;
    {
        cfg::LiveConfigImpl config(dir / "kvlsettings.json");
        DeviceInfo chosen = device(0x1395, 0x0039, 0x0B, "SC660", "Sennheiser");
        chosen.serial = "A1";
        chosen.saveChoice(config);
        EXPECT_EQ(config.get("headset", nullptr), (cfg::json{{"name", "SC660"},
                                                             {"vendor", "Sennheiser"},
                                                             {"serial", "A1"},
                                                             {"vid", "0x1395"},
                                                             {"pid", "0x0039"}}));
        DeviceInfo loaded;
        EXPECT_TRUE(loaded.loadChoice(config));
        EXPECT_EQ(loaded.identity, nullptr);
        EXPECT_EQ(loaded.vendorId, 0x1395);
        EXPECT_EQ(loaded.productId, 0x0039);
        EXPECT_EQ(loaded.serial, "A1");
        EXPECT_EQ(loaded.score(chosen), 4);  // never 5 for a stored choice

        config.set("headset", cfg::json{{"vid", "0x1395"}, {"pid", "0x0"}});
        DeviceInfo vendorOnly;
        EXPECT_TRUE(vendorOnly.loadChoice(config));
        EXPECT_EQ(vendorOnly.vendorId, 0x1395);
        EXPECT_TRUE(vendorOnly.name.empty());
        config.set("headset", cfg::json{{"name", "x"}, {"vid", "0x0"}});
        EXPECT_FALSE(vendorOnly.loadChoice(config));
    }
    {
        cfg::LiveConfigImpl empty(dir / "other.json");
        DeviceInfo none;
        EXPECT_FALSE(none.loadChoice(empty));
    }
}

}  // namespace
