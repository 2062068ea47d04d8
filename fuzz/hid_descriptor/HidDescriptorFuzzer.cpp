// Feeds arbitrary bytes to the report-descriptor parser as a device's descriptor, then reads and
// builds reports of every type and id of each collection it accepts. The reports are filled from
// the input's own bytes, so that the unpacking sees data that fits the descriptor and data that
// does not. Anything the sanitizers see (a read or write outside a report, overflow, a leak) is a
// finding; a refused descriptor is a normal outcome.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "integrations/headset/HidReportDescriptor.h"

// Keeps the results alive so that no call is optimised away.
volatile std::uint64_t hidFuzzSink = 0;

// The program writes a few usages at a time; a descriptor of a few hundred bytes can declare
// thousands of fields and slots, and writing every read usage back through every field would
// measure only this driver's own loops.
constexpr std::size_t kUsagesWritten = 64;
constexpr std::size_t kCapsDriven = 64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const hi::HidDescriptorResult result = hi::parseReportDescriptor(data, size);
    if (!result.ok)
        return 0;
    std::uint64_t sum = 0;
    for (const hi::HidCollection& collection : result.collections) {
        for (const auto type :
             {hi::HidReportType::Input, hi::HidReportType::Output, hi::HidReportType::Feature}) {
            for (const std::uint8_t id : collection.reportIds(type)) {
                std::vector<std::uint8_t> report(collection.reportLength(type, id), 0);
                for (std::size_t i = 1; i < report.size(); ++i)
                    report[i] = data[i % size];
                report[0] = id;
                std::vector<std::uint16_t> usages;
                const auto buttons = collection.buttonCaps(type);
                for (std::size_t c = 0; c < buttons.size() && c < kCapsDriven; ++c) {
                    const auto& caps = buttons[c];
                    collection.getUsages(type, caps.usagePage, report.data(), report.size(),
                                         usages);
                    sum += usages.size();
                    if (usages.size() > kUsagesWritten)
                        usages.resize(kUsagesWritten);
                    std::vector<std::uint8_t> built(report.size(), 0);
                    collection.setUsages(type, caps.usagePage, usages, built.data(), built.size());
                    collection.unsetUsages(type, caps.usagePage, {caps.usageMin}, built.data(),
                                           built.size());
                    sum += collection.maxUsageListLength(type, caps.usagePage);
                }
                const auto values = collection.valueCaps(type);
                for (std::size_t c = 0; c < values.size() && c < kCapsDriven; ++c) {
                    const auto& caps = values[c];
                    std::uint32_t value = 0;
                    std::int32_t scaled = 0;
                    collection.getUsageValue(type, caps.usagePage, caps.usageMin, report.data(),
                                             report.size(), value);
                    collection.getScaledUsageValue(type, caps.usagePage, caps.usageMax,
                                                   report.data(), report.size(), scaled);
                    std::vector<std::uint8_t> built(report.size(), 0);
                    collection.setUsageValue(type, caps.usagePage, caps.usageMin, value,
                                             built.data(), built.size());
                    sum += value + static_cast<std::uint32_t>(scaled);
                }
            }
        }
    }
    hidFuzzSink = sum;
    return 0;
}
