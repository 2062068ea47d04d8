#pragma once

// The run-mode switch: what one start of the program does, from its command line to its exit
// code, and the base of every run mode's service object.

namespace kvl {

// A long-running mode. runService makes one for the chosen mode (see RunModeTable), calls run on
// the main thread and destroys it when run returns.
class Service {
  public:
    virtual ~Service() = default;

    // Runs the mode until it ends. An exception out of it ends the process with a failure code.
    virtual void run(int argc, char** argv) = 0;
};

// One start of the program: sets the process locale and libcurl up, logs the arguments, parses
// them, waits for "--delay", picks the run mode, guards it with its single-instance name and runs
// it; the usage reporter, configured for the mode, is stopped when the mode has ended (events
// still queued then are dropped). argv[0] is the program. Returns the program's exit code, wider
// than a process status: 777 when the mode's instance name is held elsewhere, -1 for a failure
// (pass it through ext::exit_status before exiting).
int runService(int argc, char** argv);

}  // namespace kvl
