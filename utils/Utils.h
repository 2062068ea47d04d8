#pragma once

// Small helpers the run modes share: phone numbers, hotkey key names, the hosts-file check, the
// system gate and report at start-up, the debugger check and shortening of texts for log lines.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <unordered_map>

#include "logging/Strings.h"

namespace kvl {

// Keeps ASCII digits, letters and "+*#()" up to the first NUL or line feed; drops everything else.
std::string sanitizePhoneNumber(const std::string& text);

// Percent-decodes the text (percentDecode: "+" stays "+") and sanitizes the result.
std::string decodePhoneNumber(const std::string& text);

// Key names of hotkey combinations ("CTRL", "F5", "A", ...) to X keysym codes; built once,
// read-only.
const std::unordered_map<std::string, std::int32_t>& keyNameTable();

// The code of an exact (case-sensitive) key name, or 0 when there is no such key.
std::int32_t keyCodeByName(const std::string& name);

// The key name of a code, or the empty text when the table has none.
std::string keyNameByCode(std::int32_t code);

// The first line of a hosts file that maps the address to the host name (the host name compared
// case-insensitively; further aliases and comments after it don't matter), trimmed; nothing when
// no line matches or the stream is not readable.
std::optional<std::string> findHostsLine(std::istream& hosts, const std::string& address,
                                         const std::string& hostName);

// Whether the operating system may run the program (by osProductVersion): only major versions
// 1 to 5 are refused.
bool isOsVersionSupported();
// The same decision for a given product version text (e.g. "12" or "6.1").
bool isOsVersionSupported(const std::string& productVersion);

// Writes the system report at start-up: OS, total memory, cpu threads and model (severity 2).
void logSystemInfo();

// Whether a debugger (a tracer) is attached to this process; false, after logging, when that can't
// be told.
bool isDebuggerAttached();

}  // namespace kvl
