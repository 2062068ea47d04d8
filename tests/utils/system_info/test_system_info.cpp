#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ext/registry/Registry.h"
#include "ext/shell/Command.h"
#include "support/Folders.h"
#include "utils/SystemInfo.h"

namespace {

std::string shell(const std::string& script) {
    std::string out = ext::run_command({"sh", "-c", script});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string collapsed(const std::string& text) {
    std::istringstream in(text);
    std::string word, out;
    while (in >> word)
        out += (out.empty() ? "" : " ") + word;
    return out;
}

constexpr const char* kProductKey = "Software\\Tavrin\\Korvel";

}  // namespace

TEST(SystemInfo, ModulePathAndOwnVersion) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(kvl::modulePath(), exe);
    EXPECT_EQ(kvl::fixedFileVersion(exe), std::to_string(KORVEL_VERSION_MAJOR) + "." +
                                              std::to_string(KORVEL_VERSION_MINOR) + "." +
                                              std::to_string(KORVEL_VERSION_PATCH));
}

TEST(SystemInfo, FileVersionsKeepSixteenBitFields) {
    kvlt::PlatformDir dir;
    kvlt::writeText(dir / "tool", "");
    kvlt::writeText(dir / "tool.version", "3.17.300.1");
    EXPECT_EQ(kvl::fixedFileVersion(dir / "tool"), "3.17.300");
    kvlt::writeText(dir / "plain", "");
    EXPECT_EQ(kvl::fixedFileVersion(dir / "plain"), "0.0.0");
    EXPECT_EQ(kvl::fixedFileVersion(dir / "missing"), "0.0.0");
}

TEST(SystemInfo, OsFactsMatchOsRelease) {
    const std::string name = shell(". /etc/os-release; printf '%s' \"$PRETTY_NAME\"");
    const std::string version = shell(". /etc/os-release; printf '%s' \"$VERSION_ID\"");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(kvl::osProductName(), name);
    if (!version.empty()) {
        EXPECT_EQ(kvl::osProductVersion(), version);
    } else {
        EXPECT_EQ(kvl::osProductVersion(), shell("uname -r"));
    }
    EXPECT_EQ(kvl::osInfo("brand"), shell("uname -s"));
    EXPECT_EQ(kvl::osInfo(""), kvl::osProductName() + " " + kvl::osProductVersion());
    EXPECT_EQ(kvl::osBuildVersion(), "");
    EXPECT_EQ(kvl::osInfo("nonsense"), "");
}

TEST(SystemInfo, ProcessorAndMemoryMatchTheSystemTools) {
    const int online = std::stoi(shell("getconf _NPROCESSORS_ONLN"));
    EXPECT_EQ(kvl::cpuThreadCount(), online);
    EXPECT_GE(kvl::cpuThreadCount(), std::stoi(shell("nproc")));
    kvl::CpuInfo info;
    EXPECT_EQ(kvl::readCpuInfo(info), 0);
    EXPECT_EQ(info.threadCount, online);

    // The brand text comes from the processor itself; the kernel's copy (what lscpu shows) was read
    // at boot and may differ on a virtual machine moved to other hardware since.
    const std::string model = kvl::cpuModel();
    const std::string lscpu =
        shell("LC_ALL=C lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -n 1");
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_FALSE(model.empty());
    EXPECT_LE(model.size(), 48u);
    EXPECT_NE(model.back(), ' ');
    for (const char c : model)
        EXPECT_TRUE(c >= 0x20 && c < 0x7f) << model;
    if (collapsed(model) != collapsed(lscpu))
        std::printf("processor says \"%s\", the kernel \"%s\"\n", model.c_str(), lscpu.c_str());
#else
    if (!lscpu.empty()) {
        EXPECT_EQ(collapsed(model), collapsed(lscpu));
    }
#endif

    const std::int64_t free = std::stoll(shell("LC_ALL=C free -m | awk '/^Mem:/ {print $2}'"));
    EXPECT_NEAR(static_cast<double>(kvl::totalMemoryMb()), static_cast<double>(free), 1.0);
}

TEST(SystemInfo, SilentModeTable) {
    kvlt::IsolatedFolders folders;
    EXPECT_FALSE(kvl::isSilentMode());
    struct Case {
        const char* value;
        bool silent;
    } cases[] = {{"true", true}, {"TRUE", true}, {"True", true}, {"untrue", true},
                 {"1", false},   {"yes", false}, {"", false},    {"false", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(kvl::setMachineString(kProductKey, "SilentMode", c.value));
        EXPECT_EQ(kvl::isSilentMode(), c.silent) << c.value;
    }
    ext::reg_set_dword(ext::RegRoot::LocalMachine, kProductKey, "SilentMode", 1);
    EXPECT_FALSE(kvl::isSilentMode());
}

// Lower-case 8-4-4-4-12 hex with version 4 and the RFC 4122 variant.
static bool isUuidV4(const std::string& id) {
    if (id.size() != 36)
        return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(SystemInfo, MachineIdIsWrittenOnce) {
    kvlt::IsolatedFolders folders;
    EXPECT_EQ(kvl::machineId(), "");
    ASSERT_TRUE(kvl::storeMachineId());
    const std::string id = kvl::machineId();
    EXPECT_TRUE(isUuidV4(id)) << id;
    ASSERT_TRUE(kvl::storeMachineId());
    EXPECT_EQ(kvl::machineId(), id);
}

TEST(SystemInfo, MachineIdRaceBetweenProcessesKeepsOneId) {
    kvlt::IsolatedFolders folders;
    EXPECT_TRUE(kvlt::runInChildren(4, [&](int i) {
        const bool ok = kvl::storeMachineId();
        kvlt::writeText(folders.root / ("id" + std::to_string(i)), kvl::machineId());
        return ok;
    }));
    std::set<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.insert(kvlt::readText(folders.root / ("id" + std::to_string(i))));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(*ids.begin(), kvl::machineId());
}

TEST(SystemInfo, InstalledByIsOnlyRead) {
    kvlt::IsolatedFolders folders;
    EXPECT_EQ(kvl::installedBy(), "");
    kvl::setMachineString(kProductKey, "installedBy", "msi");
    EXPECT_EQ(kvl::installedBy(), "msi");
}
