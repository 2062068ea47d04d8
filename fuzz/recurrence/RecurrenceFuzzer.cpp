// Feeds arbitrary bytes to the appointment recurrence parser as a recurrence blob, over the sync
// program's 14-day window without a zone and over a two-year window with the input's first 48
// bytes as the series' time-zone structure. A blob may be refused only with the parser's documented
// runtime_error texts; any other exception, and anything the sanitizers see, is a finding. The
// seeds in corpus/ were written by RecurrenceBlobWriter (daily, weekly, monthly and yearly series
// with counts, deleted days and modified instances with subjects and locations).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "outlook_sync/recurrence/AppointmentRecurrence.h"

namespace {

constexpr std::uint64_t kDay = 1440 * kvl::kTicksPerMinute;
// 2026-12-15 00:00 as FILETIME.
constexpr std::uint64_t kNow = 13441766400ULL * 10000000ULL;

bool documented(const std::string& text) {
    const bool known = text.rfind("read '", 0) == 0 || text.rfind("read_string '", 0) == 0 ||
                       text.rfind("read_wstring '", 0) == 0 || text.rfind("skip '", 0) == 0;
    const bool ending = text.find(" bytes outside of ") != std::string::npos ||
                        text.find(" bytes above the 65535 bytes limit") != std::string::npos;
    return known && ending;
}

void parse(const std::uint8_t* data, std::size_t size, std::uint64_t from, std::uint64_t to,
           const kvl::TimeZoneStruct* zone) {
    try {
        std::uint64_t sum = 0;
        for (const kvl::Occurrence& o : kvl::parseAppointmentRecurrence(data, size, from, to, zone))
            sum += o.day + *o.start + *o.end + (o.subject ? o.subject->size() : 0);
        if (sum == 1)
            std::fputc(' ', stderr);
    } catch (const std::runtime_error& error) {
        if (!documented(error.what())) {
            std::fprintf(stderr, "undocumented error: %s\n", error.what());
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parse(data, size, kNow, kNow + 14 * kDay, nullptr);
    const auto zone = kvl::TimeZoneStruct::fromBytes(data, size);
    parse(data, size, kNow - 365 * kDay, kNow + 365 * kDay, zone ? &*zone : nullptr);
    return 0;
}
