#pragma once

// How often the threads of a process wake and how much processor time they take, from /proc:
// each thread's voluntary context switches (/proc/PID/task/TID/status; every sleep that ends is
// one) and its run time in nanoseconds (/proc/PID/task/TID/schedstat, exact where the stat file's
// clock ticks are 10 ms). A thread that ends between two samples is left out of their difference.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace kvlt {

struct ThreadSample {
    std::string name;  // the system's name of the thread (comm)
    std::uint64_t wakeups = 0;
    std::uint64_t runNs = 0;
};

// The threads of the process by id; empty when it has ended.
inline std::map<pid_t, ThreadSample> sampleThreads(pid_t pid) {
    std::map<pid_t, ThreadSample> threads;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        ThreadSample sample;
        std::ifstream(entry.path() / "comm") >> sample.name;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sample.wakeups = std::stoull(line.substr(line.find(':') + 1));
        }
        std::ifstream(entry.path() / "schedstat") >> sample.runNs;
        threads[tid] = sample;
    }
    return threads;
}

// The threads' ids now (to tell the threads that a part of a process started from the others).
inline std::set<pid_t> threadIds(pid_t pid) {
    std::set<pid_t> ids;
    for (const auto& [tid, sample] : sampleThreads(pid))
        ids.insert(tid);
    return ids;
}

struct Activity {
    double wakeupsPerSecond = 0;
    double cpuPercent = 0;  // of one processor
    // The threads that woke most, "name rate/s (cpu %)", at most six.
    std::string busiest;
};

// What the threads did between the samples, over so many seconds; only the threads of only (all
// when it is empty).
inline Activity activityBetween(const std::map<pid_t, ThreadSample>& before,
                                const std::map<pid_t, ThreadSample>& after, double seconds,
                                const std::set<pid_t>& only = {}) {
    Activity activity;
    std::vector<std::tuple<double, std::string, double>> rates;
    double wakeups = 0;
    double runNs = 0;
    for (const auto& [tid, now] : after) {
        if (!only.empty() && only.count(tid) == 0)
            continue;
        const auto was = before.find(tid);
        const ThreadSample start = was == before.end() ? ThreadSample{} : was->second;
        const double woke = static_cast<double>(now.wakeups - start.wakeups);
        const double ran = static_cast<double>(now.runNs - start.runNs);
        wakeups += woke;
        runNs += ran;
        rates.emplace_back(woke / seconds, now.name, ran / (seconds * 1e7));
    }
    activity.wakeupsPerSecond = wakeups / seconds;
    activity.cpuPercent = runNs / (seconds * 1e7);
    std::sort(rates.rbegin(), rates.rend());
    std::ostringstream busiest;
    busiest.precision(2);
    busiest << std::fixed;
    for (std::size_t i = 0; i < rates.size() && i < 6 && std::get<0>(rates[i]) >= 0.5; ++i)
        busiest << (i ? ", " : "") << std::get<1>(rates[i]) << " "
                << static_cast<int>(std::get<0>(rates[i]) + 0.5) << " (" << std::get<2>(rates[i])
                << ")";
    activity.busiest = busiest.str();
    return activity;
}

}  // namespace kvlt
