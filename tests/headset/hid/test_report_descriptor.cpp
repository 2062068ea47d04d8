#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "headset/hid/Descriptors.h"
#include "integrations/headset/HidReportDescriptor.h"

namespace {

using hi::HidCollection;
using hi::HidReportType;
using hi::HidStatus;
using kvlt::hid::Bytes;

constexpr std::uint16_t kTelephony = 0x0B;
constexpr std::uint16_t kLed = 0x08;
constexpr std::uint16_t kConsumer = 0x0C;

hi::HidDescriptorResult parse(const Bytes& bytes) {
    return hi::parseReportDescriptor(bytes.data(), bytes.size());
}

HidCollection only(const Bytes& bytes) {
    auto result = parse(bytes);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.collections.size(), 1u);
    return result.collections.empty() ? HidCollection{} : result.collections.front();
}

std::vector<std::uint16_t> usagesOf(const std::vector<hi::HidButtonCaps>& caps) {
    std::vector<std::uint16_t> usages;
    for (const auto& c : caps)
        usages.push_back(c.usageMin);
    return usages;
}

TEST(ReportDescriptor, TelephonyHeadsetCapsFlagsAndLengths) {
    const HidCollection headset = only(kvlt::hid::kTelephonyHeadset);
    const hi::HidCaps& caps = headset.caps();
    EXPECT_EQ(caps.usagePage, kTelephony);
    EXPECT_EQ(caps.usage, 0x05);
    EXPECT_EQ(caps.inputReportByteLength, 2);
    EXPECT_EQ(caps.outputReportByteLength, 2);
    EXPECT_EQ(caps.featureReportByteLength, 0);
    EXPECT_FALSE(headset.numberedReports());

    const auto& input = headset.buttonCaps(HidReportType::Input);
    ASSERT_EQ(input.size(), 5u);
    EXPECT_EQ(usagesOf(input), (std::vector<std::uint16_t>{0x20, 0x2F, 0x21, 0x24, 0x26}));
    EXPECT_TRUE(input[0].isAbsolute);  // Hook Switch
    for (std::size_t i = 1; i < input.size(); ++i)
        EXPECT_FALSE(input[i].isAbsolute) << i;
    for (const auto& c : input) {
        EXPECT_EQ(c.usagePage, kTelephony);
        EXPECT_FALSE(c.isRange);
        EXPECT_FALSE(c.isArray);
        EXPECT_EQ(c.reportId, 0);
    }
    EXPECT_TRUE(headset.valueCaps(HidReportType::Input).empty());

    const auto& output = headset.buttonCaps(HidReportType::Output);
    EXPECT_EQ(usagesOf(output), (std::vector<std::uint16_t>{0x17, 0x18, 0x09}));
    for (const auto& c : output)
        EXPECT_EQ(c.usagePage, kLed);

    EXPECT_EQ(headset.maxUsageListLength(HidReportType::Input, kTelephony), 5u);
    EXPECT_EQ(headset.maxUsageListLength(HidReportType::Input, kConsumer), 0u);
    EXPECT_EQ(headset.maxUsageListLength(HidReportType::Output, kLed), 3u);
    EXPECT_EQ(headset.maxUsageListLength(HidReportType::Output, 0), 3u);
    EXPECT_EQ(headset.reportIds(HidReportType::Input), (std::vector<std::uint8_t>{0}));
}

TEST(ReportDescriptor, SingleCollectionDevices) {
    struct Case {
        const char* name;
        const Bytes& descriptor;
        std::uint16_t page;
        std::uint16_t inputLength;
        std::uint16_t outputLength;
        std::size_t inputButtons;
        std::size_t inputValues;
        std::size_t outputValues;
        std::uint32_t inputUsageList;  // on the collection's page
    };
    const Case cases[] = {
        {"consumer mute", kvlt::hid::kConsumerMute, kConsumer, 2, 0, 3, 0, 0, 3},
        {"vendor 0xFFA0", kvlt::hid::kVendorFfa0, 0xFFA0, 33, 33, 0, 1, 1, 0},
        {"busy light", kvlt::hid::kBusyLight, 0xFF00, 65, 65, 0, 1, 1, 0},
        {"array buttons", kvlt::hid::kArrayButtons, kTelephony, 3, 0, 4, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HidCollection collection = only(c.descriptor);
        EXPECT_EQ(collection.caps().usagePage, c.page);
        EXPECT_EQ(collection.caps().inputReportByteLength, c.inputLength);
        EXPECT_EQ(collection.caps().outputReportByteLength, c.outputLength);
        EXPECT_EQ(collection.buttonCaps(HidReportType::Input).size(), c.inputButtons);
        EXPECT_EQ(collection.valueCaps(HidReportType::Input).size(), c.inputValues);
        EXPECT_EQ(collection.valueCaps(HidReportType::Output).size(), c.outputValues);
        EXPECT_EQ(collection.maxUsageListLength(HidReportType::Input, c.page), c.inputUsageList);
    }
    const hi::HidValueCaps vendorValue =
        only(kvlt::hid::kVendorFfa0).valueCaps(HidReportType::Input)[0];
    EXPECT_EQ(vendorValue.bitSize, 8);
    EXPECT_EQ(vendorValue.reportCount, 32);
    EXPECT_EQ(vendorValue.logicalMax, 255);
}

TEST(ReportDescriptor, ArrayButtonsRangesAndLists) {
    const HidCollection keys = only(kvlt::hid::kArrayButtons);
    const auto& caps = keys.buttonCaps(HidReportType::Input);
    ASSERT_EQ(caps.size(), 4u);
    EXPECT_TRUE(caps[0].isArray);
    EXPECT_TRUE(caps[0].isRange);
    EXPECT_EQ(caps[0].usageMin, 0xB0);
    EXPECT_EQ(caps[0].usageMax, 0xBB);
    EXPECT_EQ(caps[0].reportCount, 2);
    EXPECT_EQ(usagesOf({caps.begin() + 1, caps.end()}),
              (std::vector<std::uint16_t>{0x20, 0x21, 0x24}));
    for (std::size_t i = 1; i < caps.size(); ++i) {
        EXPECT_TRUE(caps[i].isArray);
        EXPECT_FALSE(caps[i].isRange);
        EXPECT_EQ(caps[i].reportCount, 1);
    }

    // Key 0 (value 1) and # (value 12) in the two slots, Redial (value 3) in the list.
    const Bytes report = {0x00, 0xC1, 0x03};
    std::vector<std::uint16_t> usages;
    ASSERT_EQ(
        keys.getUsages(HidReportType::Input, kTelephony, report.data(), report.size(), usages),
        HidStatus::Success);
    EXPECT_EQ(usages, (std::vector<std::uint16_t>{0xB0, 0xBB, 0x24}));
    // Value 0 lies outside the logical range: nothing pressed.
    const Bytes idle = {0x00, 0x00, 0x00};
    ASSERT_EQ(keys.getUsages(HidReportType::Input, kTelephony, idle.data(), idle.size(), usages),
              HidStatus::Success);
    EXPECT_TRUE(usages.empty());
}

TEST(ReportDescriptor, TwoCollectionsOnOneInterfaceKeepTheirReportIds) {
    const auto result = parse(kvlt::hid::kTelephonyAndConsumer);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_EQ(result.collections.size(), 2u);
    const HidCollection& telephony = result.collections[0];
    const HidCollection& consumer = result.collections[1];
    EXPECT_TRUE(telephony.numberedReports());
    EXPECT_EQ(telephony.caps().usagePage, kTelephony);
    EXPECT_EQ(telephony.reportIds(HidReportType::Input), (std::vector<std::uint8_t>{1}));
    EXPECT_EQ(telephony.reportIds(HidReportType::Output), (std::vector<std::uint8_t>{2}));
    EXPECT_EQ(telephony.caps().inputReportByteLength, 2);
    EXPECT_EQ(telephony.caps().outputReportByteLength, 2);
    EXPECT_EQ(telephony.buttonCaps(HidReportType::Input).size(), 2u);
    EXPECT_EQ(telephony.buttonCaps(HidReportType::Input)[0].reportId, 1);
    EXPECT_EQ(telephony.buttonCaps(HidReportType::Output)[0].reportId, 2);
    EXPECT_EQ(consumer.caps().usagePage, kConsumer);
    EXPECT_EQ(consumer.reportIds(HidReportType::Input), (std::vector<std::uint8_t>{3}));
    EXPECT_EQ(consumer.caps().outputReportByteLength, 0);
    EXPECT_EQ(consumer.buttonCaps(HidReportType::Input)[0].reportId, 3);

    // Each collection reads its own reports only.
    const Bytes mute = {0x03, 0x01};
    std::vector<std::uint16_t> usages;
    EXPECT_EQ(consumer.getUsages(HidReportType::Input, kConsumer, mute.data(), mute.size(), usages),
              HidStatus::Success);
    EXPECT_EQ(usages, (std::vector<std::uint16_t>{0xE2}));
    EXPECT_EQ(
        telephony.getUsages(HidReportType::Input, kTelephony, mute.data(), mute.size(), usages),
        HidStatus::IncompatibleReportId);
}

TEST(ReportDescriptor, UnpackAndPackRoundTrip) {
    const HidCollection headset = only(kvlt::hid::kTelephonyHeadset);
    // Input: Hook Switch and Redial.
    const Bytes input = {0x00, 0x01 | 0x08};
    std::vector<std::uint16_t> usages;
    ASSERT_EQ(
        headset.getUsages(HidReportType::Input, kTelephony, input.data(), input.size(), usages),
        HidStatus::Success);
    EXPECT_EQ(usages, (std::vector<std::uint16_t>{0x20, 0x24}));

    // Output: Ring and Mute set, then Ring unset again.
    Bytes output(headset.caps().outputReportByteLength, 0);
    ASSERT_EQ(
        headset.setUsages(HidReportType::Output, kLed, {0x18, 0x09}, output.data(), output.size()),
        HidStatus::Success);
    EXPECT_EQ(output, (Bytes{0x00, 0x06}));
    ASSERT_EQ(headset.getUsages(HidReportType::Output, kLed, output.data(), output.size(), usages),
              HidStatus::Success);
    EXPECT_EQ(usages, (std::vector<std::uint16_t>{0x18, 0x09}));
    ASSERT_EQ(
        headset.unsetUsages(HidReportType::Output, kLed, {0x18}, output.data(), output.size()),
        HidStatus::Success);
    EXPECT_EQ(output, (Bytes{0x00, 0x04}));

    // Arrays: set fills the free slots, unset empties the slot that holds the usage.
    const HidCollection keys = only(kvlt::hid::kArrayButtons);
    Bytes keyReport(keys.caps().inputReportByteLength, 0);
    ASSERT_EQ(keys.setUsages(HidReportType::Input, kTelephony, {0xB5, 0xBA, 0x21}, keyReport.data(),
                             keyReport.size()),
              HidStatus::Success);
    EXPECT_EQ(keyReport, (Bytes{0x00, 0xB6, 0x02}));
    EXPECT_EQ(keys.setUsages(HidReportType::Input, kTelephony, {0xB0}, keyReport.data(),
                             keyReport.size()),
              HidStatus::BufferTooSmall);
    ASSERT_EQ(keys.unsetUsages(HidReportType::Input, kTelephony, {0xB5}, keyReport.data(),
                               keyReport.size()),
              HidStatus::Success);
    ASSERT_EQ(keys.getUsages(HidReportType::Input, kTelephony, keyReport.data(), keyReport.size(),
                             usages),
              HidStatus::Success);
    EXPECT_EQ(usages, (std::vector<std::uint16_t>{0xBA, 0x21}));

    // Values: the raw bits back, and the physical value of signed logical ones.
    const HidCollection vendor = only(kvlt::hid::kVendorFfa0);
    Bytes vendorOut(vendor.caps().outputReportByteLength, 0);
    ASSERT_EQ(vendor.setUsageValue(HidReportType::Output, 0xFFA0, 0x02, 0xAB, vendorOut.data(),
                                   vendorOut.size()),
              HidStatus::Success);
    EXPECT_EQ(vendorOut[1], 0xAB);
    std::uint32_t raw = 0;
    const HidCollection volume = only(kvlt::hid::kScaledVolume);
    Bytes volumeOut(volume.caps().outputReportByteLength, 0);
    ASSERT_EQ(volume.setUsageValue(HidReportType::Output, kConsumer, 0xE0, 0xF6, volumeOut.data(),
                                   volumeOut.size()),
              HidStatus::Success);
    ASSERT_EQ(volume.getUsageValue(HidReportType::Output, kConsumer, 0xE0, volumeOut.data(),
                                   volumeOut.size(), raw),
              HidStatus::Success);
    EXPECT_EQ(raw, 0xF6u);
    struct Scaled {
        std::uint8_t raw;
        HidStatus status;
        std::int32_t physical;
    };
    for (const Scaled& s :
         {Scaled{0xF6, HidStatus::Success, 0}, Scaled{0x00, HidStatus::Success, 50},
          Scaled{0x0A, HidStatus::Success, 100}, Scaled{0x7F, HidStatus::ValueOutOfRange, 0}}) {
        const Bytes report = {0x00, s.raw};
        std::int32_t physical = -1;
        EXPECT_EQ(volume.getScaledUsageValue(HidReportType::Input, kConsumer, 0xE0, report.data(),
                                             report.size(), physical),
                  s.status)
            << int(s.raw);
        if (s.status == HidStatus::Success) {
            EXPECT_EQ(physical, s.physical) << int(s.raw);
        }
    }
}

TEST(ReportDescriptor, UnknownReportIdAndUndeclaredUsagesChangeNothing) {
    const auto result = parse(kvlt::hid::kTelephonyAndConsumer);
    ASSERT_TRUE(result.ok);
    const HidCollection& telephony = result.collections[0];

    std::vector<std::uint16_t> usages = {0x99};
    const Bytes unknown = {0x09, 0xFF};
    EXPECT_EQ(telephony.getUsages(HidReportType::Input, kTelephony, unknown.data(), unknown.size(),
                                  usages),
              HidStatus::IncompatibleReportId);
    EXPECT_TRUE(usages.empty());

    Bytes output = {0x00, 0x00};
    EXPECT_EQ(
        telephony.setUsages(HidReportType::Output, kLed, {0x4B}, output.data(), output.size()),
        HidStatus::UsageNotFound);
    EXPECT_EQ(
        telephony.setUsageValue(HidReportType::Output, kLed, 0x17, 1, output.data(), output.size()),
        HidStatus::UsageNotFound);  // a button, not a value
    EXPECT_EQ(output, (Bytes{0x00, 0x00}));
    // A usage of another report than the one the buffer is being built for.
    Bytes input = {0x02, 0x00};
    EXPECT_EQ(
        telephony.setUsages(HidReportType::Input, kTelephony, {0x20}, input.data(), input.size()),
        HidStatus::IncompatibleReportId);
    EXPECT_EQ(input, (Bytes{0x02, 0x00}));
    // A report shorter than its id's length.
    const Bytes shortReport = {0x01};
    EXPECT_EQ(telephony.getUsages(HidReportType::Input, kTelephony, shortReport.data(),
                                  shortReport.size(), usages),
              HidStatus::InvalidReportLength);
    // With the id byte 0 the usage's own report is chosen.
    ASSERT_EQ(
        telephony.setUsages(HidReportType::Output, kLed, {0x17}, output.data(), output.size()),
        HidStatus::Success);
    EXPECT_EQ(output, (Bytes{0x02, 0x01}));
}

Bytes nested(int depth) {
    Bytes bytes = {0x05, 0x0B, 0x09, 0x05};
    for (int i = 0; i < depth; ++i) {
        bytes.push_back(0xA1);
        bytes.push_back(0x00);
    }
    for (const std::uint8_t b : {0x75, 0x01, 0x95, 0x01, 0x09, 0x20, 0x81, 0x02})
        bytes.push_back(b);
    for (int i = 0; i < depth; ++i)
        bytes.push_back(0xC0);
    return bytes;
}

TEST(ReportDescriptor, MalformedDescriptorsAreRefused) {
    struct Case {
        const char* name;
        Bytes descriptor;
        const char* reason;  // a part of the error text
    };
    const Bytes head = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01};
    auto with = [&](std::initializer_list<std::uint8_t> body, bool close = true) {
        Bytes bytes = head;
        bytes.insert(bytes.end(), body);
        if (close)
            bytes.push_back(0xC0);
        return bytes;
    };
    const Case cases[] = {
        {"empty", {}, "empty"},
        {"field of 33 bits", with({0x75, 0x21, 0x95, 0x01, 0x81, 0x02}), "report size 33"},
        {"report of 4097 bytes", with({0x75, 0x08, 0x96, 0x01, 0x10, 0x81, 0x02}), "longer than"},
        {"report split past the limit",
         with({0x75, 0x08, 0x96, 0x00, 0x10, 0x81, 0x02, 0x95, 0x01, 0x81, 0x02}), "longer than"},
        {"17 nested collections", nested(17), "nested deeper"},
        {"collection left open", with({0x75, 0x01, 0x95, 0x01, 0x81, 0x02}, false), "left open"},
        {"end without collection", {0xC0}, "end collection without"},
        {"truncated item", {0x05, 0x0B, 0x09}, "truncated"},
        {"truncated long item", {0xFE, 0x05, 0x00, 0x01}, "truncated long"},
        {"report id 0", with({0x85, 0x00}), "report id 0"},
        {"numbered after unnumbered",
         with({0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x85, 0x01, 0x81, 0x02}), "after unnumbered"},
        {"data outside a collection", {0x75, 0x01, 0x95, 0x01, 0x81, 0x02}, "outside"},
        {"usage minimum alone", with({0x19, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02}),
         "without maximum"},
        {"usage range upside down", with({0x19, 0x05, 0x29, 0x01}), "above"},
        {"pop without push", with({0xB4}), "pop without push"},
        {"reserved item type", {0x0C}, "reserved"},
        {"no collection", {0x05, 0x0B}, "no collection"},
        {"two collections sharing unnumbered reports",
         {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81,
          0x02, 0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x81, 0x02, 0xC0},
         "two collections"},
        {"oversized descriptor", Bytes(hi::kMaxDescriptorBytes + 1, 0x00), "exceeds"},
    };
    for (const Case& c : cases) {
        const auto result = parse(c.descriptor);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_TRUE(result.collections.empty()) << c.name;
        EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.name << ": " << result.error;
    }
}

TEST(ReportDescriptor, LimitsThemselvesAreAccepted) {
    // 16 nested collections, a 32-bit field, a report of exactly 4096 bytes.
    EXPECT_TRUE(parse(nested(16)).ok);
    const Bytes wide = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0x75, 0x20, 0x95, 0x01, 0x09,
                        0x20, 0x81, 0x02, 0x75, 0x08, 0x96, 0xFC, 0x0F, 0x81, 0x01, 0xC0};
    const auto result = parse(wide);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.collections[0].caps().inputReportByteLength, 4097);
    EXPECT_EQ(result.collections[0].valueCaps(HidReportType::Input)[0].bitSize, 32);
    // A 32-bit value round-trips whole.
    Bytes report(4097, 0);
    ASSERT_EQ(result.collections[0].setUsageValue(HidReportType::Input, kTelephony, 0x20,
                                                  0xDEADBEEF, report.data(), report.size()),
              HidStatus::Success);
    std::uint32_t value = 0;
    ASSERT_EQ(result.collections[0].getUsageValue(HidReportType::Input, kTelephony, 0x20,
                                                  report.data(), report.size(), value),
              HidStatus::Success);
    EXPECT_EQ(value, 0xDEADBEEFu);
    // Push and pop keep the globals; the long item is skipped.
    const Bytes pushed = {0x05, 0x0B, 0xA4, 0x05, 0x08, 0xB4, 0xFE, 0x01,
                          0x10, 0xAA, 0x09, 0x05, 0xA1, 0x01, 0xC0};
    const auto popped = parse(pushed);
    ASSERT_TRUE(popped.ok) << popped.error;
    EXPECT_EQ(popped.collections[0].caps().usagePage, kTelephony);
    // A delimiter set of alternative usages stands for its first one.
    const Bytes delimited = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0xA9, 0x01, 0x09,
                             0x20, 0x09, 0x21, 0xA9, 0x00, 0x75, 0x01, 0x95, 0x01,
                             0x81, 0x02, 0x95, 0x07, 0x81, 0x01, 0xC0};
    const auto alternatives = parse(delimited);
    ASSERT_TRUE(alternatives.ok) << alternatives.error;
    ASSERT_EQ(alternatives.collections[0].buttonCaps(HidReportType::Input).size(), 1u);
    EXPECT_EQ(alternatives.collections[0].buttonCaps(HidReportType::Input)[0].usageMin, 0x20);
    const Bytes nestedDelimiter = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01, 0xA9,
                                   0x01, 0xA9, 0x01, 0xA9, 0x00, 0xC0};
    EXPECT_FALSE(parse(nestedDelimiter).ok);
}

}  // namespace
