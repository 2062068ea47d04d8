#include "ext/registry/Registry.h"

#include <exception>

#include "ext/Exception.h"
#include "logging/Log.h"

namespace ext {

namespace {
RegistryStore store(RegRoot root) {
    return RegistryStore::forRoot(root);
}
}  // namespace

std::optional<FileIdentity> reg_hive_identity(RegRoot root) {
    return file_identity(RegistryStore::hivePath(root));
}

bool reg_value_exists(RegRoot root, const std::string& subkey, const std::string& name) {
    RegValue value;
    return store(root).getValue(subkey, name, kRegAnyType, &value) == regerr::kSuccess;
}

void reg_delete_value(RegRoot root, const std::string& subkey, const std::string& name) {
    store(root).deleteValue(subkey, name);
}

void reg_delete_key(RegRoot root, const std::string& subkey) {
    const long rc = store(root).deleteKey(subkey);
    if (rc != regerr::kSuccess)
        throw Exception("RegDeleteKeyW() failed with error {}", rc);
}

std::vector<std::string> reg_enum_subkeys(RegRoot root, const std::string& subkey) {
    std::vector<std::string> names;
    const long rc = store(root).enumSubkeys(subkey, &names);
    if (rc != regerr::kSuccess)
        throw Exception("RegOpenKeyExW failed with error {}", rc);
    KLOG_DEBUG("Found {} subkeys in {}", names.size(), subkey);
    return names;
}

bool reg_set_dword(RegRoot root, const std::string& subkey, const std::string& name,
                   std::uint32_t value) {
    return store(root).setValue(subkey, name, RegValue::ofDword(value)) == regerr::kSuccess;
}

bool reg_set_string(RegRoot root, const std::string& subkey, const std::string& name,
                    const std::string& value) {
    return store(root).setValue(subkey, name, RegValue::ofString(value)) == regerr::kSuccess;
}

std::uint32_t reg_get_dword_or(RegRoot root, const std::string& subkey, const std::string& name,
                               std::uint32_t fallback) {
    RegValue value;
    if (store(root).getValue(subkey, name, regTypeBit(RegType::Dword), &value) != regerr::kSuccess)
        return fallback;
    return static_cast<std::uint32_t>(value.number);
}

std::uint32_t reg_get_dword(RegRoot root, const std::string& subkey, const std::string& name) {
    RegValue value;
    const long rc = store(root).getValue(subkey, name, regTypeBit(RegType::Dword), &value);
    if (rc != regerr::kSuccess)
        throw Exception("RegGetValueW() failed with error {}", rc);
    return static_cast<std::uint32_t>(value.number);
}

std::string reg_get_string(RegRoot root, const std::string& subkey, const std::string& name) {
    RegValue value;
    const long rc = store(root).getValue(subkey, name, regTypeBit(RegType::String), &value);
    if (rc != regerr::kSuccess)
        throw Exception("RegGetValueW() failed with error {}", rc);
    // Registry strings end at their first NUL.
    return value.text.substr(0, value.text.find('\0'));
}

}  // namespace ext

namespace kvl {

using ext::RegistryStore;
using ext::RegRoot;
using ext::RegType;
using ext::RegValue;
namespace regerr = ext::regerr;

bool deleteRegistryTree(const std::string& subkey) {
    return RegistryStore::forRoot(RegRoot::CurrentUser).deleteTree(subkey) == regerr::kSuccess;
}

bool setUserDword(const std::string& subkey, const std::string& name, std::uint32_t value) {
    return ext::reg_set_dword(RegRoot::CurrentUser, subkey, name, value);
}

bool setMachineString(const std::string& subkey, const std::string& name,
                      const std::string& value) {
    return ext::reg_set_string(RegRoot::LocalMachine, subkey, name, value);
}

std::optional<std::uint32_t> getUserDword(const std::string& subkey, const std::string& name) {
    RegValue value;
    if (RegistryStore::forRoot(RegRoot::CurrentUser)
            .getValue(subkey, name, ext::regTypeBit(RegType::Dword), &value) != regerr::kSuccess)
        return std::nullopt;
    return static_cast<std::uint32_t>(value.number);
}

std::optional<std::string> getMachineString(const std::string& subkey, const std::string& name) {
    RegValue value;
    if (RegistryStore::forRoot(RegRoot::LocalMachine)
            .getValue(subkey, name, ext::regTypeBit(RegType::String), &value) != regerr::kSuccess)
        return std::nullopt;
    return value.text.substr(0, value.text.find('\0'));
}

void cleanPerUserInstallations() {
    static const char* const kProducts[] = {"Tavrin Selvard", "Tavrin Headset Integration",
                                            "Tavrin Outlook Integration", "Tavrin Screen Sharing"};
    static const std::string kProductsKey = "SOFTWARE\\Microsoft\\Installer\\Products\\";
    static const std::string kMarkerKey = "Software\\Korvel";

    if (ext::reg_value_exists(RegRoot::CurrentUser, kMarkerKey, "isCleared") &&
        ext::reg_get_dword_or(RegRoot::CurrentUser, kMarkerKey, "isCleared", 0) == 1)
        return;

    std::vector<std::string> subkeys;
    try {
        subkeys = ext::reg_enum_subkeys(RegRoot::CurrentUser, kProductsKey);
    } catch (const std::exception& e) {
        KLOG_ERROR("error: {}", e.what());
        return;
    }
    for (const auto& name : subkeys) {
        const std::string keyPath = kProductsKey + name;
        try {
            const std::string product =
                ext::reg_get_string(RegRoot::CurrentUser, keyPath, "ProductName");
            for (const char* wanted : kProducts) {
                if (product != wanted)
                    continue;
                KLOG_DEBUG("Removing ProductName: {}", product);
                const long rc = RegistryStore::forRoot(RegRoot::CurrentUser).deleteKeyTree(keyPath);
                if (rc != regerr::kSuccess)
                    throw ext::Exception("RegDeleteTreeW() failed with error {}", rc);
                break;
            }
        } catch (const std::exception& e) {
            KLOG_INFO("Unable to process ProductKey {} in {}, reason: {}", name, keyPath, e.what());
        }
    }
    try {
        ext::reg_set_dword(RegRoot::CurrentUser, kMarkerKey, "isCleared", 1);
    } catch (const std::exception& e) {
        KLOG_ERROR("error: {}", e.what());
    }
}

}  // namespace kvl
