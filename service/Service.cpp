#include "service/Service.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "config/LiveUsageSettings.h"
#include "ext/Clock.h"
#include "logging/Log.h"
#include "service/CommandLineHandOver.h"
#include "service/RunMode.h"
#include "service/RunModeTable.h"
#include "service/crash/DumpSenderClient.h"
#include "service/crash/ExceptionHandler.h"
#include "utils/LogRedaction.h"
#include "utils/ProcessLocale.h"
#include "utils/SingleInstanceGuard.h"
#include "utils/UsageReporter.h"
#include "utils/Utils.h"

namespace kvl {

namespace {

// A per-session start that finds the instance name held tries this often to hand its command line
// over (or to take the name), one second apart.
constexpr int kInstanceAttempts = 10;
constexpr std::int64_t kHandOverRetryMs = 1000;

// libcurl's process-wide state (with its TLS part) for the life of one start.
class CurlGlobal {
  public:
    CurlGlobal() : code_(curl_global_init(CURL_GLOBAL_SSL)) {
        if (code_ != CURLE_OK)
            KLOG_ERROR("curl_global_init() returned {}", static_cast<int>(code_));
    }
    ~CurlGlobal() {
        if (code_ == CURLE_OK)
            curl_global_cleanup();
    }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;

  private:
    CURLcode code_;
};

// The usage reporter of one start: configured for the mode (the watchdog keeps its values in its
// own settings file), built only when the mode sends an event, and stopped when the mode ends,
// before libcurl's global clean-up: reports still queued then are not sent, so modes whose events
// must arrive wait for them first.
class UsageReporting {
  public:
    explicit UsageReporting(RunMode mode) {
        cfg::configureUsageReporter(mode == kModeWatchdog ? cfg::Watchdog : cfg::Main);
    }
    ~UsageReporting() { UsageReporter::stopProcessReporter(); }
    UsageReporting(const UsageReporting&) = delete;
    UsageReporting& operator=(const UsageReporting&) = delete;
};

std::string exceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "UNKNOWN EXCEPTION";
    }
}

// Runs the mode's action once its single-instance name is held (or it needs none).
int runAction(const RunModeEntry& entry, const StartOptions& options, int argc, char** argv) {
    if (entry.runStep) {
        try {
            return entry.runStep(options);
        } catch (...) {
            KLOG_FATAL("couldn't create service instance: {}",
                       exceptionText(std::current_exception()));
            return -1;
        }
    }
    if (!entry.makeService) {
        KLOG_FATAL("--{} mode not available in this build", runModeName(entry.mode));
        return -1;
    }

    std::unique_ptr<Service> service;
    try {
        service = entry.makeService(options);
    } catch (...) {
        KLOG_FATAL("couldn't create service instance: {}", exceptionText(std::current_exception()));
        return -1;
    }
    int code = 0;
    try {
        service->run(argc, argv);
    } catch (...) {
        KLOG_FATAL("service loop throwed exception: {}", exceptionText(std::current_exception()));
        code = -1;
    }
    service.reset();
    return code;
}

// Mode 0: one per-session instance per user session. A later start in the same session hands its
// arguments to the running instance and ends; when that fails it tries again, and takes over
// when the running instance has gone meanwhile.
int runSessionMode(const StartOptions& options, int argc, char** argv) {
    const RunModeEntry& entry = runModeEntry(kModeService);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    int failedAttempts = 0;
    while (!SingleInstanceGuard::acquire(instanceName(entry.instanceWord))) {
        if (++failedAttempts == kInstanceAttempts) {
            KLOG_ERROR("Another instance is already running. No more attempts left");
            return 0;
        }
        KLOG_INFO("another instance is already running");
        if (arguments.empty())
            return 0;
        const rpc::Message message = commandLineMessage(arguments);
        KLOG_INFO("sending to other: {}", redactedMessageText(message.dump()));
        if (handOverToRunningInstance(message))
            return 0;
        KLOG_ERROR("couldn't send message to other instance");
        sleepMs(kHandOverRetryMs);
    }
    // The per-session instance also holds the plain name "KVL"; another holder does not matter.
    SingleInstanceGuard::acquire("KVL");
    launchOwnDumpSender(false);
    return runAction(entry, options, argc, argv);
}

int runMode(const StartOptions& options, int argc, char** argv) {
    if (options.mode == kModeService)
        return runSessionMode(options, argc, argv);
    const RunModeEntry& entry = runModeEntry(options.mode);
    if (entry.instanceWord && !SingleInstanceGuard::acquire(instanceName(entry.instanceWord))) {
        KLOG_INFO("another {} instance is already running", entry.heldName);
        return entry.heldExitCode;
    }
    // The system side's modes send the dumps of the system account.
    if (options.mode == kModeWatchdog || options.mode == kModeDispatcher)
        launchOwnDumpSender(true);
    return runAction(entry, options, argc, argv);
}

}  // namespace

int runService(int argc, char** argv) {
    try {
        setProcessLocale();
    } catch (const std::exception& e) {
        KLOG_WARN("{}", e.what());
    }
    if (!isOsVersionSupported()) {
        KLOG_FATAL("This OS version is not supported");
        return -1;
    }
    const CurlGlobal curl;
    // Every run mode's crash leaves a dump, from here until the entry returns.
    const ExceptionHandler crashHandler;

    const std::vector<std::string> arguments(argv, argv + argc);
    KLOG_INFO("args: {}", nlohmann::json(arguments).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace));

    StartOptions options;
    try {
        options = readStartOptions(
            parseArguments({arguments.begin() + (argc > 0 ? 1 : 0), arguments.end()}));
    } catch (...) {
        KLOG_FATAL("couldn't parse options, exception: {}",
                   exceptionText(std::current_exception()));
        return -1;
    }

    const UsageReporting usageReporting(options.mode);
    if (options.delay > 0) {
        KLOG_INFO("waiting {} seconds before start", options.delay);
        sleepMs(static_cast<std::int64_t>(options.delay) * 1000);
    }
    return runMode(options, argc, argv);
}

}  // namespace kvl
