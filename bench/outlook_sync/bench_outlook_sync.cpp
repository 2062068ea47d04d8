// The sync program's cache over a large store that kvl-store made: 10,000 appointments in the
// next two weeks in the default calendar, 1,000 series (daily and three days a week) in a child
// calendar and 10,000 contacts, read through the local store's MAPI provider with the program's
// logger set up as it runs (a file sink written on every record, the ring buffer).
//
// Passes: the first of a cache (the MAPI session made, every item read and cached, nothing sent),
// a pass over the filled cache (nothing changed, nothing sent: the pass every ten minutes), and a
// pass in which every item is new to a cache that has had its first pass (a new store, an import:
// everything sent). Each gives its wall-clock time, CPU time, the growth of the peak resident set
// during it and the bytes handed to the link to Korvel. Beside them `kvl-store list --json`
// writing the same store as JSON (its process's time, CPU time, peak resident set and output
// bytes); the ratios are the pass's over the tool's.
//
// Requests: get_all_contacts (contacts with seven of their fields filled, and with all 25) and
// search_contacts (one that matches none and walks them all, one that matches all with a limit of
// all) answered from a cache of 10,000 and of 50,000 contacts, each with its latency (the reply
// and its texts as they are sent), the number of its messages and the size of the largest against
// the dispatcher's message limit, and the latency at 50,000 over 10,000.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <websocketpp/config/core.hpp>

#include "outlook_sync/app/ItemCache.h"
#include "outlook_sync/app/Requests.h"
#include "outlook_sync/mapi/Loader.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/ResidentMemory.h"
#include "support/TestPaths.h"
#include "utils/ProcessLocale.h"

namespace {

using json = nlohmann::json;

constexpr int kAppointments = 10000;
constexpr int kSeries = 1000;
constexpr int kContacts = 10000;
// What the dispatcher's WebSocket server takes in one message.
constexpr std::size_t kMessageLimit = websocketpp::config::core::max_message_size;

std::string utcText(std::time_t at) {
    std::tm utc{};
    ::gmtime_r(&at, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

using kvlt::resetPeakResident;
using kvlt::residentKiB;

// What one run cost.
struct Cost {
    double seconds = 0;
    double cpuSeconds = 0;
    double peakKiB = 0;
    double bytes = 0;
};

class Store {
  public:
    Store() {
        if (temp.path.empty()) {
            std::fprintf(stderr, "cannot make a temporary folder\n");
            std::exit(1);
        }
        ::setenv("KORVEL_LOCAL_STORE", temp.file("store.db").c_str(), 1);
        ::setenv("KORVEL_SYSTEM_DIR", temp.file("system").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", temp.file("config").c_str(), 1);
        tool("init --register");
        tool("profile add Bench --default");
        tool("store add Bench --profile Bench --default");
        const json listed = json::parse(toolOutput("list --json"));
        std::string calendar;
        for (const json& folder : listed["profiles"][0]["stores"][0]["folders"])
            if (folder["name"] == "Calendar")
                calendar = folder["entryId"];
        const std::string series = toolOutput("folder add Series --store Bench --parent " +
                                              calendar + " --class IPF.Appointment");

        json commands = json::array();
        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < kAppointments; ++i) {
            const std::time_t start = now + 3600 + std::time_t{i} * 100;
            commands.push_back({{"command", "appointment add"},
                                {"store", "Bench"},
                                {"subject", fmt::format("Appointment {} with the team", i)},
                                {"start", utcText(start)},
                                {"end", utcText(start + 1800)},
                                {"importance", i % 3},
                                {"busy-status", i % 5}});
        }
        for (int i = 0; i < kSeries; ++i) {
            const std::time_t start = now - 30 * 86400 + std::time_t{i % 10} * 3600;
            std::tm local{};
            ::gmtime_r(&start, &local);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:00", &local);
            commands.push_back({{"command", "appointment add"},
                                {"folder", series},
                                {"subject", fmt::format("Series {}", i)},
                                {"start", text},
                                {"end", std::string(text).substr(0, 14) + "30"},
                                {"zone", "CET-1CEST,M3.5.0,M10.5.0/3"},
                                {"recur", i % 2 ? "FREQ=WEEKLY;BYDAY=MO,WE,FR" : "FREQ=DAILY"}});
        }
        for (int i = 0; i < kContacts; ++i)
            commands.push_back({{"command", "contact add"},
                                {"store", "Bench"},
                                {"subject", fmt::format("Contact {} Example", i)},
                                {"company-name", fmt::format("Company {}", i % 300)},
                                {"email1-email-address", fmt::format("contact{}@example.org", i)},
                                {"business-telephone-number", fmt::format("+49 30 {:07}", i)},
                                {"mobile-telephone-number", fmt::format("+49 170 {:07}", i)}});
        std::ofstream(temp.file("items.json")) << commands.dump();
        tool("apply " + temp.file("items.json"), "/dev/null");
        setUpLogger();
    }

    // kvl-store list --json into a file, in its own process.
    Cost listJson() const {
        const std::string out = temp.file("list.json");
        const auto started = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen(out.c_str(), "w", stdout);
            const std::string program = kvlt::binaryDir() + "/kvl-store";
            ::execl(program.c_str(), program.c_str(), "list", "--json", nullptr);
            ::_exit(127);
        }
        int status = 0;
        rusage used{};
        ::wait4(pid, &status, 0, &used);
        Cost cost;
        cost.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        cost.cpuSeconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                          static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
        cost.peakKiB = static_cast<double>(used.ru_maxrss);
        struct stat info {};
        ::stat(out.c_str(), &info);
        cost.bytes = static_cast<double>(info.st_size);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "kvl-store list failed\n");
            std::exit(1);
        }
        return cost;
    }

  private:
    void tool(const std::string& args, const std::string& out = "/dev/null") const {
        const std::string command =
            "'" + kvlt::binaryDir() + "/kvl-store' " + args + " > '" + out + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "kvl-store %s failed\n", args.c_str());
            std::exit(1);
        }
    }
    std::string toolOutput(const std::string& args) const {
        tool(args, temp.file("out.txt"));
        std::string text = kvlt::readText(temp.file("out.txt"));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // As the program logs: every record from debug on into its file, flushed at once, and the
    // ring buffer of the last records.
    void setUpLogger() const {
        auto& logger = *spdlog::default_logger();
        logger.sinks().clear();
        auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
        ring->set_level(spdlog::level::trace);
        logger.sinks().push_back(ring);
        logger.sinks().push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            temp.file("synclog.txt"), 10'485'760, 2, false));
        logger.set_level(spdlog::level::debug);
        logger.flush_on(spdlog::level::debug);
    }

    kvlt::TempDir temp{"kvl_bench_outlook_sync_"};
};

Store& store() {
    static Store s;
    return s;
}

std::map<std::string, Cost> costs;

// A cache that hands its events to a byte count.
struct CountingCache {
    std::size_t bytes = 0;
    std::size_t events = 0;
    kvl::ItemCache cache{
        [this](std::string text) {
            bytes += text.size();
            ++events;
        },
        [] {
            return kvl::mapi::createLoader([](const std::string&, const std::string&, int, int) {});
        }};
    ~CountingCache() {
        cache.stores.clear();
        cache.loader.reset();
    }
};

// Runs the pass with its cost recorded under the name.
template <class Prepare>
void pass(benchmark::State& state, const char* name, Prepare prepare) {
    store();
    Cost total;
    std::size_t cached = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto counting = std::make_unique<CountingCache>();
        prepare(counting->cache);
        counting->bytes = 0;
        resetPeakResident();
        const std::int64_t before = residentKiB("VmRSS:");
        const std::int64_t cpu = kvl::getProcessCpuTimeMs();
        const auto started = std::chrono::steady_clock::now();
        state.ResumeTiming();
        if (counting->cache.refresh() != kvl::ItemCache::PassResult::Completed) {
            state.SkipWithError("the pass did not complete");
            break;
        }
        state.PauseTiming();
        total.seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        total.cpuSeconds += static_cast<double>(kvl::getProcessCpuTimeMs() - cpu) / 1000;
        // The largest growth: later runs reuse the heap that earlier ones freed.
        total.peakKiB =
            std::max(total.peakKiB, static_cast<double>(residentKiB("VmHWM:") - before));
        total.bytes += static_cast<double>(counting->bytes);
        cached = 0;
        for (const auto& entry : counting->cache.appointmentCache)
            cached += entry.second.items.size();
        counting.reset();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0)
        costs[name] = {total.seconds / n, total.cpuSeconds / n, total.peakKiB, total.bytes / n};
    state.counters["cpu_s"] = costs[name].cpuSeconds;
    state.counters["peak_growth_KiB"] = costs[name].peakKiB;
    state.counters["bytes_sent"] = costs[name].bytes;
    state.counters["cached_appointments"] = static_cast<double>(cached);
}

void BM_FirstPass(benchmark::State& state) {
    pass(state, "first", [](kvl::ItemCache&) {});
}

void BM_SteadyPass(benchmark::State& state) {
    pass(state, "steady", [](kvl::ItemCache& cache) { cache.refresh(); });
}

void BM_EverythingNewPass(benchmark::State& state) {
    pass(state, "new", [](kvl::ItemCache& cache) { cache.initialRefreshDone = true; });
}

void BM_KvlStoreListJson(benchmark::State& state) {
    Store& s = store();
    Cost total;
    for (auto _ : state) {
        const Cost one = s.listJson();
        total.seconds += one.seconds;
        total.cpuSeconds += one.cpuSeconds;
        total.peakKiB += one.peakKiB;
        total.bytes += one.bytes;
    }
    const double n = static_cast<double>(state.iterations());
    costs["list"] = {total.seconds / n, total.cpuSeconds / n, total.peakKiB / n, total.bytes / n};
    state.counters["cpu_s"] = costs["list"].cpuSeconds;
    state.counters["peak_KiB"] = costs["list"].peakKiB;
    state.counters["bytes_out"] = costs["list"].bytes;
}

BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EverythingNewPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_KvlStoreListJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- Requests

struct Reply {
    double seconds = 0;
    std::size_t bytes = 0;  // of the largest message
    std::size_t messages = 0;
};
std::map<std::string, Reply> replies;

// Contacts with seven of their fields filled, or with every field.
kvl::ItemCache& contactCache(int contacts, bool full) {
    static std::map<std::pair<int, bool>, std::unique_ptr<kvl::ItemCache>> caches;
    auto& cache = caches[{contacts, full}];
    if (!cache) {
        cache = std::make_unique<kvl::ItemCache>([](std::string) {}, [] { return nullptr; });
        auto& items = cache->contactCache["85B597C182096FB7B847744FB3658078"];
        for (int i = 0; i < contacts; ++i) {
            kvl::Contact c;
            c.EntryId = fmt::format("{:032X}", i);
            c.Subject = fmt::format("Contact {} Example", i);
            c.CompanyName = fmt::format("Company {}", i % 300);
            c.Email1EmailAddress = fmt::format("contact{}@example.org", i);
            c.BusinessTelephoneNumber = fmt::format("+49 30 {:07}", i);
            c.MobileTelephoneNumber = fmt::format("+49 170 {:07}", i);
            c.WorkAddress = fmt::format("Street {}\n10115 Berlin", i % 500);
            if (full) {
                c.NickName = fmt::format("C{}", i);
                c.Profession = "Account manager";
                c.OfficeLocation = fmt::format("Building {}, room {}", i % 7, i % 400);
                c.DepartmentName = "Sales and customer care";
                c.Business2TelephoneNumber = fmt::format("+49 30 {:07}-2", i);
                c.BusinessFaxNumber = fmt::format("+49 30 {:07}-9", i);
                c.BusinessHomePage = fmt::format("https://www.company{}.example.com/", i % 300);
                c.HomeTelephoneNumber = fmt::format("+49 30 {:07}", i + 5000000);
                c.Home2TelephoneNumber = fmt::format("+49 30 {:07}", i + 6000000);
                c.HomeFaxNumber = fmt::format("+49 30 {:07}", i + 7000000);
                c.PersonalHomePage = fmt::format("https://contact{}.example.net/", i);
                c.CarTelephoneNumber = fmt::format("+49 171 {:07}", i);
                c.OtherTelephoneNumber = fmt::format("+49 172 {:07}", i);
                c.HomeAddress = fmt::format("Home street {}\n10117 Berlin\nGermany", i % 900);
                c.OtherAddress = fmt::format("Post box {}\n10119 Berlin", i);
                c.InstantMessagingAddress = fmt::format("sip:contact{}@example.org", i);
                c.Email2EmailAddress = fmt::format("contact{}.private@example.net", i);
                c.Email3EmailAddress = fmt::format("c{}@mail.example.com", i);
            }
            items[c.EntryId] = c;
        }
    }
    return *cache;
}

void request(benchmark::State& state, const std::string& name, const json& message,
             bool full = false) {
    const int contacts = static_cast<int>(state.range(0));
    const kvl::ItemCache& cache = contactCache(contacts, full);
    const std::optional<kvl::Request> parsed = kvl::parseRequest(message.dump());
    if (!parsed) {
        state.SkipWithError("not a request");
        return;
    }
    auto texts = [&] { return kvl::replyTexts(*kvl::answerRequest(cache, *parsed)); };
    // Once untimed, so that the heap has grown to the reply's size before the timing.
    std::vector<std::string> sent = texts();
    const auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        sent = texts();
        benchmark::DoNotOptimize(sent.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::size_t bytes = 0;
    for (const std::string& text : sent)
        bytes = std::max(bytes, text.size());
    replies[fmt::format("{} {}", name, contacts)] = {
        seconds / static_cast<double>(state.iterations()), bytes, sent.size()};
    state.counters["largest_message_bytes"] = static_cast<double>(bytes);
    state.counters["messages"] = static_cast<double>(sent.size());
}

void BM_GetAllContacts(benchmark::State& state) {
    request(state, "get_all_contacts",
            {{"id", "1"}, {"message", "E_OUTLOOK"}, {"msgdata", {{"type", "get_all_contacts"}}}});
}

void BM_GetAllContactsEveryField(benchmark::State& state) {
    request(state, "get_all_contacts (every field)",
            {{"id", "1"}, {"message", "E_OUTLOOK"}, {"msgdata", {{"type", "get_all_contacts"}}}},
            true);
}

void BM_SearchContactsNoMatch(benchmark::State& state) {
    request(
        state, "search_contacts (no match)",
        {{"id", "1"},
         {"message", "M_OUTLOOK"},
         {"msgdata", {{"command", "search_contacts"}, {"substring", "Nobody"}, {"limit", 10}}}});
}

void BM_SearchContactsAll(benchmark::State& state) {
    request(state, "search_contacts (all, no limit)",
            {{"id", "1"},
             {"message", "M_OUTLOOK"},
             {"msgdata",
              {{"command", "search_contacts"}, {"substring", "example"}, {"limit", 1 << 30}}}});
}

#define KVL_REQUEST_BENCHMARK(f)        \
    BENCHMARK(f)                        \
        ->Arg(10000)                    \
        ->Arg(50000)                    \
        ->Unit(benchmark::kMillisecond) \
        ->UseRealTime()                 \
        ->Iterations(3)
KVL_REQUEST_BENCHMARK(BM_GetAllContacts);
KVL_REQUEST_BENCHMARK(BM_GetAllContactsEveryField);
KVL_REQUEST_BENCHMARK(BM_SearchContactsNoMatch);
KVL_REQUEST_BENCHMARK(BM_SearchContactsAll);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kvl::setProcessLocale();
    store();
    benchmark::RunSpecifiedBenchmarks();

    const Cost& list = costs["list"];
    std::printf(
        "\nPasses over %d appointments, %d series, %d contacts; kvl-store list --json: "
        "%.0f ms, CPU %.0f ms, peak RSS %.0f KiB, %.0f bytes\n",
        kAppointments, kSeries, kContacts, list.seconds * 1e3, list.cpuSeconds * 1e3, list.peakKiB,
        list.bytes);
    for (const char* name : {"first", "steady", "new"}) {
        if (!costs.count(name) || list.seconds <= 0)
            continue;
        const Cost& c = costs[name];
        std::printf(
            "%-6s pass: %.0f ms, CPU %.0f ms, peak RSS growth %.0f KiB, %.0f bytes sent; ratios "
            "pass/list: time %.2f, CPU %.2f, RSS %.2f, bytes %.2f\n",
            name, c.seconds * 1e3, c.cpuSeconds * 1e3, c.peakKiB, c.bytes, c.seconds / list.seconds,
            list.cpuSeconds > 0 ? c.cpuSeconds / list.cpuSeconds : 0,
            list.peakKiB > 0 ? c.peakKiB / list.peakKiB : 0,
            list.bytes > 0 ? c.bytes / list.bytes : 0);
    }
    std::printf("\nReplies (dispatcher's message limit %zu bytes):\n", kMessageLimit);
    for (const char* name : {"get_all_contacts", "get_all_contacts (every field)",
                             "search_contacts (no match)", "search_contacts (all, no limit)"}) {
        const Reply small = replies[fmt::format("{} 10000", name)];
        const Reply large = replies[fmt::format("{} 50000", name)];
        for (const auto& [count, reply] : {std::pair{10000, small}, std::pair{50000, large}})
            std::printf(
                "%-32s %5d contacts: %8.2f ms, %3zu messages, largest %9zu bytes, largest/limit "
                "%.3f%s\n",
                name, count, reply.seconds * 1e3, reply.messages, reply.bytes,
                static_cast<double>(reply.bytes) / static_cast<double>(kMessageLimit),
                reply.bytes > kMessageLimit ? "  OVER THE LIMIT" : "");
        if (small.seconds > 0)
            std::printf("%-32s latency 50,000/10,000: %.2f\n", name, large.seconds / small.seconds);
    }
    benchmark::Shutdown();
    return 0;
}
