#pragma once

// Keeps a second instance of a run mode out: each long-running mode claims its name in the
// per-session scope at start, and one that finds its name taken does not start. The claim lasts
// until releaseAll or the end of the process (however it ends). Any thread may call.

#include <string>

namespace kvl {

// The prefix of the run modes' instance names: "com.tavrin.desktop-integration." followed by
// "service", "svchost", "dispatcher", "watchdog", "dummywss", "proxyex", "updater" or
// "service.senderMode".
constexpr const char* kInstanceNamePrefix = "com.tavrin.desktop-integration.";

// kInstanceNamePrefix followed by the mode's word.
std::string instanceName(const std::string& mode);

class SingleInstanceGuard {
  public:
    // True when this process now holds the name, false when another holder (in this or another
    // process of the session) has it. A claim that fails for any other reason (the runtime folder
    // cannot be created, say) counts as held, so that the run mode still starts.
    static bool acquire(const std::string& name);

    // Gives back every name this process holds; later acquire calls work again.
    static void releaseAll();
};

}  // namespace kvl
