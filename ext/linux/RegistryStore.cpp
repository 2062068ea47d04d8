// The file-backed registry store (see ext/registry/RegistryStore.h).
#include "ext/registry/RegistryStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include <boost/algorithm/hex.hpp>
#include <nlohmann/json.hpp>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "ext/linux/FileLock.h"
#include "ext/linux/PosixDirs.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace ext {

using json = nlohmann::json;

RegValue RegValue::ofString(std::string text) {
    RegValue v;
    v.type = RegType::String;
    v.text = std::move(text);
    return v;
}

RegValue RegValue::ofDword(std::uint32_t value) {
    RegValue v;
    v.type = RegType::Dword;
    v.number = value;
    return v;
}

namespace {

constexpr const char* kKeys = "keys";
constexpr const char* kValues = "values";

long errnoToRegError(int err) {
    return (err == EACCES || err == EPERM || err == EROFS) ? regerr::kAccessDenied
                                                           : regerr::kRegistryIoFailed;
}

std::vector<std::string> keyLevels(const std::string& key) {
    std::vector<std::string> levels;
    for (auto& level : kvl::splitString(key, '\\'))
        if (!level.empty())
            levels.push_back(std::move(level));
    return levels;
}

bool isNode(const json& node) {
    return node.is_object() && (!node.contains(kKeys) || node[kKeys].is_object()) &&
           (!node.contains(kValues) || node[kValues].is_object());
}

// The member of obj whose name equals name without regard to ASCII case; end() when none.
json::iterator findMember(json& obj, const std::string& name) {
    const std::string lower = kvl::toLower(name);
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (kvl::toLower(it.key()) == lower)
            return it;
    return obj.end();
}

// Walks to a key; null when it (or a level on the way) is missing. Sets *corrupt for a malformed
// node on the way.
json* findKey(json& root, const std::vector<std::string>& levels, bool* corrupt) {
    json* node = &root;
    for (const auto& level : levels) {
        if (!isNode(*node)) {
            *corrupt = true;
            return nullptr;
        }
        if (!node->contains(kKeys))
            return nullptr;
        json& keys = (*node)[kKeys];
        auto it = findMember(keys, level);
        if (it == keys.end())
            return nullptr;
        node = &it.value();
    }
    if (!isNode(*node)) {
        *corrupt = true;
        return nullptr;
    }
    return node;
}

json* createKeyNode(json& root, const std::vector<std::string>& levels, bool* created) {
    json* node = &root;
    for (const auto& level : levels) {
        json& keys = (*node)[kKeys];
        auto it = findMember(keys, level);
        if (it == keys.end()) {
            keys[level] = json::object();
            *created = true;
            it = findMember(keys, level);
        }
        node = &it.value();
        if (!isNode(*node))
            return nullptr;
    }
    return node;
}

// Finds an existing key: kSuccess with *node set, kFileNotFound or kRegistryCorrupt.
long lookupKey(json& root, const std::vector<std::string>& levels, json** node) {
    bool corrupt = false;
    *node = findKey(root, levels, &corrupt);
    if (corrupt)
        return regerr::kRegistryCorrupt;
    return *node ? regerr::kSuccess : regerr::kFileNotFound;
}

// Finds an existing value of a key: kSuccess with *values (the key's value object) and *it set.
long lookupValue(json& root, const std::vector<std::string>& levels, const std::string& name,
                 json** values, json::iterator* it) {
    json* node = nullptr;
    const long rc = lookupKey(root, levels, &node);
    if (rc != regerr::kSuccess)
        return rc;
    if (!node->contains(kValues))
        return regerr::kFileNotFound;
    *values = &(*node)[kValues];
    *it = findMember(**values, name);
    return *it == (*values)->end() ? regerr::kFileNotFound : regerr::kSuccess;
}

const char* typeName(RegType type) {
    switch (type) {
        case RegType::String:
            return "REG_SZ";
        case RegType::ExpandString:
            return "REG_EXPAND_SZ";
        case RegType::Binary:
            return "REG_BINARY";
        case RegType::Dword:
            return "REG_DWORD";
        case RegType::MultiString:
            return "REG_MULTI_SZ";
        case RegType::Qword:
            return "REG_QWORD";
    }
    return "";
}

std::string toHex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    boost::algorithm::hex_lower(bytes.begin(), bytes.end(), std::back_inserter(text));
    return text;
}

bool fromHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
    try {
        boost::algorithm::unhex(text.begin(), text.end(), std::back_inserter(*bytes));
        return true;
    } catch (const boost::algorithm::hex_decode_error&) {
        return false;
    }
}

json encodeValue(const RegValue& value) {
    json data;
    switch (value.type) {
        case RegType::String:
        case RegType::ExpandString:
            data = value.text;
            break;
        case RegType::Dword:
            data = static_cast<std::uint32_t>(value.number);
            break;
        case RegType::Qword:
            data = value.number;
            break;
        case RegType::MultiString:
            data = value.strings;
            break;
        case RegType::Binary:
            data = toHex(value.bytes);
            break;
    }
    return json{{"type", typeName(value.type)}, {"data", std::move(data)}};
}

bool decodeValue(const json& stored, RegValue* out) {
    if (!stored.is_object() || !stored.contains("type") || !stored["type"].is_string() ||
        !stored.contains("data"))
        return false;
    const std::string type = stored["type"].get<std::string>();
    const json& data = stored["data"];
    RegValue v;
    if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        if (!data.is_string())
            return false;
        v.type = type == "REG_SZ" ? RegType::String : RegType::ExpandString;
        v.text = data.get<std::string>();
    } else if (type == "REG_DWORD" || type == "REG_QWORD") {
        if (!data.is_number_unsigned() &&
            !(data.is_number_integer() && data.get<std::int64_t>() >= 0))
            return false;
        v.type = type == "REG_DWORD" ? RegType::Dword : RegType::Qword;
        v.number = data.get<std::uint64_t>();
        if (v.type == RegType::Dword && v.number > 0xFFFFFFFFull)
            return false;
    } else if (type == "REG_MULTI_SZ") {
        if (!data.is_array())
            return false;
        v.type = RegType::MultiString;
        for (const auto& s : data) {
            if (!s.is_string())
                return false;
            v.strings.push_back(s.get<std::string>());
        }
    } else if (type == "REG_BINARY") {
        v.type = RegType::Binary;
        if (!data.is_string() || !fromHex(data.get<std::string>(), &v.bytes))
            return false;
    } else {
        return false;
    }
    *out = std::move(v);
    return true;
}

using linux_detail::makeDirs;
using linux_detail::parentOf;

// Reads the hive; a missing file is an empty store. identity, when given, gets the status of the
// file that was read (st_ino 0 for a missing one).
long loadHive(const std::string& path, json* root, struct stat* identity = nullptr) {
    if (identity)
        *identity = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            *root = json::object();
            return regerr::kSuccess;
        }
        KLOG_DEBUG("couldn't open registry file '{}', error {}", path, errno);
        return errnoToRegError(errno);
    }
    if (identity && ::fstat(fd, identity) != 0)
        *identity = {};
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            KLOG_DEBUG("couldn't read registry file '{}', error {}", path, err);
            return errnoToRegError(err);
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    *root = json::parse(text, nullptr, false);
    if (root->is_discarded() || !isNode(*root)) {
        KLOG_DEBUG("registry file '{}' is not a valid store", path);
        return regerr::kRegistryCorrupt;
    }
    return regerr::kSuccess;
}

long saveHive(const std::string& path, const json& root, bool privateFile) {
    try {
        write_file_atomic(path, root.dump(1, '\t'), privateFile ? 0600 : 0644,
                          FileModeRule::Always);
    } catch (const Exception&) {
        const int err = errno;
        KLOG_DEBUG("couldn't write registry file '{}', error {}", path, err);
        return errnoToRegError(err);
    }
    return regerr::kSuccess;
}

// Runs one change of the hive under the exclusive lock. change(root, changed) returns a registry
// result and sets changed when the store must be written.
template <typename Change>
long modifyHive(const std::string& path, bool privateFile, Change&& change) {
    if (!makeDirs(parentOf(path), privateFile ? 0700 : 0755)) {
        KLOG_DEBUG("couldn't create the folder of registry file '{}', error {}", path, errno);
        return errnoToRegError(errno);
    }
    FileLock lock;
    if (lock.lock(path + ".lock", FileLock::Exclusive) != FileLock::kLocked) {
        const int err = errno;
        KLOG_DEBUG("couldn't lock registry file '{}'", path);
        return ::access(parentOf(path).c_str(), W_OK) != 0 ? regerr::kAccessDenied
                                                           : errnoToRegError(err);
    }
    json root;
    long rc = loadHive(path, &root);
    if (rc == regerr::kRegistryCorrupt) {
        // Keep the damaged file for inspection and start over, so that the product keeps working.
        const std::string aside = path + ".corrupt-" + std::to_string(std::time(nullptr));
        if (::rename(path.c_str(), aside.c_str()) != 0)
            return rc;
        KLOG_WARN("registry file '{}' was damaged; moved aside to '{}'", path, aside);
        root = json::object();
        rc = regerr::kSuccess;
    }
    if (rc != regerr::kSuccess)
        return rc;
    bool changed = false;
    rc = change(root, changed);
    if (rc != regerr::kSuccess || !changed)
        return rc;
    return saveHive(path, root, privateFile);
}

// The store a read of a hive file parsed, with the file's status then. A later read of the same
// file (device, inode, size and modification time unchanged) takes it without opening, locking
// and parsing the file again: writers replace the file by rename, so any change shows as another
// inode. A file changed in place within the resolution of its modification time would not show,
// so a store is taken again only when the file had been left alone for a while before it was read
// (as git treats its index's racy entries).
struct ParsedHive {
    struct stat identity {};
    std::time_t readAt = 0;
    json root;
};
constexpr std::time_t kSettledSeconds = 2;
constexpr std::size_t kParsedHives = 8;
struct ParsedHives {
    std::mutex mutex;
    std::map<std::string, ParsedHive> byPath;
};
// Never destroyed: reads may come from other objects' destructors at the process's end.
ParsedHives& parsedHives() {
    static ParsedHives* hives = new ParsedHives;
    return *hives;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Runs one read of the hive; read must only look at the store.
template <typename Read>
long readHive(const std::string& path, Read&& read) {
    ParsedHives& hives = parsedHives();
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0) {
        std::lock_guard<std::mutex> lock(hives.mutex);
        const auto parsed = hives.byPath.find(path);
        if (parsed != hives.byPath.end() && sameFile(parsed->second.identity, now) &&
            parsed->second.readAt - now.st_mtim.tv_sec >= kSettledSeconds)
            return read(parsed->second.root);
    } else if (errno == ENOENT) {
        // No store yet: an empty one, as loadHive reads it; a writer renames the whole file in.
        json empty = json::object();
        return read(empty);
    }
    // Writers replace the file by rename, so the lock only orders readers after a running writer;
    // a reader without the right to create the lock file reads without it.
    FileLock lock;
    lock.lock(path + ".lock", FileLock::Shared);
    json root;
    struct stat identity {};
    const std::time_t started = std::time(nullptr);
    const long rc = loadHive(path, &root, &identity);
    if (rc != regerr::kSuccess)
        return rc;
    if (identity.st_ino == 0)
        return read(root);
    std::lock_guard<std::mutex> cacheLock(hives.mutex);
    if (hives.byPath.size() >= kParsedHives && hives.byPath.count(path) == 0)
        hives.byPath.erase(hives.byPath.begin());
    ParsedHive& kept = hives.byPath[path];
    kept.identity = identity;
    kept.readAt = started;
    kept.root = std::move(root);
    return read(kept.root);
}

}  // namespace

std::string RegistryStore::hivePath(RegRoot root) {
    if (root == RegRoot::LocalMachine)
        return kvl::joinPath(known_folder_path(ExtKnownFolder::ProgramData), "registry.json");
    const std::string tavrin =
        kvl::joinPath(known_folder_path(ExtKnownFolder::RoamingAppData), "Tavrin");
    return kvl::joinPath(tavrin, "registry.json");
}

RegistryStore RegistryStore::forRoot(RegRoot root) {
    return RegistryStore(hivePath(root), root == RegRoot::CurrentUser);
}

RegistryStore::RegistryStore(std::string filePath, bool privateFile)
    : path_(std::move(filePath)), private_(privateFile) {}

long RegistryStore::getValue(const std::string& key, const std::string& name,
                             std::uint32_t typeMask, RegValue* out) const {
    if (!out)
        return regerr::kInvalidParameter;
    const auto levels = keyLevels(key);
    return readHive(path_, [&](json& root) {
        json* values = nullptr;
        json::iterator it;
        const long rc = lookupValue(root, levels, name, &values, &it);
        if (rc != regerr::kSuccess)
            return rc;
        RegValue value;
        if (!decodeValue(it.value(), &value)) {
            KLOG_DEBUG("registry value '{}' of '{}' in '{}' is damaged", name, key, path_);
            return regerr::kRegistryCorrupt;
        }
        if ((typeMask & regTypeBit(value.type)) == 0) {
            KLOG_DEBUG("registry value '{}' of '{}' is a {}, not of the type asked for", name, key,
                       typeName(value.type));
            return regerr::kUnsupportedType;
        }
        *out = std::move(value);
        return regerr::kSuccess;
    });
}

long RegistryStore::writeValue(const std::string& key, const std::string& name,
                               const RegValue& value, bool onlyIfAbsent, bool* written) {
    if (written)
        *written = false;
    const auto levels = keyLevels(key);
    return modifyHive(path_, private_, [&](json& root, bool& changed) {
        bool created = false;
        json* node = createKeyNode(root, levels, &created);
        if (!node)
            return regerr::kRegistryCorrupt;
        json& values = (*node)[kValues];
        auto it = findMember(values, name);
        if (it != values.end() && onlyIfAbsent)
            return regerr::kSuccess;
        if (it != values.end())
            it.value() = encodeValue(value);
        else
            values[name] = encodeValue(value);
        changed = true;
        if (written)
            *written = true;
        return regerr::kSuccess;
    });
}

long RegistryStore::setValue(const std::string& key, const std::string& name,
                             const RegValue& value) {
    return writeValue(key, name, value, false, nullptr);
}

long RegistryStore::setValueIfAbsent(const std::string& key, const std::string& name,
                                     const RegValue& value, bool* written) {
    return writeValue(key, name, value, true, written);
}

long RegistryStore::deleteValue(const std::string& key, const std::string& name) {
    const auto levels = keyLevels(key);
    return modifyHive(path_, private_, [&](json& root, bool& changed) {
        json* values = nullptr;
        json::iterator it;
        const long rc = lookupValue(root, levels, name, &values, &it);
        if (rc != regerr::kSuccess)
            return rc;
        values->erase(it);
        changed = true;
        return regerr::kSuccess;
    });
}

long RegistryStore::createKey(const std::string& key) {
    const auto levels = keyLevels(key);
    return modifyHive(path_, private_, [&](json& root, bool& changed) {
        json* node = createKeyNode(root, levels, &changed);
        return node ? regerr::kSuccess : regerr::kRegistryCorrupt;
    });
}

long RegistryStore::keyExists(const std::string& key) const {
    const auto levels = keyLevels(key);
    return readHive(path_, [&](json& root) {
        json* node = nullptr;
        return lookupKey(root, levels, &node);
    });
}

namespace {
// Removes the key at levels (not the root) from its parent; subkeys only when allowed.
long removeKey(json& root, const std::vector<std::string>& levels, bool withSubkeys,
               bool& changed) {
    if (levels.empty())
        return regerr::kAccessDenied;  // the hive's root key is never deleted
    json* parent = nullptr;
    const long rc = lookupKey(root, {levels.begin(), levels.end() - 1}, &parent);
    if (rc != regerr::kSuccess)
        return rc;
    if (!parent->contains(kKeys))
        return regerr::kFileNotFound;
    json& keys = (*parent)[kKeys];
    auto it = findMember(keys, levels.back());
    if (it == keys.end())
        return regerr::kFileNotFound;
    if (!isNode(it.value()))
        return regerr::kRegistryCorrupt;
    if (!withSubkeys && it.value().contains(kKeys) && !it.value()[kKeys].empty())
        return regerr::kAccessDenied;
    keys.erase(it);
    changed = true;
    return regerr::kSuccess;
}
}  // namespace

long RegistryStore::deleteKey(const std::string& key) {
    const auto levels = keyLevels(key);
    return modifyHive(path_, private_, [&](json& root, bool& changed) {
        return removeKey(root, levels, false, changed);
    });
}

long RegistryStore::deleteKeyTree(const std::string& key) {
    const auto levels = keyLevels(key);
    return modifyHive(path_, private_, [&](json& root, bool& changed) {
        return removeKey(root, levels, true, changed);
    });
}

long RegistryStore::deleteTree(const std::string& key) {
    const auto levels = keyLevels(key);
    return modifyHive(path_, private_, [&](json& root, bool& changed) {
        json* node = nullptr;
        const long rc = lookupKey(root, levels, &node);
        if (rc != regerr::kSuccess)
            return rc;
        *node = json::object();
        changed = true;
        return regerr::kSuccess;
    });
}

namespace {
long listMembers(const std::string& path, const std::vector<std::string>& levels,
                 const char* member, std::vector<std::string>* out) {
    if (!out)
        return regerr::kInvalidParameter;
    return readHive(path, [&](json& root) {
        json* node = nullptr;
        const long rc = lookupKey(root, levels, &node);
        if (rc != regerr::kSuccess)
            return rc;
        out->clear();
        if (node->contains(member))
            for (auto it = (*node)[member].begin(); it != (*node)[member].end(); ++it)
                out->push_back(it.key());
        return regerr::kSuccess;
    });
}
}  // namespace

long RegistryStore::enumSubkeys(const std::string& key, std::vector<std::string>* out) const {
    return listMembers(path_, keyLevels(key), kKeys, out);
}

long RegistryStore::enumValues(const std::string& key, std::vector<std::string>* out) const {
    return listMembers(path_, keyLevels(key), kValues, out);
}

}  // namespace ext
