#include "platform/PlatformApi.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ext/Result.h"
#include "ext/proc/Process.h"
#include "ext/proc/Session.h"
#include "logging/Log.h"
#include "platform/HostsFile.h"
#include "platform/InstanceSender.h"
#include "platform/Platform.h"

namespace platform {
namespace {

std::mutex& hooksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<ProxyOverrideStore>& proxyStore() {
    static std::shared_ptr<ProxyOverrideStore> store;
    return store;
}

InstancePipeSender& pipeSender() {
    static InstancePipeSender sender;
    return sender;
}

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The home folder: $HOME, else the account's.
std::string homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home)
        return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return {};
    return found->pw_dir;
}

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

int kvl_platform_writable_dir(char* buf, int len) {
    if (!buf || len <= 0)
        return ext::kBadArguments;
    std::vector<std::string> levels;
    bool systemSide = false;
    try {
        systemSide = ext_getsid() == 0;
    } catch (const ext::Exception&) {
        // A user's folder then.
    }
    if (systemSide) {
        const char* custom = std::getenv("KORVEL_SYSTEM_DIR");
        if (custom && *custom)
            levels = {custom};
        else
            levels = {"/var/lib/tavrin", "/var/lib/tavrin/korvel"};
    } else {
        const std::string home = platform::homeDir();
        const std::string config =
            platform::environmentOr("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
        if (config.empty())
            return ext::stepFailed(1);
        kvl_platform_mkdir(config.c_str());
        levels = {config + "/Tavrin", config + "/Tavrin/Korvel"};
    }
    for (size_t i = 0; i < levels.size(); ++i) {
        if (!kvl_platform_mkdir(levels[i].c_str()))
            return ext::stepFailed(static_cast<int>(i) + 1);
    }
    const std::string& folder = levels.back();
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
    const std::string programs = platform::environmentOr("KORVEL_PROGRAMS_DIR", "/opt");
    const std::string program = std::strstr(url, "q-lark")
                                    ? programs + "/q-lark/q-lark"
                                    : programs + "/Tavrin Palvane/Tavrin Palvane";
    KLOG_DEBUG("launching browser with command: \"{}\" \"{}\"", program, url);
    if (ext::spawn_detached({program, url}) != ext::kOk)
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
        KLOG_DEBUG("no store for the proxy exceptions");
        return -2;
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

void kvl_platform_get_contacts() {
    KLOG_ERROR("kvl_platform_get_contacts() is not supported");
    throw ext::Exception("platform api returned error code {}", ext::kNotSupported);
}

void kvl_platform_show_contact() {
    KLOG_ERROR("kvl_platform_show_contact() is not supported");
    throw ext::Exception("platform api returned error code {}", ext::kNotSupported);
}
