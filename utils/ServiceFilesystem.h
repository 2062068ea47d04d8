#pragma once

// Where the program's files live. Every call computes its answer afresh; no function throws except
// sanitizeWritableDir. Paths are UTF-8 with '/' as the separator.

#include <string>

#include "ext/Exception.h"

namespace ServiceFilesystem {

// The full path of the running executable; empty (error logged) when it cannot be read.
std::string executablePath();
// The folder of the executable (the path cut at its last '/'); empty when it cannot be read.
std::string baseDir();
// Whether the process is the system side of the product (session 0: the service host, the
// dispatcher, the watchdog, and the maintenance modes run by root): a process that runs as root,
// whichever login session it was started from (sudo in a terminal of a desktop places it in the
// user's). A per-session instance never runs as root. The one rule for the writable folder, which
// kvl_platform_writable_dir follows too.
bool isSystemSide();
// The writable folder: in a user's session ${XDG_CONFIG_HOME:-$HOME/.config}/Tavrin/Korvel (mode
// 0700); on the system side the machine-wide folder ${KORVEL_SYSTEM_DIR:-/var/lib/tavrin/korvel}.
// Created with its parents when missing; a failure is logged and the path given all the same.
std::string writableDir();
// "resources" and "scripts" beside the executable; never created.
std::string resourcesDir();
std::string scriptsDir();
// "crash_dumps" in the writable folder, created when missing.
std::string crashDumpsDir();
// The folder the product is installed in: the folder of the running executable.
std::string installDir();

// Removes from the writable folder the files the program itself leaves behind (log files and
// rotated logs, temporary files, dumps and archives: names ending in .txt, .log, .tmp, .dmp, .zip
// or .old) whose last write is more than lifespanDays old. Settings files, their ".backup" copies,
// every other kind of file, folders and links are never removed, whatever their age. Throws
// ext::Exception "ext_enumdir() returned {}" when the folder cannot be listed; a file that cannot
// be examined or removed is logged and skipped.
void sanitizeWritableDir(int lifespanDays);

}  // namespace ServiceFilesystem
