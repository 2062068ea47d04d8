#pragma once

// The udev rule that gives the user at the seat access to the hidraw nodes of the devices the
// headset integration drives (the vendors of the supported-device table and the busy lights),
// which are otherwise root's. installsvc writes it, removesvc deletes it. Its folder is
// /etc/udev/rules.d, or $KORVEL_UDEV_RULES_DIR when set (udev is then not told).

#include <string>

namespace hi {

constexpr const char* kHidUdevRuleFile = "70-korvel-headsets.rules";

// The rule's text: one line per vendor, in the order the vendors first appear in the table.
std::string hidUdevRuleText();
// The rule file's path.
std::string hidUdevRulePath();

// Writes the rule and has udev reload its rules and apply them to present hidraw nodes; a failure
// is logged and reported as false.
bool installHidUdevRule();
// Deletes the rule (nothing when it is not there) and has udev reload.
bool removeHidUdevRule();

}  // namespace hi
