#include "integrations/headset/HidSupportedDevice.h"

#include <initializer_list>

namespace hi {

namespace {

// Rows that share everything but the product id are written once with their product ids. The
// protocol type is written as its number.
struct RowLine {
    const char* name;
    const char* vendor;
    std::int32_t vendorId;
    std::initializer_list<std::int32_t> productIds;
    std::int32_t hidProtocolType;
    const char* shortName;
    std::uint16_t usagePage;
    bool noRingOnHold;
    std::int32_t state;
    std::int32_t holdOffMs;
    std::int32_t ringSkipCount;
    bool eposSdkDefault;
    bool hidOnly;
};

// clang-format off
const RowLine kRowLines[] = {
    {"Tavrin Trosk-Vemtar", "Tavrin", 0x0D8C, {0x0170}, 17, "Trosk-Vemtar", 0x0B, 0, 0, 0, 0, 1, 0},  // row 1
    {"Tavrin Trosk", "Tavrin", 0x0572, {0x1434}, 11, "Tavrin Trosk", 0x0B, 0, 0, 0, 0, 1, 0},  // row 2
    {"Tavrin Trosk", "Tavrin", 0x0572, {0x9434}, 0, "Tavrin Trosk", 0x0B, 0, 1, 1000, 0, 1, 0},  // row 3
    {"Tavrin Trosk", "Tavrin", 0x0572, {0x9434}, 0, "Tavrin Trosk", 0x0B, 0, 2, 1250, 0, 1, 0},  // row 4
    {"Tavrin Pelkin", "Tavrin", 0x0D8C, {0x0031}, 15, "Tavrin Pelkin", 0x0B, 0, 1, 0, 0, 1, 0},  // row 5
    {"Tavrin Pelkin", "Tavrin", 0x3015, {0x0003, 0x0013}, 16, "Tavrin Pelkin", 0x0B, 1, 0, 0, 0, 1, 0},  // row 6-7
    {"Tavrin Sarvel", "Tavrin", 0x3015, {0x0035}, 16, "Tavrin Sarvel", 0x0B, 1, 0, 0, 0, 1, 0},  // row 8
    {"Tavrin Pelkin-BT", "Tavrin", 0x3015, {0x0012}, 18, "Pelkin-BT", 0x0B, 1, 0, 1250, 0, 1, 0},  // row 9
    {"Tavrin Sarvel-BT", "Tavrin", 0x3015, {0x0014}, 18, "Sarvel-BT", 0x0B, 1, 0, 1250, 0, 1, 0},  // row 10
    {"Melvaro Doraze RU Rezed", "Tavrin", 0x088C, {0x0139}, 12, "Tessant I-65", 0x0C, 0, 1, 1000, 0, 1, 0},  // row 11
    {"Melvaro Doraze RU Rezed", "Tavrin", 0x088C, {0x0139}, 12, "Melvaro Doraze RU Rezed", 0x0C, 0, 2, 1250, 0, 1, 0},  // row 12
    {"Jabra LINK 360", "Jabra", 0x0B0E, {0xA345, 0xA346}, 0, "Jabra LINK 360", 0x0B, 0, 1, 1000, 0, 1, 0},  // row 13-14
    {"Jabra LINK 370", "Jabra", 0x0B0E, {0x245D, 0x245E}, 19, "Jabra LINK 370", 0x0B, 0, 1, 0, 0, 1, 0},  // row 15-16
    {"Jabra LINK 380", "Jabra", 0x0B0E, {0x24C7}, 19, "Jabra LINK 380", 0x0B, 0, 1, 0, 0, 1, 0},  // row 17
    {"Jabra Engage 65", "Jabra", 0x0B0E, {0x1121, 0x1122, 0x1123, 0x1124, 0x111A, 0x111B}, 19, "Jabra Engage 65", 0x0B, 0, 0, 0, 0, 1, 0},  // row 18-23
    {"Jabra Engage 75", "Jabra", 0x0B0E, {0x1112, 0x1113, 0x111E, 0x111D, 0x111F, 0x1120}, 19, "Jabra Engage 75", 0x0B, 0, 0, 0, 0, 1, 0},  // row 24-29
    {"Jabra Engage 50", "Jabra", 0x0B0E, {0x4001, 0x4002, 0x4006}, 19, "Jabra Engage 50", 0x0B, 0, 1, 0, 0, 1, 0},  // row 30-32
    {"Jabra PRO 930", "Jabra", 0x0B0E, {0x1016, 0x1017}, 19, "Jabra PRO 930", 0x0B, 0, 1, 0, 0, 1, 0},  // row 33-34
    {"Jabra PRO 935", "Jabra", 0x0B0E, {0x1037, 0x1038}, 19, "Jabra PRO 935", 0x0B, 0, 1, 0, 0, 1, 0},  // row 35-36
    {"Jabra PRO 9470", "Jabra", 0x0B0E, {0x1041, 0x1042}, 8, "Jabra PRO 9470", 0x0B, 0, 1, 1500, 3, 1, 0},  // row 37-38
    {"Jabra PRO 9460", "Jabra", 0x0B0E, {0x1043}, 8, "Jabra PRO 9460", 0x0B, 0, 1, 1500, 3, 1, 0},  // row 39
    {"Jabra PRO 9450", "Jabra", 0x0B0E, {0x1021, 0x1022}, 8, "Jabra PRO 9450", 0x0B, 0, 1, 1500, 3, 1, 0},  // row 40-41
    {"Jabra Evolve2 30", "Jabra", 0x0B0E, {0x0E30, 0x0E31, 0x0E32, 0x0E33}, 19, "Jabra Evolve2 30", 0x0B, 1, 1, 0, 0, 1, 0},  // row 42-45
    {"Jabra Evolve2 40", "Jabra", 0x0B0E, {0x0E40, 0x0E41, 0x0E42, 0x0E43}, 19, "Jabra Evolve2 40", 0x0B, 1, 1, 0, 0, 1, 0},  // row 46-49
    {"Jabra Evolve2 65", "Jabra", 0x0B0E, {0x24A3, 0x24B3, 0x24B5, 0x24B7}, 19, "Jabra Evolve2 65", 0x0B, 1, 1, 0, 0, 1, 0},  // row 50-53
    {"Jabra Evolve2 75", "Jabra", 0x0B0E, {0x24D9, 0x24DB}, 19, "Jabra Evolve2 75", 0x0B, 0, 0, 0, 0, 1, 0},  // row 54-55
    {"Jabra Evolve2 85", "Jabra", 0x0B0E, {0x24B9, 0x24BB}, 19, "Jabra Evolve2 85", 0x0B, 0, 1, 0, 0, 1, 0},  // row 56-57
    {"Jabra EVOLVE 30", "Jabra", 0x0B0E, {0x0303}, 0, "", 0x0B, 0, 2, 0, 0, 1, 0},  // row 58
    {"Jabra SPEAK 510 USB", "Jabra", 0x0B0E, {0x0420, 0x0422}, 0, "Jabra SPEAK 510 USB", 0x0B, 0, 2, 0, 0, 1, 0},  // row 59-60
    {"Jabra BIZ 1500", "Jabra", 0x0B0E, {0x2326, 0x2327}, 19, "Jabra BIZ 1500", 0x0B, 1, 0, 0, 0, 1, 0},  // row 61-62
    {"Jabra BIZ 2300", "Jabra", 0x0B0E, {0x2301, 0x2302, 0x2303, 0x2304}, 19, "Jabra BIZ 2300", 0x0B, 1, 0, 0, 0, 1, 0},  // row 63-66
    {"Jabra BIZ 2400 II CC", "Jabra", 0x0B0E, {0x2321, 0x2322, 0x2324}, 19, "Jabra BIZ 2400 II CC", 0x0B, 1, 0, 0, 0, 1, 0},  // row 67-69
    {"Sennheiser SC660", "Sennheiser", 0x1395, {0x0039}, 0, "Sennheiser SC660 Control", 0x0B, 1, 1, 250, 0, 1, 0},  // row 70
    {"Sennheiser SC660", "Sennheiser", 0x1395, {0x0039}, 0, "Sennheiser SC660 Control", 0x0B, 1, 2, 0, 0, 1, 0},  // row 71
    {"Sennheiser SC660", "Sennheiser", 0x1395, {0x0091}, 0, "Sennheiser SC660 Control", 0x0B, 1, 1, 250, 0, 1, 0},  // row 72
    {"Sennheiser SC660", "Sennheiser", 0x1395, {0x0091}, 0, "Sennheiser SC660 Control", 0x0B, 1, 2, 0, 0, 1, 0},  // row 73
    {"Sennheiser SDW 5 BS", "Sennheiser", 0x1395, {0x0052}, 13, "Sennheiser SDW 5 BS", 0x0B, 1, 1, 0, 0, 1, 0},  // row 74
    {"Sennheiser BTD 800", "Sennheiser", 0x1395, {0x002D}, 20, "Sennheiser BTD 800 USB", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 75
    {"Sennheiser BTD 800", "Sennheiser", 0x1395, {0x002D}, 0, "Sennheiser BTD 800 USB", 0x0B, 1, 2, 1250, 0, 1, 0},  // row 76
    {"Sennheiser BTD 800", "Sennheiser", 0x1395, {0x008E}, 20, "Sennheiser BTD 800 USB", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 77
    {"EPOS BTD 800", "EPOS", 0x1395, {0x0382}, 20, "EPOS BTD 800 USB", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 78
    {"Sennheiser SP 20", "Sennheiser", 0x1395, {0x003F}, 0, "Sennheiser SP 20", 0x0B, 1, 1, 1000, 0, 1, 1},  // row 79
    {"Sennheiser SP 20", "Sennheiser", 0x1395, {0x003F}, 0, "Sennheiser SP 20", 0x0B, 1, 2, 0, 0, 1, 0},  // row 80
    {"Sennheiser SP 30", "Sennheiser", 0x1395, {0x006D}, 20, "Sennheiser SP 30", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 81
    {"Sennheiser DW 30", "Sennheiser", 0x1395, {0x740A}, 13, "Sennheiser DW 30", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 82
    {"Sennheiser DECT USB for Lync", "Sennheiser", 0x1395, {0x0079}, 20, "Sennheiser DECT USB for Lync", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 83
    {"Sennheiser DECT for Lync", "Sennheiser", 0x1395, {0x0076}, 20, "Sennheiser DECT for Lync", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 84
    {"Sennheiser D 10 for Lync", "Sennheiser", 0x1395, {0x007F}, 20, "Sennheiser D 10 for Lync", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 85
    {"EPOS IMPACT D", "Sennheiser", 0x1395, {0x00A9}, 20, "EPOS IMPACT D", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 86
    {"EPOS IMPACT DW", "Sennheiser", 0x1395, {0x00A3}, 20, "EPOS IMPACT DW", 0x0B, 1, 1, 1000, 0, 0, 0},  // row 87
    {"Sennheiser DECT", "Sennheiser", 0x0000, {0x0000}, 10, "Sennheiser DECT", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 88
    {"Plantronics D100", "Plantronics", 0x047F, {0xAB01, 0xAB02}, 4, "Plantronics D100", 0x0B, 1, 1, 1000, 0, 1, 0},  // row 89-90
    {"Plantronics D100", "Plantronics", 0x047F, {0xAB01, 0xAB02}, 4, "Plantronics D100", 0xFFA0, 0, 2, 1250, 0, 1, 0},  // row 91-92
    {"Plantronics APU75", "Plantronics", 0x047F, {0xAF08}, 14, "Plantronics APU75", 0x0B, 0, 1, 1000, 0, 1, 0},  // row 93
    {"Plantronics Savi 8200", "Plantronics", 0x047F, {0xAB03}, 14, "Plantronics Savi 8200", 0x0B, 0, 1, 1250, 0, 1, 0},  // row 94
    {"Plantronics Savi 8220", "Plantronics", 0x047F, {0xAC29}, 14, "Plantronics Savi 8220", 0x0B, 0, 1, 1250, 0, 1, 0},  // row 95
    {"Plantronics Savi 8210", "Plantronics", 0x047F, {0xAC2B}, 14, "Plantronics Savi 8210", 0x0B, 0, 1, 1250, 0, 1, 0},  // row 96
    {"Plantronics BT600", "Plantronics", 0x047F, {0x02EE, 0x02F7, 0x02FB}, 14, "Plantronics BT600", 0x0B, 0, 1, 1000, 0, 1, 0},  // row 97-99
    {"Plathosys CT-220 PRO", "Plathosys", 0x299D, {0x0005}, 13, "", 0x0B, 0, 1, 1000, 0, 1, 0},  // row 100
    {"Plathosys CT-400 PRO", "Plathosys", 0x299D, {0x0006}, 13, "", 0x0B, 0, 1, 1000, 0, 1, 0},  // row 101
    {"RTX7451", "RTX A/S", 0x0D9A, {0x00FD}, 21, "RTX7451", 0x0B, 0, 0, 1000, 0, 1, 0},  // row 102
    {"RTX3741 Base", "RTX A/S", 0x0D9A, {0x015B}, 21, "RTX3741 Base", 0x0B, 0, 0, 1000, 0, 1, 0},  // row 103
    {"RTX7254", "RTX A/S", 0x0D9A, {0x017A}, 21, "RTX7254", 0x0B, 0, 0, 1000, 0, 1, 0},  // row 104
    {"Sennheiser Headset", "Sennheiser", 0x1395, {0xFFFF}, 0, "", 0x0B, 1, 1, 250, 0, 1, 0},  // row 105
    {"Sennheiser Headset", "Sennheiser", 0x1395, {0xFFFF}, 0, "", 0x0B, 1, 2, 1250, 0, 1, 0},  // row 106
    {"Jabra Headset", "Jabra", 0x0B0E, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 107
    {"Plantronics Headset", "Plantronics", 0x047F, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 108
    {"Logitech Headset", "Logitech", 0x046D, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 109
    {"Yealink Headset", "Yealink", 0x6993, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 110
    {"Lenovo Headset", "Lenovo", 0x17EF, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 111
    {"Microsoft Headset", "Microsoft", 0x045E, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 112
    {"Dell Headset", "Dell", 0x413C, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 113
    {"Razer Headset", "Razer", 0x1532, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 114
    {"HyperX Headset", "HyperX", 0x0951, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 115
    {"JMTek Headset", "JMTek", 0x0C76, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 116
    {"HP Headset", "HP", 0x03F0, {0xFFFF}, 0, "", 0x0B, 0, 0, 1250, 0, 1, 0},  // row 117
    {"RTX Headset", "RTX A/S", 0x0D9A, {0xFFFF}, 0, "", 0x0B, 0, 0, 1000, 0, 1, 0},  // row 118
};
// clang-format on

std::vector<HidSupportedDevice> buildTable() {
    std::vector<HidSupportedDevice> rows;
    for (const RowLine& line : kRowLines)
        for (const std::int32_t productId : line.productIds)
            rows.push_back({line.name, line.vendor, line.vendorId, productId,
                            hidProtocolOf(line.hidProtocolType), line.shortName, line.usagePage,
                            line.noRingOnHold, line.state, line.holdOffMs, line.ringSkipCount,
                            line.eposSdkDefault, line.hidOnly});
    return rows;
}

}  // namespace

const std::vector<HidSupportedDevice>& supportedDevices() {
    static const std::vector<HidSupportedDevice> table = buildTable();
    return table;
}

const HidSupportedDevice& defaultTelephonyRow() {
    static const HidSupportedDevice row{
        "USB Headset", "", 0xFFFF, 0xFFFF, HidProtocol::Generic, "", 0x0B, false, 2,
        1250,          0,  true,   false};
    return row;
}

const std::map<std::int32_t, std::string>& busylightModels() {
    static const std::map<std::int32_t, std::string> models = {
        {0x3BC0, "Busylight"},       {0x3BCA, "Busylight Alpha"}, {0x3BCB, "Busylight UC"},
        {0x3BCC, "Kuando Box"},      {0x3BCD, "Busylight Omega"}, {0x3BCE, "Busylight Alpha"},
        {0x3BCF, "Busylight Omega"},
    };
    return models;
}

bool HidSupportedDevice::isSupported(DeviceInfo& device) {
    const std::string name = device.name;
    const bool exact = device.matchRow(
        3, [&](const HidSupportedDevice& row, bool sameVendor, bool sameProduct, bool samePage) {
            if (!samePage)
                return false;
            return (sameVendor && sameProduct) ||
                   (row.vendorId == 0 && row.productId == 0 && row.name == name);
        });
    const bool shortName = device.matchRow(
        3, [&](const HidSupportedDevice& row, bool sameVendor, bool, bool samePage) {
            return samePage && sameVendor && !row.shortName.empty() && row.shortName == name;
        });
    const bool vendorWide =
        device.matchRow(2, [](const HidSupportedDevice& row, bool sameVendor, bool, bool samePage) {
            return samePage && sameVendor && row.productId == kAnyProduct;
        });
    return exact || shortName || vendorWide;
}

bool classifyDevice(DeviceInfo& device) {
    // Classified once; sub-devices are never classified themselves.
    if (device.matchLevel != 0 || device.isSubDevice)
        return false;
    if (HidSupportedDevice::isSupported(device)) {
        if (device.vendor == "Tavrin")
            device.matchLevel = 5;
        else if (device.vendor == "Jabra")
            device.matchLevel = 4;
        return true;
    }
    if (device.usagePage == kTelephonyPage) {
        device.completeFrom(defaultTelephonyRow(), 1);
        return true;
    }
    return false;
}

}  // namespace hi
