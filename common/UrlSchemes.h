#pragma once

// Korvel as the handler of the URL schemes "callto", "sip", "tel", "tavrin", "q-lark" and "qlark":
// the machine-wide registration (installed with the system service, removed with it) and the
// clean-up of old per-user registrations (at the first start of a build in a user's session).
//
// Two layers carry it. The registry store holds the classes ("Software\Classes" of the machine
// hive: each scheme a URL protocol class, the programmatic identifiers "Korvel.tavrin" and
// "Korvel.qlark" with icon and command, and the application's capabilities). The desktop reaches
// the program through freedesktop desktop entries: "korvel-tavrin.desktop" (callto, sip, tel,
// tavrin) and "korvel-qlark.desktop" (q-lark, qlark) in the applications folder of the first
// XDG_DATA_DIRS entry, named the default handlers in the mimeapps.list of the first
// XDG_CONFIG_DIRS entry; update-desktop-database, when installed, refreshes the folder's cache.
//
// None of the operations throws: a failing entry is logged and the next one is still done.

#include <string>
#include <vector>

#include "ext/registry/RegistryStore.h"

namespace kvl {

struct RegistryValueEntry {
    ext::RegRoot root;
    std::string key;
    std::string name;  // empty: the key's unnamed value
    std::string data;  // written as REG_SZ
};

struct RegistryRemovalEntry {
    ext::RegRoot root;
    std::string key;
    std::string name;  // empty: the key itself (which must have no subkeys left)
};

// The tables, built for the program at the given path.
std::vector<RegistryValueEntry> machineClassEntries(const std::string& executablePath);
std::vector<RegistryRemovalEntry> machineClassRemovals();

// The command of the programmatic identifiers and of the desktop entries' Exec line.
std::string schemeCommandText(const std::string& executablePath);
// The Exec value of a desktop entry starting the program with the URL as its one argument: the
// path as it is when it needs no quoting, else quoted as the desktop entry rules say.
std::string desktopExecLine(const std::string& executablePath);

// Writes the classes and the desktop entries for the running executable, then notifies the desktop.
void setMachineClasses();
void setMachineClasses(const std::string& executablePath);
// Removes them again (the "callto", "sip" and "tel" classes themselves and the key
// "Software\Korvel" stay); other programs' handlers in the defaults stay.
void unsetMachineClasses();
// Empties the user's own "tavrin", "qlark", "q-lark" and Korvel classes and drops the user's
// defaults for "tavrin", "q-lark" and "qlark", which would hide the machine-wide ones; the user's
// "callto", "sip" and "tel" choices stay.
void setUserClasses();

}  // namespace kvl
