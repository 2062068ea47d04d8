#include "utils/SystemInfo.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ext/Result.h"
#include "ext/file/ExtFile.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

constexpr const char* kProductKey = "Software\\Tavrin\\Korvel";

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The fields of an os-release file (KEY=value, values optionally quoted).
std::map<std::string, std::string> readOsRelease() {
    std::map<std::string, std::string> fields;
    std::ifstream in("/etc/os-release");
    if (!in)
        in.open("/usr/lib/os-release");
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        fields[line.substr(0, eq)] = value;
    }
    return fields;
}

std::string cpuBrand() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[4] = {};
    if (__get_cpuid(0x80000000u, &regs[0], &regs[1], &regs[2], &regs[3]) &&
        regs[0] >= 0x80000004u) {
        char brand[49] = {};
        for (unsigned leaf = 0; leaf < 3; ++leaf) {
            __get_cpuid(0x80000002u + leaf, &regs[0], &regs[1], &regs[2], &regs[3]);
            std::memcpy(brand + leaf * 16, regs, 16);
        }
        std::string text(brand);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
#endif
    // Other processors: the kernel's description.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = trimmed(line.substr(0, colon));
        if (key == "model name" || key == "Model" || key == "cpu model")
            return trimmed(line.substr(colon + 1));
    }
    return {};
}

boost::uuids::random_generator& uuidGenerator(std::mutex*& lock) {
    static std::mutex mutex;
    static boost::uuids::random_generator generator;
    lock = &mutex;
    return generator;
}

}  // namespace

std::string modulePath() {
    int size = 0;
    int rc = ext_modulepath(nullptr, &size);
    std::string path;
    if (rc == ext::kBufferTooSmall) {
        path.resize(static_cast<std::size_t>(size));
        rc = ext_modulepath(path.data(), &size);
    }
    if (rc < 0)
        throw std::runtime_error(fmt::format("GetModuleFileNameW() failed with error {}", rc));
    path.resize(static_cast<std::size_t>(size - 1));
    return path;
}

std::string fixedFileVersion(const std::string& path) {
    ExtFileVersion version;
    if (ext_fileversion(path.c_str(), &version) < 0)
        return "0.0.0";
    return fmt::format("{}.{}.{}", version.major, version.minor, version.build);
}

std::string osInfo(const std::string& key) {
    try {
        const auto release = readOsRelease();
        utsname uts{};
        const bool haveUts = ::uname(&uts) == 0;
        const auto field = [&](const char* name) {
            const auto it = release.find(name);
            return it == release.end() ? std::string() : it->second;
        };
        std::string name = field("PRETTY_NAME");
        if (name.empty())
            name = field("NAME");
        std::string version = field("VERSION_ID");
        if (version.empty() && haveUts)
            version = uts.release;
        if (key == "productName")
            return name;
        if (key == "productVersion")
            return version;
        if (key == "brand")
            return haveUts ? uts.sysname : "";
        if (key.empty())
            return fmt::format("{} {}", name, version);
    } catch (const std::exception& e) {
        KLOG_DEBUG("couldn't read the operating system facts: {}", e.what());
    }
    return {};
}

std::string osProductName() {
    return osInfo("productName");
}
std::string osProductVersion() {
    return osInfo("productVersion");
}
std::string osBuildVersion() {
    return osInfo("buildVersion");
}

bool isSilentMode() {
    try {
        const auto value = getMachineString(kProductKey, "SilentMode");
        return value && kvl::toLower(*value).find("true") != std::string::npos;
    } catch (const std::exception&) {
        return false;
    }
}

int readCpuInfo(CpuInfo& info) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0)
        return 5;
    info.threadCount = static_cast<std::int32_t>(online);
    info.brand = cpuBrand();
    return 0;
}

std::string cpuModel() {
    CpuInfo info;
    return readCpuInfo(info) == 0 ? info.brand : std::string();
}

std::int32_t cpuThreadCount() {
    CpuInfo info;
    return readCpuInfo(info) == 0 ? info.threadCount : 0;
}

std::int64_t totalMemoryMb() {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0)
        return 0;
    const unsigned long long bytes =
        static_cast<unsigned long long>(si.totalram) * static_cast<unsigned long long>(si.mem_unit);
    return static_cast<std::int64_t>(bytes >> 20);
}

bool storeMachineId() {
    try {
        if (getMachineString(kProductKey, "machineId"))
            return true;
        std::string id;
        {
            std::mutex* lock = nullptr;
            auto& generator = uuidGenerator(lock);
            std::lock_guard<std::mutex> guard(*lock);
            id = boost::uuids::to_string(generator());
        }
        bool written = false;
        const long rc =
            ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine)
                .setValueIfAbsent(kProductKey, "machineId", ext::RegValue::ofString(id), &written);
        if (rc != ext::regerr::kSuccess)
            return false;
        if (written)
            KLOG_INFO("stored new machine id {}", id);
        return getMachineString(kProductKey, "machineId").has_value();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't store machine id: {}", e.what());
        return false;
    }
}

std::string machineId() {
    return getMachineString(kProductKey, "machineId").value_or("");
}

std::string installedBy() {
    return getMachineString(kProductKey, "installedBy").value_or("");
}

}  // namespace kvl
