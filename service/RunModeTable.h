#pragma once

// What each run mode does once it is chosen: the single-instance name that keeps a second
// instance of it out, what happens when that name is held elsewhere, and the mode's action,
// either the factory of its service object or a one-shot maintenance step. A mode whose action
// is not part of this build has neither; its start fails with "mode not available in this build".
// A new mode implementation plugs in here and nowhere else.

#include <memory>
#include <string>

#include "service/RunMode.h"
#include "service/Service.h"

namespace kvl {

// Makes the mode's service object; throws when it cannot.
using ServiceFactory = std::unique_ptr<Service> (*)(const StartOptions& options);
// Runs a maintenance mode to its end and returns the exit code; may throw.
using MaintenanceStep = int (*)(const StartOptions& options);

struct RunModeEntry {
    RunMode mode = kModeService;
    // The word after kInstanceNamePrefix of the mode's single-instance name; nullptr: none.
    const char* instanceWord = nullptr;
    // How "another {} instance is already running" names the mode.
    const char* heldName = nullptr;
    // The exit code of a start that finds the name held: 777 for the modes the service host
    // keeps running (it must tell that case from a crash), else 0.
    int heldExitCode = 0;
    ServiceFactory makeService = nullptr;
    MaintenanceStep runStep = nullptr;
};

// The exit code of a long-running mode that found its single-instance name held elsewhere.
constexpr int kAlreadyRunningCode = 777;

// The entry of a mode; every RunMode has one.
const RunModeEntry& runModeEntry(RunMode mode);

}  // namespace kvl
