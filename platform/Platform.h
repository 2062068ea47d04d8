#pragma once

// The platform facade: the program's own folders and a few facts of the machine, as texts and
// exceptions. Folders that cannot change while the process runs are computed once (a failed first
// attempt is tried again on the next call).

#include <nlohmann/json.hpp>
#include <string>

namespace platform {

constexpr const char* kLoopbackAddress = "127.0.0.1";

// The full path of the running executable; ext::Exception "platform routine returned -10".
std::string executablePath();
// Its folder; ext::Exception "platform routine returned -10" when unknown.
std::string baseDir();
std::string cachedBaseDir();
// "updates" beside the executable's folder.
std::string updatesDir();
// "resources" inside the executable's folder.
std::string resourcesDir();
// The per-user writable folder (kvl_platform_writable_dir); std::runtime_error "platform routine
// returned {}" with its code.
std::string writableDir();
// "crash_dumps" in the writable folder, created when missing (-10003 when it cannot be).
std::string crashDumpsDir();

// The version text of a file ("major.minor.build"); "0.0.0" when it has no readable version.
std::string fileVersion(const std::string& path);

// The installed telephony integrations (kvl_platform_get_versions); an empty object when none is
// installed or the answer cannot be read.
nlohmann::json integrationVersions();

// The displays as a JSON array of objects with "id", "x", "y", "width", "height", "name", "desc"
// and "primary" (boolean), at most 10; ext::Exception "ext_displayinfo() returned {}" with the code
// when they cannot be read (-5 in a program that installed no display source, e.g. without the
// desktop library).
nlohmann::json displays();

// True when the hosts file (hostsFilePath) maps the local integration host name (the machine's
// "local_host_name" setting, wss::localHostName, which the endpoint's certificate and the
// instances' address follow too) to 127.0.0.1, adding or repairing the entry when needed (line
// "127.0.0.1<tab>host"); false with a log line when the file cannot be read or written. Never
// throws.
bool ensureHostsEntry(const std::string& host);

}  // namespace platform
