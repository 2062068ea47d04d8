// A 10-page fax job through the fax worker, from the rename of its spool file into the watched
// folder to the queuing of its last chunk for Palvane (the watcher's period, the wait for a still
// file, the conversion, the read and the base64 chunks), beside the converter's command-line
// driver pcl2tiff on the same job and ghostscript's tiffg3 device on the same document, all in
// wall-clock time in the same run. The lines printed last are the ratios of the worker's time
// over each of the others.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "ext/proc/Session.h"
#include "fakes/SampleFaxJob.h"
#include "logging/Logger.h"
#include "support/BenchFigures.h"
#include "support/Poll.h"
#include "support/TestPaths.h"
#include "workers/fax/FaxWorker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPages = 10;

struct Fixture {
    kvlt::TempDir temp{"kvl_bench_fax_"};
    fs::path dir{temp.path};
    std::string ps, pcl, folder;

    Fixture() {
        ps = (dir / "doc.ps").string();
        pcl = (dir / "job.pcl").string();
        if (temp.path.empty() || !kvlt::writeSampleFaxJob(dir.string(), kPages, ps, pcl)) {
            std::fprintf(stderr, "cannot make the sample job\n");
            std::exit(1);
        }
        ::setenv("KORVEL_SYSTEM_DIR", (dir / "system").c_str(), 1);
        folder = (dir / "system/Tavrin/FaxPrinter" / ext_username()).string();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Takes the worker's events until the last chunk of a fax; false when none came in time.
bool takeUntilLastChunk(kvl::FaxWorker& worker) {
    return kvlt::eventually(
        [&] {
            while (worker.hasMessages()) {
                const nlohmann::json data = worker.takeMessage().getMsgData();
                if (data.value("type", "") == "fileChunk" &&
                    data.value("chunkNum", -1) + 1 == data.value("chunksTotal", 0))
                    return true;
            }
            return false;
        },
        120000);
}

void BM_FaxWorkerRenameToLastChunk(benchmark::State& state) {
    Fixture& f = fixture();
    kvl::FaxWorker::Options options;
    options.usageEvent = [](kvl::UsageEvent, const nlohmann::json&) {};
    kvl::FaxWorker worker(options);
    // Palvane is connected, so the fax is sent at once.
    kvl::AppIdentity palvane;
    palvane.connectionId = "wss:1";
    palvane.name = "palvane";
    worker.onAppConnected(palvane);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string name = fmt::format("1700000000000_Ab3dE5fG{:03}_Bench.pcl", n++);
        const std::string temp = f.folder + "/temp_" + name;
        fs::copy_file(f.pcl, temp, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        fs::rename(temp, f.folder + "/" + name);
        if (!takeUntilLastChunk(worker)) {
            state.SkipWithError("no fax came");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPages);
}

void runCommand(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPages);
}

void BM_Pcl2Tiff(benchmark::State& state) {
    Fixture& f = fixture();
    runCommand(state, fmt::format("'{}' '{}' '{}' >/dev/null 2>&1",
                                  kvlt::binaryDir() + "/utils/pcl/pcl2tiff", f.pcl,
                                  (f.dir / "pcl2tiff.tiff").string()));
}

void BM_GhostscriptTiffg3(benchmark::State& state) {
    Fixture& f = fixture();
    runCommand(state, fmt::format("gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 -sDEVICE=tiffg3 "
                                  "-r204x196 -sOutputFile={} {}",
                                  (f.dir / "gs.tiff").string(), f.ps));
}

BENCHMARK(BM_FaxWorkerRenameToLastChunk)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_Pcl2Tiff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GhostscriptTiffg3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    kvl::setLogLevel(kvl::severityLevel::warning);
    benchmark::Initialize(&argc, argv);
    fixture();
    kvlt::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double worker = reporter.realTime["BM_FaxWorkerRenameToLastChunk"];
    const double pcl2tiff = reporter.realTime["BM_Pcl2Tiff"];
    const double gs = reporter.realTime["BM_GhostscriptTiffg3"];
    if (worker > 0 && pcl2tiff > 0 && gs > 0)
        std::printf(
            "%d-page job: fax worker rename to last chunk %.0f ms, pcl2tiff %.0f ms, ghostscript "
            "tiffg3 %.0f ms; ratio worker/pcl2tiff %.2f, worker/ghostscript %.2f\n",
            kPages, worker, pcl2tiff, gs, worker / pcl2tiff, worker / gs);
    benchmark::Shutdown();
    return 0;
}
