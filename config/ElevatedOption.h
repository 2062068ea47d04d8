#pragma once

// The elevated relaunch that switches the Outlook integration: the program's own executable with
// "--enable_oi=1" or "--enable_oi=0" through pkexec, which asks for an administrator's consent.

#include <string>

namespace cfg {

// Starts the switch elevated (in the program's folder) and waits up to 10000 ms for it to end.
// False when it cannot be started ("ShellExecuteEx failed with code {}"), when the consent is
// refused or the switch fails (a non-zero exit), or when it has not ended in time
// ("WaitForSingleObject failed with code {}"; it is left running). Blocks the caller meanwhile.
bool enableOiElevated(bool enable);

// The same with the elevation command and the program given (tests).
bool enableOiElevated(bool enable, const char* elevator, const std::string& program, int timeoutMs);

}  // namespace cfg
