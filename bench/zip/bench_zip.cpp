// Packs one set of files (log-like text, incompressible binary data, many small files) with the
// ZIP writer, with `zip -6` and with python3's zipfile at level 6, and prints the writer's speed
// and archive size as ratios to each peer.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/ZipUtils.h"
#include "logging/Logger.h"

namespace fs = std::filesystem;

namespace {

struct Corpus {
    fs::path dir;
    std::vector<std::pair<std::string, std::string>> files;  // name in archive, path
    std::uint64_t bytes = 0;
};

struct Measurement {
    double seconds = 0;  // summed over iterations
    std::int64_t iterations = 0;
    std::uintmax_t archiveSize = 0;
};

Corpus& corpus() {
    static Corpus c = [] {
        Corpus made;
        std::string pattern = (fs::temp_directory_path() / "kvlbench_zip_XXXXXX").string();
        made.dir = ::mkdtemp(pattern.data());
        std::mt19937 gen(5);
        auto add = [&](const std::string& name, const std::string& content) {
            const fs::path p = made.dir / "in" / name;
            fs::create_directories(p.parent_path());
            std::ofstream(p, std::ios::binary) << content;
            made.files.emplace_back(name, p.string());
            made.bytes += content.size();
        };
        // Log files: timestamped lines with varying numbers and a few recurring messages.
        const char* messages[] = {"connection opened from port", "message routed to worker",
                                  "headset state changed", "settings saved", "update check done"};
        for (int f = 0; f < 4; ++f) {
            std::string log;
            for (int line = 0; log.size() < 6u * 1024 * 1024; ++line) {
                char text[160];
                std::snprintf(
                    text, sizeof text,
                    "2026-12-15 03:%02d:%02d.%06u [%05u] info  Worker.cpp:%u (loop) %s %u\n",
                    line / 60 % 60, line % 60, static_cast<unsigned>(gen() % 1000000),
                    static_cast<unsigned>(gen() % 40 + 1), static_cast<unsigned>(gen() % 900 + 10),
                    messages[gen() % 5], static_cast<unsigned>(gen() % 65536));
                log += text;
            }
            add("logs/kvllog" + std::to_string(f) + ".txt", log);
        }
        std::string binary(4 * 1024 * 1024, '\0');
        for (auto& ch : binary)
            ch = static_cast<char>(gen() & 0xFF);
        add("crash.dmp", binary);
        for (int i = 0; i < 300; ++i)
            add("small/" + std::to_string(i) + ".json", "{\"id\": " + std::to_string(gen()) +
                                                            ", \"name\": \"entry " +
                                                            std::to_string(i) + "\"}\n");
        return made;
    }();
    return c;
}

std::map<std::string, Measurement>& results() {
    static std::map<std::string, Measurement> r;
    return r;
}

void run(benchmark::State& state, const std::string& peer, const std::function<bool()>& pack,
         const fs::path& archive) {
    Corpus& c = corpus();
    Measurement& m = results()[peer];
    for (auto _ : state) {
        fs::remove(archive);
        const auto start = std::chrono::steady_clock::now();
        const bool ok = pack();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!ok) {
            state.SkipWithError((peer + " failed").c_str());
            return;
        }
        m.seconds += took.count();
        ++m.iterations;
    }
    m.archiveSize = fs::file_size(archive);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
    state.counters["archive_bytes"] = static_cast<double>(m.archiveSize);
}

void BM_ZipFileWriter(benchmark::State& state) {
    const fs::path archive = corpus().dir / "korvel.zip";
    run(
        state, "korvel", [&] { return kvl::zipFiles(corpus().files, archive.string()); }, archive);
}

// The peers are given the same file list; they run in the input folder so that their entry
// names equal ours.
void BM_InfoZip(benchmark::State& state) {
    const fs::path archive = corpus().dir / "infozip.zip";
    std::string command =
        "cd '" + (corpus().dir / "in").string() + "' && zip -6 -q -X '" + archive.string() + "'";
    for (const auto& f : corpus().files)
        command += " '" + f.first + "'";
    run(
        state, "zip -6", [&] { return std::system(command.c_str()) == 0; }, archive);
}

void BM_PythonZipfile(benchmark::State& state) {
    const fs::path archive = corpus().dir / "python.zip";
    const fs::path list = corpus().dir / "list.txt";
    {
        std::ofstream out(list);
        for (const auto& f : corpus().files)
            out << f.first << "\n";
    }
    const std::string command =
        "cd '" + (corpus().dir / "in").string() +
        "' && python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
        "    [z.write(n.rstrip(\"\\n\"), n.rstrip(\"\\n\")) for n in open(sys.argv[2])]' '" +
        archive.string() + "' '" + list.string() + "'";
    run(
        state, "python3 zipfile", [&] { return std::system(command.c_str()) == 0; }, archive);
}

BENCHMARK(BM_ZipFileWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_InfoZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PythonZipfile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

double mbPerSecond(const Measurement& m) {
    return m.seconds > 0 ? static_cast<double>(corpus().bytes) * m.iterations / m.seconds / 1e6 : 0;
}

void printComparison() {
    const auto& r = results();
    const auto own = r.find("korvel");
    if (own == r.end() || own->second.iterations == 0)
        return;
    std::printf("\nZIP writer against its peers, %.1f MB in %zu files:\n",
                static_cast<double>(corpus().bytes) / 1e6, corpus().files.size());
    std::printf("  %-16s %10s %14s\n", "", "MB/s", "archive bytes");
    for (const auto& [peer, m] : r)
        std::printf("  %-16s %10.1f %14ju\n", peer.c_str(), mbPerSecond(m), m.archiveSize);
    for (const auto& [peer, m] : r) {
        if (peer == "korvel" || m.iterations == 0)
            continue;
        std::printf("  korvel / %-16s speed %.2fx, size %.3fx\n", peer.c_str(),
                    mbPerSecond(own->second) / mbPerSecond(m),
                    static_cast<double>(own->second.archiveSize) / m.archiveSize);
    }
}

}  // namespace

int main(int argc, char** argv) {
    kvl::setLogLevel(3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printComparison();
    std::error_code ec;
    fs::remove_all(corpus().dir, ec);
    return 0;
}
