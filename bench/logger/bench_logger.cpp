// Lines per second into the rotating log file, from 1 and 8 threads, beside spdlog's synchronous
// rotating file sink. Both write the same text and flush after every line (as the program's log
// does); both rotate at 10 MiB into one older file. Korvel's console sink stays installed, as in
// the program, but writes into a null stream here.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "logging/Log.h"

namespace {

constexpr std::size_t kRotationBytes = 10 * 1024 * 1024;
const std::string kPayload = "connection wss:17 sent 412 bytes to the dispatcher";

std::string& benchDir() {
    static std::string dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kvl_bench_logger_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    return dir;
}

class NullBuffer : public std::streambuf {
  protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::shared_ptr<spdlog::logger> spdlogLogger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            benchDir() + "/spdlog.txt", kRotationBytes, 1);
        auto l = std::make_shared<spdlog::logger>("bench", sink);
        l->set_pattern("%d/%m/%Y %H:%M:%S.%f|%5t|%-5l|%s:%#(%n) %v");
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

void BM_KorvelRotatingFile(benchmark::State& state) {
    std::uint64_t i = 0;
    for (auto _ : state)
        KLOG_INFO("{} line {}", kPayload, ++i);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SpdlogRotatingFile(benchmark::State& state) {
    auto logger = spdlogLogger();
    std::uint64_t i = 0;
    for (auto _ : state)
        SPDLOG_LOGGER_INFO(logger, "{} line {}", kPayload, ++i);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_KorvelRotatingFile)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SpdlogRotatingFile)->Threads(1)->Threads(8)->UseRealTime();

// Prints as usual and keeps each run's lines per second for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end())
                rates[run.benchmark_name()] = it->second;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kvl::Logger::configure(benchDir(), "korvel.txt", kRotationBytes / 1024);

    NullBuffer null;
    std::streambuf* console = std::cout.rdbuf();
    RatioReporter reporter;
    {
        // The reporter prints through std::cout as well: it keeps the real buffer.
        reporter.SetOutputStream(new std::ostream(console));
        std::cout.rdbuf(&null);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::cout.rdbuf(console);
    }

    std::cout << "\nlines per second to the rotating file (korvel / spdlog)\n";
    for (const char* threads : {"1", "8"}) {
        const std::string suffix = std::string("/real_time/threads:") + threads;
        const double korvel = reporter.rates["BM_KorvelRotatingFile" + suffix];
        const double spd = reporter.rates["BM_SpdlogRotatingFile" + suffix];
        std::cout << fmt::format(
            "  {} thread(s): korvel {:>10.0f}  spdlog {:>10.0f}  ratio {:.2f}\n", threads, korvel,
            spd, spd > 0 ? korvel / spd : 0.0);
    }
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);
    return 0;
}
