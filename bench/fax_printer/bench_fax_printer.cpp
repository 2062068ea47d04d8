// A 200 MB job through the fax printer, from lp to its final spool file in the user's folder
// (cupsd taking the job into its spool, starting tavrinfax, morsk writing, flushing and renaming
// the file), beside cp of the same file on the same file system, in wall-clock time in the same
// run, and beside a copy that is flushed to disk as the spool file is: once with cupsd writing
// every line the monitor logs (trace) to its error log, once with cupsd keeping warnings only.
// The lines printed last are the ratios over the copies. Needs root (cupsd
// runs the backend as root); the figures come from a private cupsd.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "ext/proc/Session.h"
#include "support/BenchFigures.h"
#include "support/Poll.h"
#include "support/PrivateCups.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJobBytes = 200u << 20;

struct Job {
    kvlt::TempDir temp{"kvl_bench_faxprinter_"};
    std::string path = temp.file("job.pcl");
    Job() {
        std::mt19937_64 generator(54);
        std::vector<std::uint64_t> block(1 << 17);
        std::ofstream out(path, std::ios::binary);
        for (std::size_t written = 0; written < kJobBytes; written += block.size() * 8) {
            for (std::uint64_t& word : block)
                word = generator();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
};

const Job& job() {
    static const Job instance;
    return instance;
}

// The single regular file of the folder that is complete (no "temp_" name); empty when none.
std::string finalFile(const std::string& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("temp_", 0) != 0)
            return entry.path().string();
    }
    return "";
}

void printToFinalFile(benchmark::State& state, const std::string& logLevel) {
    kvlt::PrivateCups cups(logLevel);
    if (!cups.running || !cups.addQueue(kvlt::kQueue)) {
        state.SkipWithError("no private cupsd");
        return;
    }
    const std::string user = ext_username();
    const std::string folder = cups.printing() + "/" + user;
    for (auto _ : state) {
        const int id = cups.print(kvlt::kQueue, user, "Bench", job().path);
        if (id <= 0 || !kvlt::eventually([&] { return !finalFile(folder).empty(); }, 600000)) {
            state.SkipWithError("the job did not arrive");
            break;
        }
        state.PauseTiming();
        fs::remove(finalFile(folder));
        cups.finalState(id);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}

void BM_LpToFinalFileTrace(benchmark::State& state) {
    printToFinalFile(state, "debug");
}

void BM_LpToFinalFileQuiet(benchmark::State& state) {
    printToFinalFile(state, "warn");
}

// A copy to the file system of the spool folders: cp, and a copy that is on the disk when it
// returns, as the spool file is (dd with conv=fsync).
void copyBeside(benchmark::State& state, const std::string& copy) {
    kvlt::PrivateCups cups("warn");
    const std::string target = cups.system() + "/copy.pcl";
    for (auto _ : state) {
        const std::string command = fmt::format(copy, job().path, target);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the copy failed");
            break;
        }
        state.PauseTiming();
        fs::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJobBytes));
}

void BM_Cp(benchmark::State& state) {
    copyBeside(state, "cp '{}' '{}'");
}

void BM_CpFsync(benchmark::State& state) {
    copyBeside(state, "dd if='{}' of='{}' bs=1M conv=fsync status=none");
}

}  // namespace

BENCHMARK(BM_LpToFinalFileTrace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LpToFinalFileQuiet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (::geteuid() != 0) {
        std::printf("bench_fax_printer needs root (cupsd runs the fax backend as root)\n");
        return 0;
    }
    job();
    kvlt::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double trace = reporter.realTime["BM_LpToFinalFileTrace"];
    const double quiet = reporter.realTime["BM_LpToFinalFileQuiet"];
    const double cp = reporter.realTime["BM_Cp"];
    const double synced = reporter.realTime["BM_CpFsync"];
    if (trace > 0 && quiet > 0 && cp > 0 && synced > 0)
        std::printf(
            "200 MB job: lp to final file %.0f ms with trace lines logged, %.0f ms without; "
            "cp %.0f ms, copy with fsync %.0f ms; ratio lp/cp %.2f (trace), %.2f (quiet); "
            "lp/copy with fsync %.2f (trace), %.2f (quiet)\n",
            trace, quiet, cp, synced, trace / cp, quiet / cp, trace / synced, quiet / synced);
    return 0;
}
