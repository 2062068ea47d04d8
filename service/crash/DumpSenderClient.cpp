#include "service/crash/DumpSenderClient.h"

#include <string>
#include <vector>

#include "config/LiveConfig.h"
#include "ext/proc/Process.h"
#include "logging/Log.h"
#include "platform/Platform.h"
#include "service/crash/DumpSender.h"
#include "utils/Constants.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

bool startSender(const std::vector<std::string>& argv) {
    int error = 0;
    if (ext::spawn_detached(argv, &error) != 0) {
        KLOG_ERROR("couldn't start the dump sender {}: error {}", argv.front(), error);
        return false;
    }
    return true;
}

std::string senderExecutable(const std::string& executable) {
    return executable.empty() ? platform::baseDir() + "/korvel" : executable;
}

}  // namespace

bool launchOwnDumpSender(bool system, const std::string& executable) {
    if (!hasDumpsToSend(ownDumpFolder()))
        return false;
    // The system side records its version in the watchdog's settings, where its dumps count.
    cfg::LiveConfig& settings = dumpSenderSettings(system);
    const std::string recorded = jsonToString(settings.get("version", "oldVersion"));
    const std::string dumpVersion = (system ? std::string(sysAppPrefix) : std::string()) + recorded;
    const bool started = startSender({senderExecutable(executable), std::string(dumpSenderOption),
                                      std::string(dumpVersionOption) + dumpVersion});
    settings.set("version", KORVEL_VERSION_TEXT);
    return started;
}

bool launchDumpSender(const std::string& appName, const std::string& dumpFolder,
                      const std::string& version, const std::string& executable) {
    if (!hasDumpsToSend(dumpFolder))
        return false;
    const std::vector<std::string> arguments = {
        std::string(dumpSenderOption), std::string(dumpVersionOption) + version,
        std::string(dumpAppOption) + appName, std::string(dumpFolderOption) + dumpFolder};
    std::string joined;
    for (const std::string& argument : arguments)
        joined += (joined.empty() ? "" : ", ") + argument;
    KLOG_INFO("Launching dump sender process with args: {}", joined);
    std::vector<std::string> argv = {senderExecutable(executable)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return startSender(argv);
}

}  // namespace kvl
