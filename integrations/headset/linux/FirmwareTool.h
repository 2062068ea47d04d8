#pragma once

// One run of the maker's firmware tool: started from an argument vector (never through a shell)
// in a process group of its own, standard input from /dev/null, its standard output on a pipe
// that is handed on piece by piece as it arrives. Standard error is the caller's.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hi {

struct FirmwareToolRun {
    // The program's full path first, then its arguments.
    std::vector<std::string> argv;
    // Each piece of output read (at most 1024 bytes), on the calling thread.
    std::function<void(const std::string& piece)> output;
    // Asked every 50 ms or so while the tool runs; once it answers true the tool's group gets
    // SIGTERM and, when it is still there after killGrace, SIGKILL.
    std::function<bool()> abandon;
    std::chrono::milliseconds killGrace{5000};
};

// Runs the tool to its end (no time limit unless abandoned) and gives its exit code. Throws
// std::runtime_error when it cannot be started ("unable to start <path>: <reason>"), when reading
// or waiting fails ("pipe error: ...", "wait error"), and when it was abandoned ("the tool was
// stopped"). The process is reaped before the call returns or throws.
int runFirmwareTool(const FirmwareToolRun& run);

}  // namespace hi
