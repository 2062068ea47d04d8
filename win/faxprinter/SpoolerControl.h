#pragma once

// Control of the print spooler for the fax printer's installation and removal: bring it into the
// running or the stopped state and wait for it, at most 30 seconds, so that a hung spooler never
// hangs the installer. Every start or stop request that may block runs on a call thread of its
// own; a request that does not return within 30 seconds marks the spooler unresponsive for the
// rest of the process, and later requests then fail at once. A spooler that does not get there is
// logged and reported once per process ("FaxPrinterSpoolerNotResponding"); the operations throw
// only when the spooler's service manager cannot be reached.
//
// The service manager behind the spooler, the clock and the report are seams: the program uses
// the platform's spooler service (SpoolerService.h), the steady clock and the process's usage
// reporter; tests put fakes in their place.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kvl {

// Service states, numbered as the service manager numbers them.
namespace spoolerstate {
constexpr std::uint32_t kStopped = 1;
constexpr std::uint32_t kStartPending = 2;
constexpr std::uint32_t kStopPending = 3;
constexpr std::uint32_t kRunning = 4;
}  // namespace spoolerstate

// Error codes of the service manager that the spooler services give.
namespace spoolererr {
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kServiceRequestTimeout = 1053;
constexpr std::uint32_t kServiceDisabled = 1058;
constexpr std::uint32_t kServiceNotActive = 1062;
constexpr std::uint32_t kServiceStartHang = 1070;
}  // namespace spoolererr

// The print spooler as its service manager shows it. Any call may block.
class SpoolerService {
  public:
    virtual ~SpoolerService() = default;
    // The spooler's current state; false with an error code when it cannot be read.
    virtual bool queryState(std::uint32_t& state, std::uint32_t& error) = 0;
    // Requests the start or the stop: 0 when the request was taken, else the error code.
    virtual std::uint32_t start() = 0;
    virtual std::uint32_t stop() = 0;
};

struct SpoolerControlSeams {
    // Opens the spooler for a start (true) or a stop (false); throws ext::Exception when the
    // service manager or the spooler cannot be opened.
    std::function<std::shared_ptr<SpoolerService>(bool forStart)> open;
    // Steady clock in milliseconds, and the pause of the wait loops.
    std::function<std::int64_t()> nowMs;
    std::function<void(std::int64_t ms)> sleepMs;
    // The usage reporter's once-per-process gate and its log message.
    std::function<bool(const std::string& key)> firstReport;
    std::function<void(const std::string& type, const nlohmann::json& message)> sendLogMessage;
};

class SpoolerControl {
  public:
    explicit SpoolerControl(SpoolerControlSeams seams);

    // The platform's spooler, the steady clock and the process's usage reporter.
    static SpoolerControlSeams defaultSeams();
    // The process's one instance, on the default seams.
    static SpoolerControl& process();

    // Brings the spooler to running (stopped) or reports that it did not get there.
    void startSpooler();
    void stopSpooler();

    // One start (stop) request on a call thread, waited for at most 30 s: true when it returned
    // in time, with its error code (0 on success); false when it did not (code 0xFFFFFFFF) or the
    // spooler is already known to be unresponsive (code 0, no request made).
    bool startServiceWithTimeout(const std::shared_ptr<SpoolerService>& service,
                                 std::uint32_t& errorCode);
    bool stopServiceWithTimeout(const std::shared_ptr<SpoolerService>& service,
                                std::uint32_t& errorCode);

    // Sends "FaxPrinterSpoolerNotResponding" with {"action", "errorCode"}, once per process.
    void reportSpoolerNotResponding(const std::string& action, std::uint32_t errorCode);

    bool responsive() const { return spoolerResponsive; }

  private:
    bool callWithTimeout(const std::shared_ptr<SpoolerService>& service, bool start,
                         std::uint32_t& errorCode);
    // Whether more than limitMs have passed since start; a clock reading earlier than start moves
    // start back to it.
    bool passed(std::int64_t& start, std::int64_t limitMs) const;

    SpoolerControlSeams seams;
    // Cleared for good the first time a request does not return in time. Only the calling thread
    // reads and writes it.
    bool spoolerResponsive = true;
};

// The process's spooler: startSpoolerService and stopSpoolerService of the installation.
void startSpoolerService();
void stopSpoolerService();

}  // namespace kvl
