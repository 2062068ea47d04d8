#pragma once

// The current user's registration of the maker's Outlook add-in: the add-in key under the user's
// hive ("SOFTWARE\Microsoft\Office\Outlook\Addins\TavrinOutlookAddin") with its description, its
// manifest in the install folder and its load behaviour (3 loads it at Outlook's start, 0 leaves
// it off). The Outlook worker calls these in the user's own session when it starts and whenever
// the machine-wide switch changes.

#include <string>

namespace kvl {

inline constexpr const char* outlookAddinRegistryKey =
    "SOFTWARE\\Microsoft\\Office\\Outlook\\Addins\\TavrinOutlookAddin";
inline constexpr const char* outlookAddinLoadBehaviorValue = "LoadBehavior";

// The manifest value: the file URL of "TavrinOutlookAddin.vsto" in the folder, "|vstolocal" after
// it.
std::string outlookAddinManifest(const std::string& installFolder);

// Writes the description, friendly name and manifest, and sets the load behaviour to 3 when it is
// missing, not a DWORD or 0, or when force is set; another present value is kept. Failed writes
// leave the value missing and are not reported.
void registerOutlookAddin(bool force);
// The same with the manifest in the given folder.
void registerOutlookAddin(bool force, const std::string& installFolder);

// Turns a load behaviour of 3 into 0; any other value, or none, is left as it is. Never throws.
void disableOutlookAddin();

}  // namespace kvl
