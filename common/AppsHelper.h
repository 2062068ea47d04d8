#pragma once

// The maker's two desktop applications, Palvane and q-lark: whether each is installed and how to
// start it. An application is installed when one of its fixed installation places holds its
// executable: under the program-files known folder for every user, or (Palvane) under the user's
// local application-data folder. Stateless; any thread.

#include <string>

namespace kvl {

// The application types; the numbers are stable.
constexpr int kPalvaneApp = 0;
constexpr int kQLarkApp = 1;
constexpr int kOtherApp = 2;

// kPalvaneApp for "palvane", kQLarkApp for "q-lark" (any letter case, nothing else around them),
// kOtherApp for every other name.
int getAppType(const std::string& appName);

// The first existing installation place of the application, empty when none exists.
std::string getPalvaneAppPath();
std::string getQLarkAppPath();

// Whether the application of the type is installed; false for kOtherApp.
bool isAppInstalled(int appType);

// Starts the installed application of the type detached from the caller (its own argument vector
// with no arguments, no shell; the caller's environment and working folder), so that it keeps
// running when the caller ends. A failure is logged ("Unable to start application error: {}") and
// not reported; kOtherApp does nothing.
void startApplication(int appType);

}  // namespace kvl
