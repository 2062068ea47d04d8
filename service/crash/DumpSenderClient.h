#pragma once

// Starting the crash-dump sender: each start is a detached "korvel --dumpSender" process, started
// only when its folder holds dumps to send.

#include <string>

namespace kvl {

// Starts the sender for the running account's own dumps (system: the system side's, counted in
// the watchdog's settings) when there are any; true when it was started.
bool launchOwnDumpSender(bool system, const std::string& executable = {});
// Starts the sender for another application's dump folder when it holds dumps to send.
bool launchDumpSender(const std::string& appName, const std::string& dumpFolder,
                      const std::string& version, const std::string& executable = {});

}  // namespace kvl
