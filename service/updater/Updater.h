#pragma once

// The updater's run modes: the periodic --update run that keeps this program and the maker's
// desktop applications current from the three update manifests, the user's --forceUpdate of this
// program, and --allowAutoUpdate, which stores the permission of automatic installs.
//
// Machine-wide values under "Software\Tavrin\Korvel" (writable by administrators only):
//   "allowAutoUpdate"   automatic installs allowed when it contains "true" in any letter case
//   "SilentMode"        when it contains "true", --update and --forceUpdate do nothing
//   "updateHost"        the update server, a host name with an optional ":port"
//                       (default "files.tavrin.example")
//   "updateCaFile"      for test installations: a PEM file of certificates trusted for the update
//                       server and as package signers instead of the built-in ones
//   "updateInstallRoot" for test installations: the root folder of the package database that
//                       packages are installed into and queried from (dpkg --root)

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/updater/updateImpl/UpdateContext.h"

namespace kvl {

// The run's context from the machine-wide values and the program's folders. Builds with the test
// seams take the machine-wide values "updateCaFile" (the authority of the test's update server and
// package signer) and "updateInstallRoot" (a package root of the test's) into it.
UpdateContext machineUpdateContext();

void runUpdate();
void runForceUpdate();
bool storeAllowAutoUpdate(const std::string& value);
bool isAutoUpdateAllowed();
bool hasAllowAutoUpdateValue();

// Start this program elevated with --forceUpdate / --allowAutoUpdate=true|false; true when the
// start was accepted.
bool startForceUpdateProcess();
bool startAllowAutoUpdateProcess(bool allow);

// The downloaded, not yet installed version of this program, for the About dialog; "" when none.
std::string getPendingKorvelUpdateVersion();

// One manifest from the base URL: null when it cannot be fetched in the attempts, the answer is
// not 2xx, is empty, above 4 MiB, or not JSON.
nlohmann::json fetchManifest(const std::string& baseUrl, const std::string& fileName, int attempts,
                             int delaySeconds);

// The random start delay: between 07:00 and 11:59 local time sleeps a uniformly drawn whole number
// of seconds below maxDelay and returns true; at any other hour returns false at once. sleep is
// how the delay passes (tests give their own).
using DelaySleep = std::function<void(std::chrono::seconds)>;
bool randomStartDelay(std::chrono::seconds maxDelay, const DelaySleep& sleep);
bool randomStartDelay(std::chrono::seconds maxDelay);

}  // namespace kvl
