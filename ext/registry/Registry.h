#pragma once

// Registry access of the program: the ext:: group (any root, exceptions or defaults) and the
// optional-result group with fixed roots. Key paths use '\' between levels; see RegistryStore.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ext/file/FileContent.h"
#include "ext/registry/RegistryStore.h"

namespace ext {

// What tells one state of the hive from another: it differs after every write to the hive (the
// identity of its file, which each write replaces); nullopt while the hive has no file.
std::optional<FileIdentity> reg_hive_identity(RegRoot root);

// True when the key exists and holds the value (any type).
bool reg_value_exists(RegRoot root, const std::string& subkey, const std::string& name);
// Deletes the value; nothing happens, and nothing is reported, when it cannot be deleted.
void reg_delete_value(RegRoot root, const std::string& subkey, const std::string& name);
// Deletes a key without subkeys; throws ext::Exception "RegDeleteKeyW() failed with error {}".
void reg_delete_key(RegRoot root, const std::string& subkey);
// Names of the subkeys; throws ext::Exception "RegOpenKeyExW failed with error {}".
std::vector<std::string> reg_enum_subkeys(RegRoot root, const std::string& subkey);
// Write a REG_DWORD or REG_SZ, creating the key when missing; true on success.
bool reg_set_dword(RegRoot root, const std::string& subkey, const std::string& name,
                   std::uint32_t value);
bool reg_set_string(RegRoot root, const std::string& subkey, const std::string& name,
                    const std::string& value);
// A REG_DWORD value, or the default when it is missing or of another type.
std::uint32_t reg_get_dword_or(RegRoot root, const std::string& subkey, const std::string& name,
                               std::uint32_t fallback);
// A REG_DWORD / REG_SZ value; throws ext::Exception "RegGetValueW() failed with error {}" when it
// is missing (2) or of another type (1630).
std::uint32_t reg_get_dword(RegRoot root, const std::string& subkey, const std::string& name);
std::string reg_get_string(RegRoot root, const std::string& subkey, const std::string& name);

}  // namespace ext

namespace kvl {

// Empties a key under the current user's hive (its subkeys and values go, the key stays).
bool deleteRegistryTree(const std::string& subkey);
bool setUserDword(const std::string& subkey, const std::string& name, std::uint32_t value);
bool setMachineString(const std::string& subkey, const std::string& name, const std::string& value);
std::optional<std::uint32_t> getUserDword(const std::string& subkey, const std::string& name);
std::optional<std::string> getMachineString(const std::string& subkey, const std::string& name);

// The maintenance run that removes the per-user installer registrations of the maker's older
// products, once per user (marker "isCleared" under "Software\Korvel").
void cleanPerUserInstallations();

}  // namespace kvl
