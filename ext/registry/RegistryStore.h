#pragma once

// The registry of the platform layer: a tree of keys per hive, each key holding typed values and
// subkeys. Key and value names compare without regard to ASCII letter case and keep the case they
// were created with; key paths separate their levels with '\' (empty levels are ignored, so
// "Software\Korvel\" names the same key as "Software\Korvel").
//
// On Linux every hive is one JSON file, rewritten whole on each change: written to a temporary file
// beside it, flushed to disk and renamed over the old one, all under an exclusive flock on a lock
// file beside it, so that concurrent writers in several processes serialise and a writer killed at
// any moment leaves either the old or the new store. Readers see one complete store.

#include <cstdint>
#include <string>
#include <vector>

namespace ext {

enum class RegRoot { CurrentUser, LocalMachine };

// Value types, numbered as the system registry numbers them.
enum class RegType : std::uint32_t {
    String = 1,        // REG_SZ
    ExpandString = 2,  // REG_EXPAND_SZ
    Binary = 3,        // REG_BINARY
    Dword = 4,         // REG_DWORD
    MultiString = 7,   // REG_MULTI_SZ
    Qword = 11,        // REG_QWORD
};

// Type restrictions of reads: a mask of the accepted types.
constexpr std::uint32_t regTypeBit(RegType type) {
    return 1u << static_cast<std::uint32_t>(type);
}
constexpr std::uint32_t kRegAnyType = 0xFFFFFFFFu;

struct RegValue {
    RegType type = RegType::String;
    std::string text;                  // String, ExpandString
    std::uint64_t number = 0;          // Dword (32 bits), Qword
    std::vector<std::string> strings;  // MultiString
    std::vector<std::uint8_t> bytes;   // Binary

    static RegValue ofString(std::string text);
    static RegValue ofDword(std::uint32_t value);
};

// Results of the store: the system's registry error codes.
namespace regerr {
constexpr long kSuccess = 0;
constexpr long kFileNotFound = 2;  // key or value missing
constexpr long kAccessDenied = 5;  // no right to write the hive; key with subkeys deleted
constexpr long kInvalidParameter = 87;
constexpr long kRegistryCorrupt = 1015;  // the hive file is not a valid store
constexpr long kRegistryIoFailed = 1016;
constexpr long kUnsupportedType = 1630;  // the value's type is outside the read's restriction
}  // namespace regerr

class RegistryStore {
  public:
    // The store of a hive, at the file the environment names now:
    // CurrentUser  ${XDG_CONFIG_HOME:-$HOME/.config}/Tavrin/registry.json
    // LocalMachine ${KORVEL_SYSTEM_DIR:-/var/lib/tavrin/korvel}/registry.json
    static RegistryStore forRoot(RegRoot root);
    static std::string hivePath(RegRoot root);

    // A store at any file (tests, tools). Files of the user hive are private (0600).
    explicit RegistryStore(std::string filePath, bool privateFile = true);

    long getValue(const std::string& key, const std::string& name, std::uint32_t typeMask,
                  RegValue* out) const;
    // Writes a value, creating the key and its missing parents.
    long setValue(const std::string& key, const std::string& name, const RegValue& value);
    // Writes a value only when it does not exist yet, in one locked step; *written tells whether
    // this call wrote it.
    long setValueIfAbsent(const std::string& key, const std::string& name, const RegValue& value,
                          bool* written);
    long deleteValue(const std::string& key, const std::string& name);
    long createKey(const std::string& key);
    long keyExists(const std::string& key) const;
    // Deletes a key that has no subkeys (kAccessDenied when it has some).
    long deleteKey(const std::string& key);
    // Deletes every subkey and value of a key; the key itself stays, empty.
    long deleteTree(const std::string& key);
    // Deletes a key with everything below it.
    long deleteKeyTree(const std::string& key);
    long enumSubkeys(const std::string& key, std::vector<std::string>* out) const;
    long enumValues(const std::string& key, std::vector<std::string>* out) const;

    const std::string& filePath() const { return path_; }

  private:
    long writeValue(const std::string& key, const std::string& name, const RegValue& value,
                    bool onlyIfAbsent, bool* written);

    std::string path_;
    bool private_;
};

}  // namespace ext
