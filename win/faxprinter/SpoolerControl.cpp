#include "win/faxprinter/SpoolerControl.h"

#include <thread>
#include <utility>

#include "ext/Clock.h"
#include "logging/Log.h"
#include "utils/Singleton.h"
#include "utils/UsageReporter.h"
#include "win/faxprinter/SpoolerService.h"

namespace kvl {

namespace {

constexpr std::int64_t kLimitMs = 30000;
constexpr std::int64_t kStatePollMs = 250;
constexpr std::int64_t kCallPollMs = 50;
constexpr std::uint32_t kCallTimedOut = 0xFFFFFFFFu;
constexpr std::uint32_t kUnknownState = 0;
constexpr const char* kReportType = "FaxPrinterSpoolerNotResponding";

bool startingOrRunning(std::uint32_t state) {
    return state == spoolerstate::kStartPending || state == spoolerstate::kRunning;
}

bool stoppedOrStopping(std::uint32_t state) {
    return state == spoolerstate::kStopped || state == spoolerstate::kStopPending;
}

// What the call thread and the waiting caller share; it lives while either holds it, so that a
// thread the caller stopped waiting for still writes into valid memory.
struct CallRecord {
    std::atomic<bool> done{false};
    std::uint32_t error = 0;
};

}  // namespace

SpoolerControl::SpoolerControl(SpoolerControlSeams seams_) : seams(std::move(seams_)) {}

SpoolerControlSeams SpoolerControl::defaultSeams() {
    SpoolerControlSeams s;
    s.open = [](bool forStart) { return openSpoolerService(forStart); };
    s.nowMs = [] { return steadyNowNs() / 1000000; };
    s.sleepMs = [](std::int64_t ms) { sleepMs(ms); };
    s.firstReport = [](const std::string& key) {
        return Singleton<UsageReporter>::instance().firstReport(key);
    };
    s.sendLogMessage = [](const std::string& type, const nlohmann::json& message) {
        Singleton<UsageReporter>::instance().sendLogMessage(type, message);
    };
    return s;
}

SpoolerControl& SpoolerControl::process() {
    static SpoolerControl control(defaultSeams());
    return control;
}

bool SpoolerControl::passed(std::int64_t& start, std::int64_t limitMs) const {
    const std::int64_t now = seams.nowMs();
    if (now < start)
        start = now;
    return now - start > limitMs;
}

void SpoolerControl::startSpooler() {
    KLOG_INFO("starting Spooler service");
    const std::shared_ptr<SpoolerService> service = seams.open(true);
    std::uint32_t state = spoolerstate::kRunning;
    std::uint32_t queryError = 0;
    // A state that cannot be read is not taken for the goal: the wait loop reads it again.
    const bool known = service->queryState(state, queryError);
    if (!known) {
        KLOG_WARN("couldn't get service status, error {}", queryError);
        state = kUnknownState;
    }
    if (known && !startingOrRunning(state)) {
        KLOG_INFO("service has not been started yet");
        std::uint32_t ignored = 0;
        startServiceWithTimeout(service, ignored);
    }
    std::uint32_t errorCode = 0;
    std::int64_t start = seams.nowMs();
    while (state != spoolerstate::kRunning) {
        seams.sleepMs(kStatePollMs);
        if (passed(start, kLimitMs)) {
            KLOG_ERROR("service hasn't started in 30 seconds, error {}", errorCode);
            reportSpoolerNotResponding("start", errorCode);
            return;
        }
        if (!service->queryState(state, queryError)) {
            // An unreadable state is no proof that the spooler runs: it is a failure.
            KLOG_ERROR("couldn't get service status, error {}", queryError);
            reportSpoolerNotResponding("start", queryError);
            return;
        }
        if (!startingOrRunning(state) && !startServiceWithTimeout(service, errorCode)) {
            KLOG_ERROR("Spooler service is not responding, error {}", errorCode);
            reportSpoolerNotResponding("start", errorCode);
            return;
        }
    }
    KLOG_INFO("service has been started successfully");
}

void SpoolerControl::stopSpooler() {
    KLOG_INFO("stopping Spooler service");
    const std::shared_ptr<SpoolerService> service = seams.open(false);
    std::uint32_t state = spoolerstate::kStopped;
    std::uint32_t queryError = 0;
    // A state that cannot be read is not taken for the goal: the wait loop reads it again.
    const bool known = service->queryState(state, queryError);
    if (!known) {
        KLOG_WARN("couldn't get service status, error {}", queryError);
        state = kUnknownState;
    }
    if (known && !stoppedOrStopping(state)) {
        KLOG_INFO("service has not been stopped yet");
        std::uint32_t firstError = 0;
        if (!stopServiceWithTimeout(service, firstError))
            KLOG_ERROR("couldn't stop service, error {}", firstError);
    }
    std::uint32_t errorCode = 0;
    std::int64_t start = seams.nowMs();
    while (state != spoolerstate::kStopped) {
        seams.sleepMs(kStatePollMs);
        if (passed(start, kLimitMs)) {
            KLOG_ERROR("service hasn't stopped in 30 seconds, error {}", errorCode);
            reportSpoolerNotResponding("stop", errorCode);
            return;
        }
        if (!service->queryState(state, queryError)) {
            KLOG_ERROR("couldn't get service status, error {}", queryError);
            reportSpoolerNotResponding("stop", queryError);
            return;
        }
        if (!stoppedOrStopping(state) && !stopServiceWithTimeout(service, errorCode)) {
            KLOG_ERROR("Spooler service is not responding, error {}", errorCode);
            reportSpoolerNotResponding("stop", errorCode);
            return;
        }
    }
    KLOG_INFO("service has been stopped successfully");
}

bool SpoolerControl::startServiceWithTimeout(const std::shared_ptr<SpoolerService>& service,
                                             std::uint32_t& errorCode) {
    return callWithTimeout(service, true, errorCode);
}

bool SpoolerControl::stopServiceWithTimeout(const std::shared_ptr<SpoolerService>& service,
                                            std::uint32_t& errorCode) {
    return callWithTimeout(service, false, errorCode);
}

bool SpoolerControl::callWithTimeout(const std::shared_ptr<SpoolerService>& service, bool start,
                                     std::uint32_t& errorCode) {
    errorCode = 0;
    if (!spoolerResponsive)
        return false;
    const auto call = std::make_shared<CallRecord>();
    std::thread thread([call, service, start] {
        const std::uint32_t error = start ? service->start() : service->stop();
        if (error != 0) {
            call->error = error;
            if (start)
                KLOG_WARN("couldn't start service, error {}", error);
            else
                KLOG_WARN("couldn't stop service, error {}", error);
        }
        call->done.exchange(true);
    });
    std::int64_t begin = seams.nowMs();
    while (!call->done.load()) {
        seams.sleepMs(kCallPollMs);
        if (passed(begin, kLimitMs)) {
            if (start)
                KLOG_ERROR("call to StartService() hasn't finished in 30 seconds");
            else
                KLOG_ERROR("call to ControlService() hasn't finished in 30 seconds");
            break;
        }
    }
    if (call->done.load()) {
        errorCode = call->error;
        thread.join();
        return true;
    }
    spoolerResponsive = false;
    errorCode = kCallTimedOut;
    // The thread keeps its own references and ends whenever the request returns.
    thread.detach();
    return false;
}

void SpoolerControl::reportSpoolerNotResponding(const std::string& action,
                                                std::uint32_t errorCode) {
    const nlohmann::json message = {{"action", action}, {"errorCode", errorCode}};
    if (seams.firstReport(kReportType))
        seams.sendLogMessage(kReportType, message);
}

void startSpoolerService() {
    SpoolerControl::process().startSpooler();
}

void stopSpoolerService() {
    SpoolerControl::process().stopSpooler();
}

}  // namespace kvl
