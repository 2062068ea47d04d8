#pragma once

// Facts of the program's installation for the run modes: the port file other local programs read,
// the versions of the maker's telephony integrations, and whether this build starts for the first
// time.

#include <string>

#include <nlohmann/json.hpp>

namespace ServiceEnvironment {

// Replaces the port file "kvlcfg.txt" in the writable folder with text and a line feed. The file is
// written beside and renamed into place, so a reader sees the old or the new text, never a part.
// Failures are logged ("Couldn't open port config file '{}'"), never reported.
void openPortConfig(const std::string& text);

// A JSON string holding the compact object {"TalvexIU": v, "tapidriver": v} with the version of the
// TAPI provider file "tavrintsp.tsp" under the program-files folder ("{}" when it is not
// installed); null when the program-files folder is unknown.
nlohmann::json integrationVersions();

// True when this is the first start, for this user, of an executable whose last-write time differs
// from the one the previous start recorded ("exeTimestamp" under "Software\Korvel" of the user's
// registry hive). Worked out once per process.
bool isFirstLaunch();

}  // namespace ServiceEnvironment
