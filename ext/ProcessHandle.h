#pragma once

// The owner of one child process started by ext_popensid or ext_popen. Closing the handle (its
// destruction, or a move assignment over it) terminates the child unless keepRunning is set; either
// way the child is reaped, by the handle or by the background reaper, so none stays a zombie. One
// thread uses a handle at a time.

#include <cstdint>
#include <initializer_list>

#include "ext/proc/Process.h"

namespace ext {

class ProcessHandle {
  public:
    ProcessHandle() = default;
    // Takes the record just returned by ext_popensid (null gives an empty handle).
    explicit ProcessHandle(ExtWinProcess* process);
    ~ProcessHandle();

    ProcessHandle(ProcessHandle&& other) noexcept;
    // Closes the process held so far as the destructor does, then takes the other's; keepRunning
    // becomes the other's.
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // The process id; ext::Exception "ext_pid() returned -1" for an empty handle.
    std::int64_t pid() const;
    // Waits at most timeoutMs (negative: no limit) and returns the exit status once the process has
    // ended (a signal N reports 128 + N). ext::TimeoutException "ext_pwait() timed out" when it
    // still runs; ext::Exception "ext_pwait() returned {}" with -1 (empty) or -10 (the wait
    // failed). It ends early, as a time-out, as soon as one of wakeFds polls readable.
    int wait(int timeoutMs, std::initializer_list<int> wakeFds = {});
    // True while the process runs; ext::Exception "ext_pstatus() returned {}" with -1 or -10.
    bool isRunning();
    // Ends the process at once; ext::Exception "ext_pkill() returned {}" with -1 or -10. The handle
    // keeps its record either way.
    void kill();
    // The resident memory of the process in bytes (ext_pmemusage), 0 when it cannot be read;
    // ext::Exception "ext_pmemusage() returned -1" for an empty handle.
    std::int64_t memoryUsage() const;
    // Closes the held process now (as the destructor does); the handle is empty afterwards.
    void close() noexcept;

    bool empty() const { return process_ == nullptr; }
    // When set, closing the handle leaves the process running.
    bool keepRunning = false;

  private:
    ExtWinProcess* process_ = nullptr;
};

}  // namespace ext
