#pragma once

// The process-wide logger. Every process has one, built lazily on first use: lines of (severity,
// source file, line, text) that pass the level go to standard output and, once configure() has
// named a file, to a size-limited file (mode 0600) that rotates to "<path>_old.txt". Each line
// reads
//
//   15/12/2026 03:35:52.123456|00003|warn |LiveConfig.cpp:42                (liveconfig) !WARNING!
//   text
//
// (local time, the thread's number in the process, severity, file:line padded to 33, the thread's
// log name). Logging never throws: a file sink that can't be written (folder gone, disk full,
// no rights) is dropped with one error line to the remaining sinks, and lines logged while the
// process tears down its statics are dropped silently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <sstream>
#include <string>

namespace kvl {

// Severities; any int is accepted where a severity is expected.
namespace severityLevel {
constexpr int trace = 0;
constexpr int debug = 1;
constexpr int info = 2;
constexpr int warning = 3;
constexpr int error = 4;
constexpr int fatal = 5;
}  // namespace severityLevel

class Logger {
  public:
    static Logger& instance();

    // Emits one line (on the calling thread, synchronously). Never throws.
    void write(int severity, const std::string& file, std::uint64_t line,
               const std::string& text) noexcept;

    // The lowest severity that reaches the sinks (2 at start).
    void setLevel(int level);
    int level() const { return level_.load(std::memory_order_relaxed); }

    // Sets the log file to directory/fileName with the given rotation size in KiB and rebuilds
    // the sinks; an existing file of at least that size is first moved to "<path>_old.txt".
    static void configure(const std::string& directory, const std::string& fileName,
                          int rotationKb);

    // Sends the console lines to standard error instead of standard output from now on: for a
    // library whose host keeps its standard output for other things (a print backend).
    static void useStandardError();

    std::string path() const;
    std::string rotatedPath() const;
    int rotationKb() const { return rotationKb_.load(std::memory_order_relaxed); }

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    struct Sinks;

  private:
    Logger();
    ~Logger() = delete;  // lives until the process ends; teardown() stops it at exit
    void teardown() noexcept;
    void addDebuggerSink();
    void addConsoleSink();
    void addFileSink();
    void dropFailedFileSink() noexcept;

    friend struct LoggerTeardown;

    mutable std::mutex configLock_;  // path_, rotation and the sink handles
    std::string path_;
    const std::string oldSuffix_ = "_old.txt";
    std::atomic<int> rotationKb_{10000};
    std::atomic<int> level_{severityLevel::info};
    std::atomic<bool> consoleToStandardError_{false};
    std::shared_mutex emitLock_;
    std::atomic<std::int32_t> alive_{0};
    std::unique_ptr<Sinks> sinks_;
};

// Logger::instance().write(...); the out-of-line entry of the front end and of LoggerStringBuf.
void logMessage(int severity, const std::string& file, std::uint64_t line,
                const std::string& text) noexcept;

// The calling thread's number in the log (from 1, in the order of the threads' first log
// statements), taken now when the thread has none: every log statement takes it, also one whose
// line is below the level.
std::uint64_t logThreadNumber() noexcept;

// Logger::instance().setLevel(level).
void setLogLevel(int level);

// The calling thread's log name (empty until set).
std::string& logScope();

// The longest thread name the system keeps (top -H, ps -L, gdb and core dumps show it).
constexpr std::size_t kSystemThreadNameLength = 15;

// Names the calling thread for the system, cut to kSystemThreadNameLength bytes. A thread is named
// once, by the first name it is given (this call, or the first LogScopeGuard of a thread that had
// no log name), so that a call that borrows another log name for a while does not rename it; the
// main thread keeps the program's name, which the process goes by. Gives the log lines no name.
void nameThisThread(const std::string& name) noexcept;

// Names the calling thread's log lines for the life of the guard, then restores the previous name;
// a thread without a log name is named for the system too (nameThisThread).
class LogScopeGuard {
  public:
    explicit LogScopeGuard(std::string name);
    ~LogScopeGuard();
    LogScopeGuard(const LogScopeGuard&) = delete;
    LogScopeGuard& operator=(const LogScopeGuard&) = delete;

  private:
    std::string kept_;
};

// A stream buffer whose stream turns every line written to it into a debug line (severity 1) under
// a fixed source name ("<sourceName>:0"). Carriage returns and line feeds end lines; other control
// characters are escaped (escapeForLog); empty lines are skipped; an unfinished line is logged
// when the buffer is destroyed. Not thread-safe: writers
// that share one buffer must not overlap.
class LoggerStringBuf : public std::stringbuf {
  public:
    explicit LoggerStringBuf(std::string sourceName);
    ~LoggerStringBuf() override;

  protected:
    int_type overflow(int_type c) override;

  private:
    void flushPending();

    std::string pending_;
    std::string sourceName_;

  public:
    // The stream to hand to the library as its log stream; it writes into this buffer.
    std::ostream stream;
};

}  // namespace kvl
