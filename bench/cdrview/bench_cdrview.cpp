// Rows per second of a 100000-row SELECT of EVENTS through the call-record worker, beside the
// sqlite3 shell writing the same SELECT on the same file as JSON (sqlite3 -json, output to
// /dev/null) in the same run. The worker is timed twice: from the request to the reply's text, and
// on the whole road to the dispatcher link (the reply queued for a viewer's connection, cut into
// "C_KORVEL" pieces as the per-session service cuts it, every piece's text as it is sent). All are
// timed in wall-clock time; the shell's figure includes its process start. The ratios printed last
// are ours over the shell's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "logging/Logger.h"
#include "service/websocket/connection/ConnectionInfo.h"
#include "support/Poll.h"
#include "support/TestPaths.h"
#include "utils/rpc/Message.h"
#include "workers/cdrview/CdrViewWorker.h"

namespace {

constexpr int kRows = 100000;
constexpr const char* kSelect = "SELECT * FROM EVENTS ORDER BY ID";

nlohmann::json request(const std::string& command, const std::string& sql) {
    return {{"id", "b"},
            {"message", "M_CDR_VIEW"},
            {"source", "wss:1"},
            {"msgdata", {{"command", command}, {"serial", "BENCH"}, {"query", sql}}}};
}

// The database, filled once per run in a temporary folder through the worker.
struct Fixture {
    kvlt::TempDir temp{"kvl_bench_cdrview_"};
    kvl::CdrViewWorker worker{{temp.path, kvlt::binaryDir() + "/resources/cdr.db"}};
    std::string file = temp.path + "/cdr/cdr_BENCH_1.0.8_0.db";

    Fixture() {
        if (temp.path.empty()) {
            std::fprintf(stderr, "cannot make a temporary folder\n");
            std::exit(1);
        }
        const std::string fill = fmt::format(
            "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < {}) "
            "INSERT INTO EVENTS (DATE, YEAR, MONTH, DAY, DAY_OF_WEEK, HOUR, TYPE, CLASS, \"FROM\", "
            "FROM_GROUP, \"TO\", TO_GROUP, COUNTRY, DURATION, RING, BILL, COST, TAGS) SELECT "
            "1700000000 + v * 60, 2023, 11, 1 + v % 28, v % 7, v % 24, 'outgoing', 'national', "
            "printf('%d', 100 + v % 50), 'Sales', printf('+49 30 %07d', v), 'external', 'DE', "
            "v % 600, v % 30, v % 600, (v % 600) * 0.02, CASE WHEN v % 3 = 0 THEN 'customer' END "
            "FROM n",
            kRows);
        const std::string reply = run(request("exec", fill));
        if (reply.find("\"affectedRows\":" + std::to_string(kRows)) == std::string::npos) {
            std::fprintf(stderr, "filling the database failed: %s\n", reply.c_str());
            std::exit(1);
        }
    }
    // The reply's text to one request.
    std::string run(const nlohmann::json& message) {
        const std::atomic<bool> running{false};
        worker.handleRequest(rpc::Message(message), running);
        return worker.takeMessage().dump();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Rows per second of the last (the measured) run of each side, timed around its whole loop.
double workerRowsPerSecond = 0;
double roadRowsPerSecond = 0;
double shellRowsPerSecond = 0;

class LoopTimer {
  public:
    LoopTimer(benchmark::State& state, double& rowsPerSecond)
        : state_(state), rowsPerSecond_(rowsPerSecond), start_(std::chrono::steady_clock::now()) {}
    ~LoopTimer() {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        if (took.count() > 0 && state_.iterations() > 0)
            rowsPerSecond_ = static_cast<double>(state_.iterations()) * kRows / took.count();
        state_.SetItemsProcessed(state_.iterations() * kRows);
    }

  private:
    benchmark::State& state_;
    double& rowsPerSecond_;
    std::chrono::steady_clock::time_point start_;
};

void BM_CdrViewWorkerQuery(benchmark::State& state) {
    Fixture& f = fixture();
    const nlohmann::json message = request("query", kSelect);
    std::size_t bytes = 0;
    LoopTimer timer(state, workerRowsPerSecond);
    for (auto _ : state) {
        const std::string text = f.run(message);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetLabel(fmt::format("rows, reply {} bytes", bytes));
}

// The reply through a viewer connection's queue to the link, as the service's flush takes it: the
// queue gives the reply's pieces one after the other, cut from the queued text with the
// connection's "source", and each piece's text with "source" is what the link gets.
void BM_CdrViewWorkerQueryToTheLink(benchmark::State& state) {
    Fixture& f = fixture();
    const nlohmann::json message = request("query", kSelect);
    const std::string id = "wss:1";
    std::size_t pieces = 0;
    std::size_t bytes = 0;
    LoopTimer timer(state, roadRowsPerSecond);
    for (auto _ : state) {
        kvl::ConnectionInfo connection(id, "https://cdr.example");
        connection.setApplication(kvl::ApplicationType::CDRVIEW, {{"name", "cdrview"}});
        const std::atomic<bool> running{false};
        f.worker.handleRequest(rpc::Message(message), running);
        connection.enqueueMessage(f.worker.takeMessage());
        pieces = 0;
        bytes = 0;
        while (const kvl::OutgoingPtr piece = connection.takeOutgoing()) {
            const std::string text = piece->textFor(id);
            benchmark::DoNotOptimize(text.data());
            ++pieces;
            bytes += text.size();
        }
    }
    state.SetLabel(fmt::format("rows, {} pieces, {} bytes to the link", pieces, bytes));
}

void BM_Sqlite3ShellJson(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string command = fmt::format("sqlite3 -json '{}' '{}' > /dev/null", f.file, kSelect);
    LoopTimer timer(state, shellRowsPerSecond);
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
    state.SetLabel("rows");
}

BENCHMARK(BM_CdrViewWorkerQuery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CdrViewWorkerQueryToTheLink)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_Sqlite3ShellJson)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    kvl::setLogLevel(kvl::severityLevel::warning);
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    if (workerRowsPerSecond > 0 && shellRowsPerSecond > 0)
        std::printf(
            "%d-row SELECT: worker %.0f rows/s, sqlite3 -json %.0f rows/s, "
            "ratio worker/sqlite3 %.2f\n",
            kRows, workerRowsPerSecond, shellRowsPerSecond,
            workerRowsPerSecond / shellRowsPerSecond);
    if (roadRowsPerSecond > 0 && shellRowsPerSecond > 0)
        std::printf(
            "%d-row SELECT to the link in pieces: worker %.0f rows/s, sqlite3 -json %.0f rows/s, "
            "ratio worker/sqlite3 %.2f\n",
            kRows, roadRowsPerSecond, shellRowsPerSecond, roadRowsPerSecond / shellRowsPerSecond);
    benchmark::Shutdown();
    return 0;
}
