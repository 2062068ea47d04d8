// Pages per second of the PCL-to-fax-TIFF converter for a 10-page document (text pages and
// picture pages), beside ghostscript rendering the same document straight to a G3 fax TIFF
// (-sDEVICE=tiffg3 -r204x196) in the same run. Both are timed in wall-clock time; ghostscript's
// figure includes its process start. The ratio printed last is ours over ghostscript's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "fakes/SampleFaxJob.h"
#include "logging/Logger.h"
#include "support/BenchFigures.h"
#include "support/Poll.h"
#include "utils/pcl/PclConverter.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPages = 10;

// The document and its print job, made once per run in a temporary folder.
struct Fixture {
    kvlt::TempDir temp{"kvl_bench_pcl_"};
    fs::path dir{temp.path};
    std::string ps, pcl, tiff, reference;

    Fixture() {
        if (temp.path.empty()) {
            std::fprintf(stderr, "cannot make a temporary folder\n");
            std::exit(1);
        }
        ps = (dir / "doc.ps").string();
        pcl = (dir / "job.pcl").string();
        tiff = (dir / "ours.tiff").string();
        reference = (dir / "gs.tiff").string();
        if (!kvlt::writeSampleFaxJob(dir.string(), kPages, ps, pcl)) {
            std::fprintf(stderr, "ghostscript could not render the document\n");
            std::exit(1);
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_PclConverter(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        kvl::PclConverter().convert(f.pcl, f.tiff);
    state.SetItemsProcessed(state.iterations() * kPages);
    state.SetLabel("pages");
}

void BM_GhostscriptTiffg3(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string command = fmt::format(
        "gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 -sDEVICE=tiffg3 -r204x196 "
        "-sOutputFile={} {}",
        f.reference, f.ps);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ghostscript failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kPages);
    state.SetLabel("pages");
}

BENCHMARK(BM_PclConverter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GhostscriptTiffg3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    kvl::setLogLevel(kvl::severityLevel::warning);
    benchmark::Initialize(&argc, argv);
    fixture();
    kvlt::FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.itemsPerSecond["BM_PclConverter"];
    const double gs = reporter.itemsPerSecond["BM_GhostscriptTiffg3"];
    if (ours > 0 && gs > 0)
        std::printf(
            "%d-page document: korvel %.1f pages/s, ghostscript tiffg3 %.1f pages/s, "
            "ratio korvel/ghostscript %.2f\n",
            kPages, ours, gs, ours / gs);
    benchmark::Shutdown();
    return 0;
}
