#include "integrations/headset/linux/HidUdevRule.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "ext/ProcessHandle.h"
#include "ext/file/FileContent.h"
#include "ext/proc/Process.h"
#include "integrations/headset/HidSupportedDevice.h"
#include "logging/Log.h"

namespace hi {

namespace {

constexpr const char* kDefaultRulesFolder = "/etc/udev/rules.d";

bool customFolder() {
    const char* folder = std::getenv("KORVEL_UDEV_RULES_DIR");
    return folder && *folder;
}

constexpr int kUdevadmWaitMs = 30000;

// Runs udevadm with the arguments where it is installed and a udev daemon runs.
void udevadm(const char* arguments) {
    const char* program = nullptr;
    for (const char* path : {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"})
        if (::access(path, X_OK) == 0)
            program = path;
    if (program == nullptr || ::access("/run/udev/control", F_OK) != 0)
        return;
    ExtWinProcess* process = nullptr;
    const int rc = ext_popen(program, arguments, "/", "", &process);
    if (rc < 0) {
        KLOG_ERROR("couldn't run 'udevadm {}': ext_popen() returned {}", arguments, rc);
        return;
    }
    ext::ProcessHandle handle(process);
    try {
        const int status = handle.wait(kUdevadmWaitMs);
        if (status != 0)
            KLOG_WARN("'udevadm {}' exited with status {}", arguments, status);
    } catch (const std::exception& e) {
        KLOG_ERROR("'udevadm {}' did not finish: {}", arguments, e.what());
    }
}

void applyRules() {
    if (customFolder())
        return;
    udevadm("control --reload");
    udevadm("trigger --subsystem-match=hidraw --action=change");
}

}  // namespace

std::string hidUdevRuleText() {
    std::string text =
        "# Korvel: the user at the seat may use the hidraw nodes of supported headsets,\n"
        "# speakerphones and busy lights.\n";
    std::set<std::int32_t> written;
    auto add = [&](std::int32_t vendorId) {
        // Rows matched by name carry no vendor; every product of a vendor is covered.
        if (vendorId == 0 || vendorId > 0xFFFF || !written.insert(vendorId).second)
            return;
        // The HID device's name is "bus:vendor:product.instance" on every bus (USB, Bluetooth).
        text += fmt::format(
            "SUBSYSTEM==\"hidraw\", KERNELS==\"????:{:04X}:????.????\", TAG+=\"uaccess\"\n",
            vendorId);
    };
    for (const HidSupportedDevice& row : supportedDevices())
        add(row.vendorId);
    add(kBusylightVendor);
    return text;
}

std::string hidUdevRulePath() {
    const std::string folder =
        customFolder() ? std::getenv("KORVEL_UDEV_RULES_DIR") : kDefaultRulesFolder;
    return folder + "/" + kHidUdevRuleFile;
}

bool installHidUdevRule() {
    const std::string path = hidUdevRulePath();
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    // An administrator masks a rule with a link to /dev/null: the link is replaced, never followed.
    try {
        ext::write_file_atomic(path, hidUdevRuleText(), 0644, ext::FileModeRule::Always,
                               ext::FileLinkRule::ReplaceLink);
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't write the udev rule '{}': {}", path, std::strerror(errno));
        return false;
    }
    KLOG_INFO("udev rule '{}' written", path);
    applyRules();
    return true;
}

bool removeHidUdevRule() {
    const std::string path = hidUdevRulePath();
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        KLOG_ERROR("couldn't remove the udev rule '{}': {}", path, std::strerror(errno));
        return false;
    }
    applyRules();
    return true;
}

}  // namespace hi
