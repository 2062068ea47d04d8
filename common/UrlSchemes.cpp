#include "common/UrlSchemes.h"

#include <array>
#include <exception>

#include "common/platform/DesktopSchemes.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/ServiceFilesystem.h"

namespace kvl {

namespace {

using ext::RegRoot;

constexpr std::array<const char*, 6> kSchemes = {"callto", "sip",    "tel",
                                                 "tavrin", "q-lark", "qlark"};
constexpr const char* kClasses = "Software\\Classes\\";
constexpr const char* kCapabilities = "Software\\Korvel\\Capabilities";
constexpr const char* kUrlAssociations = "Software\\Korvel\\Capabilities\\URLAssociations";

// The programmatic identifier of a scheme: the maker's q-lark schemes have their own.
const char* progIdOf(const std::string& scheme) {
    return scheme == "q-lark" || scheme == "qlark" ? "Korvel.qlark" : "Korvel.tavrin";
}

}  // namespace

std::string schemeCommandText(const std::string& executablePath) {
    return "\"" + executablePath + "\" \"%1\"";
}

std::vector<RegistryValueEntry> machineClassEntries(const std::string& executablePath) {
    const std::string folder = parentFolder(executablePath);
    const std::string command = schemeCommandText(executablePath);
    std::vector<RegistryValueEntry> entries;
    const auto add = [&entries](const std::string& key, const std::string& name,
                                const std::string& data) {
        entries.push_back({RegRoot::LocalMachine, key, name, data});
    };
    for (const char* scheme : kSchemes)
        add(kClasses + std::string(scheme), "", std::string("URL:") + scheme);
    for (const char* scheme : kSchemes)
        add(kClasses + std::string(scheme), "URL Protocol", "");
    for (const auto& [progId, icon] :
         {std::pair<const char*, const char*>{"Korvel.tavrin", "tavrin.ico"},
          {"Korvel.qlark", "q-lark.ico"}}) {
        const std::string key = kClasses + std::string(progId);
        add(key, "", "");
        add(key + "\\DefaultIcon", "", joinPath(folder, icon));
        add(key + "\\shell", "", "");
        add(key + "\\shell\\open", "", "");
        add(key + "\\shell\\open\\command", "", command);
    }
    add("Software\\Korvel", "", "");
    add(kCapabilities, "", "");
    add(kCapabilities, "ApplicationName", "Korvel");
    add(kCapabilities, "ApplicationDescription", "Tavrin Selvard");
    add(kUrlAssociations, "", "");
    for (const char* scheme : kSchemes)
        add(kUrlAssociations, scheme, progIdOf(scheme));
    add("Software\\RegisteredApplications", "Korvel", kCapabilities);
    return entries;
}

std::vector<RegistryRemovalEntry> machineClassRemovals() {
    std::vector<RegistryRemovalEntry> entries;
    const auto key = [&entries](const std::string& path) {
        entries.push_back({RegRoot::LocalMachine, path, ""});
    };
    const auto value = [&entries](const std::string& path, const std::string& name) {
        entries.push_back({RegRoot::LocalMachine, path, name});
    };
    for (const char* scheme : kSchemes)
        key(kClasses + std::string(scheme) + "\\DefaultIcon");
    for (const char* scheme : kSchemes) {
        const std::string base = kClasses + std::string(scheme);
        key(base + "\\shell\\open\\command");
        key(base + "\\shell\\open");
        key(base + "\\shell");
        // The classes other programs handle as well stay.
        if (std::string(scheme) != "callto" && std::string(scheme) != "sip" &&
            std::string(scheme) != "tel")
            key(base);
    }
    for (const char* progId : {"Korvel.tavrin", "Korvel.qlark"}) {
        const std::string base = kClasses + std::string(progId);
        key(base + "\\shell\\open\\command");
        key(base + "\\shell\\open");
        key(base + "\\shell");
        key(base + "\\DefaultIcon");
        key(base);
    }
    value("Software\\RegisteredApplications", "Korvel");
    key(kUrlAssociations);
    for (const char* scheme : kSchemes)
        value(kUrlAssociations, scheme);
    value(kCapabilities, "ApplicationDescription");
    value(kCapabilities, "ApplicationName");
    key(kCapabilities);
    return entries;
}

void setMachineClasses() {
    setMachineClasses(ServiceFilesystem::executablePath());
}

void setMachineClasses(const std::string& executablePath) {
    KLOG_INFO("setting HKLM\\Software\\Classes entries");
    for (const RegistryValueEntry& entry : machineClassEntries(executablePath)) {
        KLOG_DEBUG("setting registry value '{}\\{}' to '{}'", entry.key, entry.name, entry.data);
        try {
            ext::reg_set_string(entry.root, entry.key, entry.name, entry.data);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't set registry value '{}\\{}': {}", entry.key, entry.name, e.what());
        }
    }
    schemes::installDesktopEntries(desktopExecLine(executablePath),
                                   joinPath(parentFolder(executablePath), "tavrin.ico"),
                                   joinPath(parentFolder(executablePath), "q-lark.ico"));
    schemes::notifyDesktop();
}

void unsetMachineClasses() {
    KLOG_INFO("unsetting HKLM\\Software\\Classes entries");
    for (const RegistryRemovalEntry& entry : machineClassRemovals()) {
        KLOG_DEBUG("deleting registry value '{}\\{}'", entry.key, entry.name);
        try {
            if (entry.name.empty())
                ext::reg_delete_key(entry.root, entry.key);
            else
                ext::reg_delete_value(entry.root, entry.key, entry.name);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't delete registry value '{}\\{}': {}", entry.key, entry.name,
                       e.what());
        }
    }
    schemes::removeDesktopEntries();
    schemes::notifyDesktop();
}

void setUserClasses() {
    KLOG_INFO("cleaning old values");
    for (const char* key : {"Software\\Classes\\tavrin", "Software\\Classes\\qlark",
                            "Software\\Classes\\q-lark", "Software\\Classes\\Korvel.tavrin",
                            "Software\\Classes\\Korvel.qlark", "Software\\Korvel\\Capabilities"})
        deleteRegistryTree(key);
    ext::reg_delete_value(RegRoot::CurrentUser, "Software\\RegisteredApplications", "Korvel");
    // The user's defaults are read as they are: no cache of the desktop needs a refresh.
    schemes::dropUserDefaults({"tavrin", "q-lark", "qlark"});
}

}  // namespace kvl
