#pragma once

// Running other programs: always from an argument vector, never through a shell, so no character of
// an argument can start another command or add arguments.

#include <chrono>
#include <string>
#include <vector>

namespace ext {

struct CommandResult {
    bool started = false;   // the program could be started
    bool timedOut = false;  // the time limit passed and the program was killed
    int exitCode = -1;      // exit status; -1 when killed by a signal or not started
    std::string output;     // what it wrote on standard output and standard error, as bytes
};

constexpr std::chrono::milliseconds kDefaultCommandTimeout{60000};

// Runs argv[0] (looked up in PATH) with the arguments, standard input from /dev/null, standard
// output and error captured together. When the time limit passes the program and the processes it
// started in its process group are killed. Logs "executing command: {}" and "command finished
// executing" (debug); a program that cannot be started logs "couldn't create process, error {}"
// with the system error (2 for a missing program).
CommandResult run_command_ex(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// The captured output of run_command_ex; empty when the program could not be started.
std::string run_command(const std::vector<std::string>& argv,
                        std::chrono::milliseconds timeout = kDefaultCommandTimeout);

// Opens a file or URL with the desktop's handler (xdg-open, given the target as its one argument)
// without waiting for it. 0 when started; -1 for an empty target or one that begins with '-' (it
// would be read as an option); -10 when xdg-open cannot be started.
int shell_open(const std::string& target);

}  // namespace ext

// Starts a program with the ordinary rights of the logged-on user, as the desktop would, without
// waiting: the un-elevated start of the per-session instance. Result as the shell reports it: 0 on
// success; negative on failure (0x80070005 access denied when called with root rights, since the
// user is not known then; 0x80004005 when the program cannot be started), logged at debug severity.
// The parameters are split into arguments as a shell would split them, without any expansion (see
// ext::split_arguments); no shell runs.
int ShellExecuteFromExplorer(const std::string& program, const std::string& parameters,
                             const std::string& workingDir);
