#include "common/OutlookSetup.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <vector>

#include "ext/Exception.h"
#include "ext/proc/ProcessList.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/ServiceFilesystem.h"

namespace kvl {

namespace {

constexpr std::uint32_t kLoadAtStartup = 3;
constexpr const char* kAddinTitle = "Tavrin Outlook Integration";

constexpr const char* kInterfaceRoot = "Software\\Classes\\WOW6432Node\\Interface\\";
constexpr const char* kTypeLibId = "{B9AA1F11-F480-4054-A84E-B5D9277E40A8}";
constexpr const char* kTypeLibVersion = "1.0";
constexpr const char* kProxyStubClsid = "{00020424-0000-0000-C000-000000000046}";
constexpr const char* kTypeLibEntry =
    "Software\\Classes\\WOW6432Node\\TypeLib\\{B9AA1F11-F480-4054-A84E-B5D9277E40A8}\\1."
    "0\\0\\Win32";
constexpr const char* kImProviderKey = "SOFTWARE\\Wow6432Node\\IM Providers\\TavrinIMIntegration";

struct ComInterface {
    const char* name;
    const char* id;
};
constexpr std::array<ComInterface, 3> kInterfaces = {{
    {"IUCOfficeIntegration", "{6A222195-F65E-467F-8F77-EB180BD85288}"},
    {"ILyncClient", "{C413A27F-601E-4261-B9E3-0EB966F4E7D1}"},
    {"IAutomation", "{2EDAF003-14A6-4FAF-8A72-99526D048D63}"},
}};

// Starts the presence program of the folder with one argument, detached: nothing waits for it or
// looks at its exit code. Throws ext::Exception when it is missing or cannot be started.
void startPresenceProgram(const std::string& installFolder, const char* argument) {
    const std::string program = joinPath(installFolder, presenceProgramName);
    int error = 0;
    if (ext::spawn_detached({program, argument}, &error) < 0)
        throw ext::Exception("couldn't start '{}' {}: {}", program, argument, std::strerror(error));
}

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

void registerOutlookIntegrationTypeLib() {
    registerOutlookIntegrationTypeLib(ServiceFilesystem::installDir());
}

void registerOutlookIntegrationTypeLib(const std::string& installFolder) {
    using ext::RegRoot;
    KLOG_INFO("registering Outlook Integration TypeLib");
    for (const ComInterface& item : kInterfaces) {
        const std::string key = std::string(kInterfaceRoot) + item.id;
        if (ext::reg_value_exists(RegRoot::LocalMachine, key, ""))
            continue;
        ext::reg_set_string(RegRoot::LocalMachine, key, "", item.name);
        ext::reg_set_string(RegRoot::LocalMachine, key + "\\ProxyStubClsid32", "", kProxyStubClsid);
        ext::reg_set_string(RegRoot::LocalMachine, key + "\\TypeLib", "", kTypeLibId);
        ext::reg_set_string(RegRoot::LocalMachine, key + "\\TypeLib", "Version", kTypeLibVersion);
    }
    startPresenceProgram(installFolder, "--install_admin");
}

void unregisterOutlookIntegrationTypeLib() {
    unregisterOutlookIntegrationTypeLib(ServiceFilesystem::installDir());
}

void unregisterOutlookIntegrationTypeLib(const std::string& installFolder) {
    using ext::RegRoot;
    KLOG_INFO("unregistering Outlook Integration TypeLib");
    startPresenceProgram(installFolder, "--uninstall_admin");
    try {
        const std::string expected = joinPath(joinPath(installFolder, "UC.dll"), "4");
        const std::string found = ext::reg_get_string(RegRoot::LocalMachine, kTypeLibEntry, "");
        if (toLower(expected) == toLower(found))
            ext::reg_delete_key(RegRoot::LocalMachine, kTypeLibEntry);
    } catch (const std::exception&) {
        // Not registered, or registered by another installation.
    }
}

void registerImProvider() {
    using ext::RegRoot;
    ext::reg_set_string(RegRoot::LocalMachine, kImProviderKey, "ProcessName", presenceProgramName);
    ext::reg_set_string(RegRoot::LocalMachine, kImProviderKey, "FriendlyName",
                        "TavrinIMIntegration");
    ext::reg_set_string(RegRoot::LocalMachine, kImProviderKey, "GUID",
                        "{8B8B8DF0-1BA4-4D99-8184-C653D9B6B158}");
}

void unregisterImProvider() {
    try {
        ext::reg_delete_key(ext::RegRoot::LocalMachine, kImProviderKey);
    } catch (const std::exception&) {
    }
}

void unregisterOutlookAddin() {
    KLOG_INFO("Unregistering Outlook Addin");
    try {
        ext::reg_delete_key(ext::RegRoot::LocalMachine, outlookAddinRegistryKey);
    } catch (const std::exception&) {
    }
}

void killOutlookIntegrationProcesses() {
    static const std::set<std::string> names = {presenceProgramName, syncProgramName};
    std::vector<ProcessEntry> processes;
    try {
        processes = ext::process_list();
    } catch (const std::exception& e) {
        KLOG_ERROR("enumproc exception: {}", e.what());
        return;
    }
    for (const ProcessEntry& process : processes) {
        if (names.count(process.name) == 0)
            continue;
        KLOG_INFO("killing process '{}' pid: {}", process.name, process.pid);
        try {
            ext_pkillid(process.pid);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't kill process {}: {}", process.pid, e.what());
        }
    }
}

}  // namespace kvl
