#include "service/crash/ExceptionHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <utility>

#include "ext/proc/Process.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "service/RunMode.h"
#include "utils/Constants.h"
#include "utils/rpc/JsonFields.h"
#include "utils/rpc/Message.h"

namespace kvl {

namespace {

constexpr const char* kPrefixValue = "prefix";
constexpr const char* kCrashingKey = "Software\\Tavrin\\Selvard\\Crashing";
constexpr int kDailyLimit = 10;

std::string dumpFolderOrEmpty() {
    try {
        return platform::crashDumpsDir();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't get crash dump dir: {}", e.what());
        return {};
    }
}

std::string dumpName(const std::string& prefix, const std::string& version,
                     const std::string& rest) {
    return prefix + version + std::string(dumpVersionSeparator) + std::string(okPrefix) + rest +
           ".dmp";
}

}  // namespace

ExceptionHandler::ExceptionHandler(const std::string& helperPath)
    : CrashHandler("Korvel", dumpFolderOrEmpty(), true, {{kPrefixValue, runModePrefix()}},
                   helperPath) {}

ExceptionHandler::ExceptionHandler(CrashDumpRequest request) : CrashHandler(std::move(request)) {}

bool ExceptionHandler::onFilter() {
    const std::string prefix = request().value(kPrefixValue);
    if (!dailyLimitReached(cfg::liveConfigOf(dumpCounterConfig(prefix))))
        return true;
    const std::string path =
        request().folder + "/" + dumpName(prefix, request().version, "dummy_" + rpc::newUuidText());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!::write(fd, "dummy", 5);
        ::close(fd);
    }
    KLOG_INFO("daily crash dump limit reached, marker {}", path);
    return false;
}

bool ExceptionHandler::onMinidump(const std::string& dumpFolder, const std::string& id,
                                  bool succeeded) {
    const std::string from = dumpFolder + "/" + id + ".dmp";
    const std::string to =
        dumpFolder + "/" + dumpName(request().value(kPrefixValue), request().version, id);
    if (std::rename(from.c_str(), to.c_str()) == 0)
        KLOG_INFO("crash dump written: {}", to);
    return succeeded;
}

std::string runModePrefix() {
    try {
        const RunMode mode = getRunMode(parseCommandLine(processCommandLine(::getpid())));
        if (mode == kModeWatchdog)
            return "watchdog_";
        if (mode == kModeDispatcher)
            return "dispatcher_";
    } catch (const std::exception&) {
    }
    return {};
}

cfg::ConfigType dumpCounterConfig(const std::string& prefix) {
    // The dispatcher's dumps are system dumps, which the dump sender counts in the watchdog's
    // settings: counted there, they are limited like the watchdog's.
    return prefix.empty() ? cfg::Main : cfg::Watchdog;
}

std::string localDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

bool dailyLimitReached(cfg::LiveConfig& settings) {
    return dailyLimitReached(settings, localDate());
}

bool dailyLimitReached(cfg::LiveConfig& settings, const std::string& today) {
    const std::string date = jsonToString(settings.get("lastDumpSendDate", today));
    if (date != today) {
        settings.set("lastDumpSendDate", today);
        settings.set("dumpsSent", 0);
        settings.flush();
    }
    return jsonToInt(settings.get("dumpsSent", 0)) >= kDailyLimit;
}

void clearCrashingMarker() {
    deleteRegistryTree(kCrashingKey);
}

}  // namespace kvl
