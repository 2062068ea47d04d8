#pragma once

// The registration of the Outlook integration's components.
//
// The current user's registration of the maker's Outlook add-in: the add-in key under the user's
// hive ("SOFTWARE\Microsoft\Office\Outlook\Addins\TavrinOutlookAddin") with its description, its
// manifest in the install folder and its load behaviour (3 loads it at Outlook's start, 0 leaves
// it off). The Outlook worker calls these in the user's own session when it starts and whenever
// the machine-wide switch changes.
//
// The machine-wide part, run by the root modes (the Outlook integration switch, the service's
// installation and removal): the presence program's COM interface keys and its IM provider key
// (the classes root is "Software\Classes" of the machine hive), the runs of the presence program
// "TavrinOutlookIntegration" of the install folder with "--install_admin" and "--uninstall_admin",
// and the killing of the integration's processes.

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

// The presence program and the image names of the integration's processes, compared exactly.
inline constexpr const char* presenceProgramName = "TavrinOutlookIntegration";
inline constexpr const char* syncProgramName = "TavrinOutlookSync";

// Writes the interface keys of the three COM interfaces whose unnamed value is missing (an
// interface registered already, by this or another product, is left alone), then starts the
// presence program with "--install_admin", detached. A presence program that cannot be started
// throws ext::Exception, which these operations leave to their callers: the steps after it are
// not run.
void registerOutlookIntegrationTypeLib();
void registerOutlookIntegrationTypeLib(const std::string& installFolder);
// Starts the presence program with "--uninstall_admin" (ext::Exception when it cannot be started,
// and nothing else is done), then deletes the type library entry when it names this
// installation's "UC.dll" (letter case ignored). The interface keys stay.
void unregisterOutlookIntegrationTypeLib();
void unregisterOutlookIntegrationTypeLib(const std::string& installFolder);
// The IM provider key "SOFTWARE\Wow6432Node\IM Providers\TavrinIMIntegration" of the machine hive.
void registerImProvider();
void unregisterImProvider();
// Deletes the add-in key of the machine hive. The users' own keys stay: in each user's session
// the Outlook worker turns them off (disableOutlookAddin) while the switch is off. Never throws.
void unregisterOutlookAddin();
// Kills every process of the machine whose image name is exactly one of the integration's; one
// that cannot be killed is logged and skipped. Never throws.
void killOutlookIntegrationProcesses();

}  // namespace kvl
