// One pass of the appointment recurrence parser over 10,000 synthetic series (daily, weekly,
// monthly and yearly; starts 1 to 30 years back and a few from 1601; 0 to 499 modified instances;
// half of them with a time-zone structure) over the sync program's 14-day window: total time, the
// 99th percentile per blob and the allocations, beside dateutil's rrule.between (Debian's python3)
// on the same series in the same run. The ratios printed last are dateutil's figures over ours.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "outlook_sync/recurrence/AppointmentRecurrence.h"
#include "outlook_sync/recurrence/RecurrenceBlobWriter.h"
#include "support/Command.h"
#include "support/TestPaths.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kSeries = 10000;
constexpr std::uint64_t kMinute = kvl::kTicksPerMinute;

struct Series {
    std::vector<std::uint8_t> blob;
    bool hasZone = false;
    kvl::TimeZoneStruct zone;
};

struct Fixture {
    std::vector<Series> series;
    json peer = json::array();
    std::uint64_t windowStart = 0;
    std::uint64_t windowEnd = 0;
};

kvl::TimeZoneStruct london() {
    kvl::TimeZoneStruct z;
    z.lDaylightBias = -60;
    z.stDaylightDate.wMonth = 3;
    z.stDaylightDate.wDay = 5;
    z.stDaylightDate.wHour = 1;
    z.stStandardDate.wMonth = 10;
    z.stStandardDate.wDay = 5;
    z.stStandardDate.wHour = 2;
    return z;
}

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture made;
        const std::uint32_t today =
            static_cast<std::uint32_t>(kvl::daysFromCivil(2026, 12, 15) * 1440);
        made.windowStart = std::uint64_t{today + 720} * kMinute;
        made.windowEnd = made.windowStart + 14 * 1440 * kMinute;
        std::mt19937 gen(2026);
        auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
            return std::uniform_int_distribution<std::uint32_t>(lo, hi)(gen);
        };
        for (int i = 0; i < kSeries; ++i) {
            kvl::RecurrencePattern p;
            const int kind = i % 4;
            const std::uint32_t yearsBack = i % 2000 == 7 ? 2026 - 1601 : pick(1, 30);
            const std::int64_t year = 2026 - yearsBack;
            const unsigned month = pick(1, 12);
            const unsigned day = pick(1, 28);
            const std::uint32_t first =
                static_cast<std::uint32_t>(kvl::daysFromCivil(year, month, day) * 1440);
            p.startTimeOffset = pick(420, 1080);
            p.endTimeOffset = p.startTimeOffset + 60;
            p.startDate = first + p.startTimeOffset;
            json s = {{"start", first}, {"count", nullptr}};
            std::uint32_t step = 1440;  // of the moved instances
            if (kind == 0) {
                p.recurFrequency = kvl::kRecurDaily;
                p.period = pick(1, 3) * 1440;
                step = p.period;
                s["freq"] = "daily";
                s["interval"] = p.period / 1440;
            } else if (kind == 1) {
                p.recurFrequency = kvl::kRecurWeekly;
                p.patternType = 1;
                p.period = pick(1, 2);
                p.patternSpecific = 1u << (kvl::weekdayOfDays(first / 1440));
                step = p.period * 7 * 1440;
                s["freq"] = "weekly";
                s["interval"] = p.period;
                s["weekdays"] = {kvl::weekdayOfDays(first / 1440)};
            } else {
                p.recurFrequency = kind == 2 ? kvl::kRecurMonthly : kvl::kRecurYearly;
                p.patternType = 2;
                p.period = kind == 2 ? 1 : 12;
                p.patternSpecific = day;
                step = 0;
                s["freq"] = kind == 2 ? "monthly" : "yearly";
                s["interval"] = 1;
                s["monthday"] = day;
                s["month"] = month;
            }
            // 0 to 499 moved instances (daily and weekly series), each also a deleted day.
            json exdates = json::array();
            json rdates = json::array();
            const std::uint32_t moved = step ? (i % 10 == 0 ? pick(0, 499) : pick(0, 3)) : 0;
            for (std::uint32_t k = 0; k < moved; ++k) {
                const std::uint32_t original = first + k * step;
                p.deletedInstanceDates.push_back(original + p.startTimeOffset);
                p.modifiedInstanceDates.push_back(original + p.startTimeOffset + 60);
                kvl::RecurrenceException e;
                e.originalStartDate = original + p.startTimeOffset;
                e.startDateTime = original + p.startTimeOffset + 60;
                e.endDateTime = e.startDateTime + 60;
                e.overrideFlags = 0x0001;
                e.subject = "Moved " + std::to_string(k);
                e.wideSubject = u"Moved";
                p.exceptions.push_back(std::move(e));
                exdates.push_back(original);
                rdates.push_back(original + 60);
            }
            s["exdates"] = exdates;
            s["rdates"] = rdates;
            s["after"] = made.windowStart / kMinute - 1440;
            s["before"] = made.windowEnd / kMinute;
            Series series;
            series.blob = kvl::RecurrenceBlobWriter::write(p);
            series.hasZone = i % 2 == 1;
            series.zone = london();
            s["zone"] = series.hasZone ? json("GMT0BST,M3.5.0/1,M10.5.0") : json(nullptr);
            made.series.push_back(std::move(series));
            made.peer.push_back(std::move(s));
        }
        return made;
    }();
    return f;
}

std::size_t parseAll(const Fixture& f, std::vector<double>* perBlob) {
    std::size_t found = 0;
    for (const Series& s : f.series) {
        const auto t0 = Clock::now();
        found += kvl::parseAppointmentRecurrence(s.blob.data(), s.blob.size(), f.windowStart,
                                                 f.windowEnd, s.hasZone ? &s.zone : nullptr)
                     .size();
        if (perBlob)
            perBlob->push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return found;
}

void BM_RecurrencePass(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseAll(f, nullptr));
    state.SetItemsProcessed(state.iterations() * kSeries);
}
BENCHMARK(BM_RecurrencePass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("TZ", "UTC0", 1);
    benchmark::Initialize(&argc, argv);
    const Fixture& f = fixture();
    benchmark::RunSpecifiedBenchmarks();

    // One measured pass: total, 99th percentile per blob, allocations.
    std::vector<double> perBlob;
    perBlob.reserve(kSeries);
    const std::uint64_t allocationsBefore = allocations.load();
    const auto t0 = Clock::now();
    const std::size_t found = parseAll(f, &perBlob);
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t allocated = allocations.load() - allocationsBefore;
    std::sort(perBlob.begin(), perBlob.end());
    const double p99 = perBlob[perBlob.size() * 99 / 100];

    char folder[] = "/tmp/kvlbench_recurrence_XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    const std::string input = std::string(folder) + "/series.json";
    std::ofstream(input) << f.peer.dump();
    const std::string out =
        kvlt::commandOutput("/usr/bin/python3 '" + kvlt::sourceDir() +
                            "/bench/recurrence/rrule_bench.py' '" + input + "'");
    std::remove(input.c_str());
    rmdir(folder);
    const json peer = json::parse(out, nullptr, false);

    std::printf(
        "%d series, 14-day window: korvel %zu occurrences in %.1f ms, p99 %.1f us per blob, "
        "%.1f allocations per blob\n",
        kSeries, found, total * 1e3, p99 * 1e6, static_cast<double>(allocated) / kSeries);
    if (!peer.is_object()) {
        std::printf("dateutil rrule.between gave no figures (python3-dateutil installed?)\n");
        return 1;
    }
    const double peerTotal = peer["total"].get<double>();
    const double peerP99 = peer["p99"].get<double>();
    std::printf("dateutil rrule.between: %zu occurrences in %.1f ms, p99 %.1f us per series\n",
                peer["occurrences"].get<std::size_t>(), peerTotal * 1e3, peerP99 * 1e6);
    std::printf("ratio dateutil/korvel: total %.1f, p99 %.1f\n", peerTotal / total, peerP99 / p99);
    benchmark::Shutdown();
    return 0;
}
