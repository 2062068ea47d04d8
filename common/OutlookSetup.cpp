#include "common/OutlookSetup.h"

#include <exception>

#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "utils/ServiceFilesystem.h"

namespace kvl {

namespace {

constexpr std::uint32_t kLoadAtStartup = 3;
constexpr const char* kAddinTitle = "Tavrin Outlook Integration";

}  // namespace

std::string outlookAddinManifest(const std::string& installFolder) {
    std::string folder = installFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // An absolute folder already begins with the URL's root slash.
    const std::string prefix = !folder.empty() && folder.front() == '/' ? "file://" : "file:///";
    return prefix + folder + "/TavrinOutlookAddin.vsto|vstolocal";
}

void registerOutlookAddin(bool force) {
    registerOutlookAddin(force, ServiceFilesystem::installDir());
}

void registerOutlookAddin(bool force, const std::string& installFolder) {
    using ext::RegRoot;
    KLOG_INFO("Registering Outlook Addin");
    ext::reg_set_string(RegRoot::CurrentUser, outlookAddinRegistryKey, "Description", kAddinTitle);
    ext::reg_set_string(RegRoot::CurrentUser, outlookAddinRegistryKey, "FriendlyName", kAddinTitle);
    ext::reg_set_string(RegRoot::CurrentUser, outlookAddinRegistryKey, "Manifest",
                        outlookAddinManifest(installFolder));
    bool write = force;
    try {
        write = write || ext::reg_get_dword(RegRoot::CurrentUser, outlookAddinRegistryKey,
                                            outlookAddinLoadBehaviorValue) == 0;
    } catch (const std::exception&) {
        write = true;
    }
    if (write)
        ext::reg_set_dword(RegRoot::CurrentUser, outlookAddinRegistryKey,
                           outlookAddinLoadBehaviorValue, kLoadAtStartup);
}

void disableOutlookAddin() {
    using ext::RegRoot;
    KLOG_INFO("Disabling Outlook Addin");
    try {
        if (!ext::reg_value_exists(RegRoot::CurrentUser, outlookAddinRegistryKey,
                                   outlookAddinLoadBehaviorValue))
            return;
        const std::uint32_t value = ext::reg_get_dword(
            RegRoot::CurrentUser, outlookAddinRegistryKey, outlookAddinLoadBehaviorValue);
        ext::reg_set_dword(RegRoot::CurrentUser, outlookAddinRegistryKey,
                           outlookAddinLoadBehaviorValue, value == kLoadAtStartup ? 0 : value);
    } catch (const std::exception&) {
    }
}

}  // namespace kvl
