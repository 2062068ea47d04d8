#include "integrations/screen-sharing/ext-vnc/VncProfiler.h"

#include <cstdio>
#include <cstring>

#include "ext/Clock.h"

namespace ss {

namespace {

std::int64_t programSteadyNow() {
    return kvl::steadyNowNs();
}

bool writeLine(VncStream* stream, const char* text) {
    const std::size_t length = std::strlen(text);
    std::size_t written = 0;
    return stream->write(stream, text, length, &written) == 1 && written == length;
}

}  // namespace

VncProfiler::VncProfiler(Clock clock) : clock_(clock ? clock : programSteadyNow) {}

std::size_t VncProfiler::addTimer(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_.push_back({name, 0.0, clock_()});
    return timers_.size() - 1;
}

void VncProfiler::start(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= timers_.size())
        return;
    timers_[index].startNs = clock_();
    ++active_;
}

void VncProfiler::stop(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= timers_.size() || active_ == 0)
        return;
    // Seconds with microsecond resolution.
    const double seconds = static_cast<double>((clock_() - timers_[index].startNs) / 1000) / 1e6;
    timers_[index].totalSeconds += seconds;
    if (--active_ == 0)
        wholeSeconds_ += seconds;
}

int VncProfiler::report(VncStream* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wholeSeconds_ < 1e-8)
        return -1;
    if (!stream || !stream->write)
        return -1;
    char line[1024];
    std::snprintf(line, sizeof line, "whole execution time: %16.8fs\n", wholeSeconds_);
    if (!writeLine(stream, line))
        return -1;
    for (const Timer& timer : timers_) {
        std::snprintf(line, sizeof line, "%20s: %16.8fs | %5.2f%%\n", timer.name.c_str(),
                      timer.totalSeconds, timer.totalSeconds / wholeSeconds_ * 100.0);
        if (!writeLine(stream, line))
            return -1;
    }
    return 1;
}

}  // namespace ss
