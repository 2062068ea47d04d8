// Cost of the message layer over the JSON library it wraps: parse and serialise of 1 KB and 1 MB
// messages through rpc::Message beside plain nlohmann::json on the same text, and the chunk split
// of long messages (beside a plain fixed-window split built with the library) at several sizes, to
// show that it grows linearly. A summary of ratios follows the usual table.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "utils/rpc/Message.h"

using nlohmann::json;

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

// A request-like message whose serialised text is about `size` bytes: a payload of call records
// with some non-ASCII names, quotes and numbers.
std::string makeMessageText(std::size_t size) {
    json rows = json::array();
    json message = {{"id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                    {"message", "R_CDR_VIEW"},
                    {"source", "wss:12"},
                    {"timestamp", 123456789},
                    {"msgdata", {{"type", "records"}, {"rows", json::array()}}}};
    std::size_t estimate = message.dump().size();
    for (int i = 0; estimate < size; ++i) {
        json row = {{"n", i},
                    {"number", "+49 30 " + std::to_string(1000000 + i)},
                    {"name", i % 3 == 0 ? "J\xc3\xbcrgen M\xc3\xbcller" : "Anna \"Ann\" Smith"},
                    {"duration", 12.5 + i},
                    {"missed", i % 2 == 0}};
        estimate += row.dump().size() + 1;
        rows.push_back(std::move(row));
    }
    message["msgdata"]["rows"] = std::move(rows);
    return message.dump();
}

const std::string& messageText(std::size_t size) {
    static std::map<std::size_t, std::string> texts;
    auto it = texts.find(size);
    if (it == texts.end()) {
        it = texts.emplace(size, makeMessageText(size)).first;
    }
    return it->second;
}

// Text of three-byte characters only: no place with ASCII on both sides, the split's slow path.
const std::string& wideText(std::size_t size) {
    static std::map<std::size_t, std::string> texts;
    auto it = texts.find(size);
    if (it == texts.end()) {
        std::string text;
        text.reserve(size + 3);
        while (text.size() < size) {
            text += "\xe2\x82\xac";
        }
        it = texts.emplace(size, std::move(text)).first;
    }
    return it->second;
}

void BM_ParseMessage(benchmark::State& state) {
    const std::string& text = messageText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        rpc::Result result;
        rpc::Message message(text, result);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseRaw(benchmark::State& state) {
    const std::string& text = messageText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        json value = json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DumpMessage(benchmark::State& state) {
    const std::string& text = messageText(static_cast<std::size_t>(state.range(0)));
    const rpc::Message message(text);
    for (auto _ : state) {
        rpc::Result result;
        std::string out = message.dump(result);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DumpRaw(benchmark::State& state) {
    const std::string& text = messageText(static_cast<std::size_t>(state.range(0)));
    const json value = json::parse(text);
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SplitMessage(benchmark::State& state) {
    const std::string& text = messageText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto chunks = rpc::splitIntoChunks(text, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SplitWideText(benchmark::State& state) {
    const std::string& text = wideText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto chunks = rpc::splitIntoChunks(text, "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The same chunk objects built directly with the library at fixed window cuts.
void BM_SplitRaw(benchmark::State& state) {
    const std::string& text = messageText(static_cast<std::size_t>(state.range(0)));
    const std::size_t window = rpc::kChunkWindow;
    for (auto _ : state) {
        const std::size_t total = (text.size() + window - 1) / window;
        std::vector<json> chunks;
        chunks.reserve(total);
        for (std::size_t k = 0; k < total; ++k) {
            chunks.push_back({{"message", "C_KORVEL"},
                              {"id", "3f2504e0-4f89-41d3-9a0c-0305e82c3301"},
                              {"chunksTotal", total},
                              {"chunkNum", k + 1},
                              {"chunk", text.substr(k * window, window)}});
        }
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseMessage)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_ParseRaw)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_DumpMessage)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_DumpRaw)->Arg(kKiB)->Arg(kMiB);
BENCHMARK(BM_SplitMessage)
    ->Arg(kMiB)
    ->Arg(2 * kMiB)
    ->Arg(4 * kMiB)
    ->Arg(8 * kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitRaw)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitWideText)
    ->Arg(kMiB)
    ->Arg(4 * kMiB)
    ->Arg(16 * kMiB)
    ->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration (ns) of every benchmark for the summary: the median of the
// repetitions when there are several.
class RecordingReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            const double ns =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times[run.run_name.str()] = ns;
            } else if (run.run_type == Run::RT_Iteration) {
                times.emplace(run.run_name.str(), ns);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> times;
};

void printRatio(const RecordingReporter& reporter, const std::string& ours,
                const std::string& peer) {
    const auto a = reporter.times.find(ours);
    const auto b = reporter.times.find(peer);
    if (a == reporter.times.end() || b == reporter.times.end()) {
        return;
    }
    std::printf("  %-34s %12.0f ns   %-30s %12.0f ns   ratio %.3f\n", ours.c_str(), a->second,
                peer.c_str(), b->second, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
    // Three repetitions by default, interleaved in random order, the median of each compared: the
    // machine may be shared, and interleaving spreads its load over ours and the library alike.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=3";
    std::string aggregatesOnly = "--benchmark_display_aggregates_only=true";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    bool chosen = false;
    for (int i = 1; i < argc; ++i) {
        chosen = chosen || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    }
    if (!chosen) {
        args.push_back(repetitions.data());
        args.push_back(aggregatesOnly.data());
        args.push_back(interleave.data());
    }
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nrpc::Message beside nlohmann::json on the same text (ratio = ours / raw):\n");
    for (const char* size : {"1024", "1048576"}) {
        printRatio(reporter, std::string("BM_ParseMessage/") + size,
                   std::string("BM_ParseRaw/") + size);
        printRatio(reporter, std::string("BM_DumpMessage/") + size,
                   std::string("BM_DumpRaw/") + size);
    }
    printRatio(reporter, "BM_SplitMessage/16777216", "BM_SplitRaw/16777216");

    std::printf("\nsplit time by size (linear growth keeps ns per byte flat):\n");
    for (const std::string prefix : {"BM_SplitMessage/", "BM_SplitWideText/"}) {
        for (std::size_t mib : {1, 2, 4, 8, 16}) {
            const std::size_t bytes = mib * kMiB;
            const auto it = reporter.times.find(prefix + std::to_string(bytes));
            if (it != reporter.times.end()) {
                std::printf("  %-30s %3zu MiB %10.2f ms %8.3f ns/byte\n", prefix.c_str(), mib,
                            it->second / 1e6, it->second / static_cast<double>(bytes));
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
