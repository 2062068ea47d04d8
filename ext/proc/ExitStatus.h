#pragma once

// Exit statuses of the run modes. The program's codes are wider than the 8 bits a Linux process can
// report, so every exit goes through exit_status() and every code a parent reads is compared with
// the constants below, never with the wide codes themselves.

namespace ext {

// The 8-bit status a process reports for one of the program's exit codes.
constexpr int exit_status(int code) {
    return code & 0xFF;
}

// A run mode that finds its single-instance mutex taken exits with 777: reported as 9.
constexpr int kExitAlreadyRunning = exit_status(777);
// A run mode that fails exits with -1: reported as 255.
constexpr int kExitFailure = exit_status(-1);
// A process ended by signal N reports 128 + N (SIGKILL gives 137), so it never looks like 9.
constexpr int exit_status_of_signal(int signal) {
    return 128 + signal;
}

static_assert(kExitAlreadyRunning == 9 && kExitFailure == 255, "8-bit exit statuses");

}  // namespace ext
