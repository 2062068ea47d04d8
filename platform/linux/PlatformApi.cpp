#include "platform/PlatformApi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/AppsHelper.h"
#include "ext/Result.h"
#include "ext/file/ExtFile.h"
#include "ext/proc/Process.h"
#include "ext/proc/Session.h"
#include "ext/registry/RegistryStore.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "platform/HostsFile.h"
#include "platform/InstanceSender.h"
#include "platform/Platform.h"
#include "utils/ServiceFilesystem.h"
#include "utils/SystemInfo.h"

namespace platform {
namespace {

std::mutex& hooksMutex() {
    static std::mutex mutex;
    return mutex;
}

constexpr size_t kTextBufferSize = 1024;

std::shared_ptr<ProxyOverrideStore>& proxyStore() {
    static std::shared_ptr<ProxyOverrideStore> store;
    return store;
}

InstancePipeSender& pipeSender() {
    static InstancePipeSender sender;
    return sender;
}

void copyText(char* buf, const std::string& text) {
    const size_t n = std::min<size_t>(text.size(), kTextBufferSize - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

// A registry value of the current user: "ProxyOverride" of the Internet settings.
class RegistryProxyOverrideStore : public ProxyOverrideStore {
  public:
    bool available() override { return true; }

    std::optional<std::string> read() override {
        ext::RegValue value;
        const long rc = store_.getValue(
            kKey, kValue,
            ext::regTypeBit(ext::RegType::String) | ext::regTypeBit(ext::RegType::ExpandString),
            &value);
        if (rc == ext::regerr::kFileNotFound)
            return std::string();
        if (rc != ext::regerr::kSuccess) {
            KLOG_DEBUG("couldn't read the proxy exceptions, error {}", rc);
            return std::nullopt;
        }
        type_ = value.type;
        return value.text;
    }

    bool write(const std::string& list) override {
        ext::RegValue value = ext::RegValue::ofString(list);
        value.type = type_;
        return store_.setValue(kKey, kValue, value) == ext::regerr::kSuccess;
    }

  private:
    static constexpr const char* kKey =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static constexpr const char* kValue = "ProxyOverride";
    ext::RegistryStore store_ = ext::RegistryStore::forRoot(ext::RegRoot::CurrentUser);
    ext::RegType type_ = ext::RegType::String;  // kept from the read, as the list had it
};

}  // namespace

void setProxyOverrideStore(std::shared_ptr<ProxyOverrideStore> store) {
    std::lock_guard<std::mutex> lock(hooksMutex());
    proxyStore() = std::move(store);
}

void setInstancePipeSender(InstancePipeSender sender) {
    std::lock_guard<std::mutex> lock(hooksMutex());
    pipeSender() = std::move(sender);
}

InstancePipeSender instancePipeSender() {
    std::lock_guard<std::mutex> lock(hooksMutex());
    return pipeSender();
}

}  // namespace platform

bool kvl_platform_run_elevated(const char* program, const char* parameters) {
    if (!program || !*program)
        return false;
    std::vector<std::string> argv{"pkexec", program};
    std::vector<std::string> words;
    if (!ext::split_arguments(parameters ? parameters : "", words))
        return false;
    argv.insert(argv.end(), words.begin(), words.end());
    return ext::spawn_detached(argv) == ext::kOk;
}

bool kvl_platform_mkdir(const char* path) {
    if (!path || !*path)
        return false;
    if (mkdir(path, 0700) == 0)
        return true;
    struct stat info {};
    if (errno == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode))
        return true;
    KLOG_DEBUG("couldn't create directory '{}', error {}", path, errno);
    return false;
}

KvlOwnDir kvl_platform_own_private_dir(const char* path, std::string* why) {
    std::string reason;
    const KvlOwnDir result = [&] {
        if (!path || !*path) {
            reason = "no path";
            return KvlOwnDir::Refused;
        }
        const std::string parent = kvl::parentFolder(path);
        struct stat above {};
        if (::lstat(parent.c_str(), &above) != 0) {
            reason = fmt::format("'{}': {}", parent, std::strerror(errno));
            return KvlOwnDir::Missing;
        }
        if (!S_ISDIR(above.st_mode)) {
            reason = fmt::format("'{}' is not a folder", parent);
            return KvlOwnDir::Missing;
        }
        const uid_t self = ::geteuid();
        if ((above.st_uid != 0 && above.st_uid != self) ||
            ((above.st_mode & 022) != 0 && (above.st_mode & S_ISVTX) == 0)) {
            reason = fmt::format(
                "'{}' belongs to uid {} with mode {:o}: another account could "
                "replace what is in it",
                parent, above.st_uid, above.st_mode & 07777);
            return KvlOwnDir::Refused;
        }
        if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
            reason = fmt::format("'{}' is not there and cannot be made here: {}", path,
                                 std::strerror(errno));
            return KvlOwnDir::Missing;
        }
        struct stat info {};
        if (::lstat(path, &info) != 0) {
            reason = fmt::format("'{}': {}", path, std::strerror(errno));
            return KvlOwnDir::Missing;
        }
        if (!S_ISDIR(info.st_mode)) {
            reason = fmt::format("'{}' is not a folder", path);
            return KvlOwnDir::Refused;
        }
        if (info.st_uid != self) {
            reason = fmt::format("'{}' belongs to uid {}, not to this user (uid {})", path,
                                 info.st_uid, self);
            return KvlOwnDir::Refused;
        }
        if ((info.st_mode & 022) != 0) {
            reason =
                fmt::format("others may write into '{}' (mode {:o})", path, info.st_mode & 07777);
            return KvlOwnDir::Refused;
        }
        return KvlOwnDir::Ready;
    }();
    if (why)
        *why = reason;
    return result;
}

int kvl_platform_writable_dir(char* buf, int len) {
    if (!buf || len <= 0)
        return ext::kBadArguments;
    std::string folder;
    if (ServiceFilesystem::isSystemSide()) {
        // The system side keeps its files in the machine-wide folder itself.
        folder = ext::known_folder(ExtKnownFolder::ProgramData);
        if (folder.empty() || !kvl_platform_mkdir(folder.c_str()))
            return ext::stepFailed(1);
    } else {
        const std::string base = ext::known_folder(ExtKnownFolder::RoamingAppData);
        const std::string tavrin = kvl::joinPath(base, "Tavrin");
        if (base.empty() || !kvl_platform_mkdir(tavrin.c_str()))
            return ext::stepFailed(1);
        folder = kvl::joinPath(tavrin, "Korvel");
        if (!kvl_platform_mkdir(folder.c_str()))
            return ext::stepFailed(2);
    }
    if (folder.size() + 1 > static_cast<size_t>(len))
        return ext::kBufferTooSmall;
    std::memcpy(buf, folder.c_str(), folder.size() + 1);
    return ext::kOk;
}

int kvl_platform_fopen(const char* path, FILE** stream) {
    if (!path || !stream)
        return ext::kBadArguments;
    *stream = std::fopen(path, "rbe");
    return *stream ? ext::kOk : ext::kSystemCallFailed;
}

int kvl_platform_run_program(const char* target) {
    if (!target || !*target)
        return ext::kBadArguments;
    KLOG_DEBUG("opening '{}'", target);
    if (ext::spawn_detached({"xdg-open", target}) != ext::kOk)
        KLOG_DEBUG("couldn't open '{}' with xdg-open", target);
    return ext::kOk;
}

int kvl_platform_open_url(const char* url) {
    if (!url || !*url)
        return ext::kBadArguments;
    const std::string program =
        std::strstr(url, "q-lark") ? kvl::getQLarkAppPath() : kvl::getPalvaneAppPath();
    KLOG_DEBUG("launching browser with command: \"{}\" \"{}\"", program, url);
    if (program.empty() || ext::spawn_detached({program, url}) != ext::kOk)
        kvl_platform_run_program(url);
    return ext::kOk;
}

int kvl_platform_add_proxy_override(const char* host) {
    if (!host || !*host)
        return ext::kBadArguments;
    std::shared_ptr<platform::ProxyOverrideStore> store;
    {
        std::lock_guard<std::mutex> lock(platform::hooksMutex());
        store = platform::proxyStore();
    }
    if (!store) {
        platform::RegistryProxyOverrideStore registry;
        return platform::addProxyOverride(registry, host);
    }
    return platform::addProxyOverride(*store, host);
}

int kvl_platform_add_hosts_entry(const char* host) {
    if (!host || !*host)
        return ext::kBadArguments;
    try {
        switch (platform::ensureHostsEntry(platform::hostsFilePath(), platform::kLoopbackAddress,
                                           host, "\t\t")) {
            case platform::HostsEntryResult::present:
                return 1;
            case platform::HostsEntryResult::written:
                return 0;
            case platform::HostsEntryResult::failed:
                break;
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't write host line to file, exception: {}", e.what());
    }
    return ext::kSystemCallFailed;
}

int kvl_platform_send_to_instance(const char* text) {
    if (!text || !*text)
        return ext::kBadArguments;
    // The text is a command line and may carry call numbers or links: only its size is logged.
    KLOG_INFO("sending through pipe [{}]", std::strlen(text));
    const auto sender = platform::instancePipeSender();
    if (!sender) {
        KLOG_ERROR("no pipe client to reach the running instance");
        return ext::kSystemCallFailed;
    }
    std::string error;
    if (!sender(platform::kInstancePipeName, text, error)) {
        KLOG_ERROR("{}", error);
        return ext::kSystemCallFailed;
    }
    return ext::kOk;
}

int kvl_platform_restart_self() {
    try {
        return ext::spawn_detached({platform::executablePath(), fmt::format("--delay={}", 5)});
    } catch (const ext::Exception& e) {
        KLOG_DEBUG("couldn't restart: {}", e.what());
        return ext::kSystemCallFailed;
    }
}

int kvl_platform_open_apple_accessibility_pane() {
    KLOG_ERROR("kvl_platform_open_apple_accessibility_pane() is not supported");
    return ext::kNotSupported;
}

int kvl_platform_open_apple_contacts_pane() {
    KLOG_ERROR("kvl_platform_open_apple_contacts_pane() is not supported");
    return ext::kNotSupported;
}

void kvl_platform_get_contacts(nlohmann::json&) {
    KLOG_ERROR("kvl_platform_get_contacts() is not supported");
    throw ext::Exception("platform api returned error code {}", ext::kNotSupported);
}

void kvl_platform_show_contact(const std::string&) {
    KLOG_ERROR("kvl_platform_show_contact() is not supported");
    throw ext::Exception("platform api returned error code {}", ext::kNotSupported);
}

KvlFileVersionParts kvl_platform_file_version_parts(const char* path) {
    ExtFileVersion version;
    if (!path || ext_fileversion(path, &version) < 0)
        return {};
    return {version.major, version.minor, version.build};
}

int kvl_platform_file_version(char* buf, const char* path) {
    if (!buf || !path)
        return ext::kBadArguments;
    platform::copyText(buf, kvl::fixedFileVersion(path));
    return ext::kOk;
}

int kvl_platform_get_versions(char* buf) {
    if (!buf)
        return ext::kBadArguments;
    const std::string x86 = ext::known_folder_path(ExtKnownFolder::ProgramFilesX86);
    if (x86.empty())
        return ext::kSystemCallFailed;
    const std::string native = ext::known_folder_path(ExtKnownFolder::ProgramFilesX64);
    nlohmann::json versions = nlohmann::json::object();
    for (const std::string& folder : {x86, native}) {
        const std::string driver = kvl::joinPath(folder, "Tavrin/TavrinTSP/tavrintsp.tsp");
        const KvlFileVersionParts parts = kvl_platform_file_version_parts(driver.c_str());
        if (parts.major == 0 && parts.minor == 0 && parts.build == 0)
            continue;  // absent
        const std::string text = fmt::format("{}.{}.{}", parts.major, parts.minor, parts.build);
        versions["tapidriver"] = text;
        versions["TalvexIU"] = text;
        break;
    }
    platform::copyText(buf, versions.dump());
    return ext::kOk;
}
