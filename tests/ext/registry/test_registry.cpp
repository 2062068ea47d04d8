#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/registry/Registry.h"
#include "support/Folders.h"

using ext::RegistryStore;
using ext::RegRoot;
using ext::RegType;
using ext::RegValue;
namespace regerr = ext::regerr;

namespace {

class RegistryTest : public ::testing::Test {
  protected:
    kvlt::IsolatedFolders folders;
    const std::string userHive = folders.root / "config/Tavrin/registry.json";
    const std::string machineHive = folders.root / "system/registry.json";
};

std::string exceptionText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST_F(RegistryTest, HivesLiveInTheRedirectedFolders) {
    EXPECT_EQ(RegistryStore::hivePath(RegRoot::CurrentUser), userHive);
    EXPECT_EQ(RegistryStore::hivePath(RegRoot::LocalMachine), machineHive);
    ASSERT_TRUE(ext::reg_set_dword(RegRoot::CurrentUser, "Software\\Korvel", "a", 1));
    ASSERT_TRUE(ext::reg_set_dword(RegRoot::LocalMachine, "Software\\Korvel", "b", 2));
    struct stat st {};
    ASSERT_EQ(::stat(userHive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(machineHive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(ext::reg_value_exists(RegRoot::LocalMachine, "Software\\Korvel", "a"));
}

// Reads may keep the store they parsed while its file stays as it was; every change shows: one
// written by another writer (which replaces the file), and ones written into the file itself,
// also two within the resolution of the file's modification time.
TEST_F(RegistryTest, ReadsSeeEveryChangeOfTheStore) {
    const RegRoot hk = RegRoot::LocalMachine;
    const char* key = "Software\\Tavrin\\OutlookIntegration";
    ASSERT_TRUE(ext::reg_set_dword(hk, key, "Enable", 1));
    // Long unchanged: what a read parses may be kept.
    const timespec past[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, machineHive.c_str(), past, 0), 0);
    EXPECT_EQ(ext::reg_get_dword_or(hk, key, "Enable", 7), 1u);
    EXPECT_EQ(ext::reg_get_dword_or(hk, key, "Enable", 7), 1u);

    RegistryStore other(machineHive, false);
    ASSERT_EQ(other.setValue(key, "Enable", RegValue::ofDword(2)), regerr::kSuccess);
    EXPECT_EQ(ext::reg_get_dword_or(hk, key, "Enable", 7), 2u);

    // Rewritten in place, to a text of the same length.
    const auto rewrite = [&](std::uint32_t from, std::uint32_t to) {
        std::string text = kvlt::readText(machineHive);
        const std::string was = "\"data\": " + std::to_string(from);
        const std::size_t at = text.find(was);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, was.size(), "\"data\": " + std::to_string(to));
        std::ofstream(machineHive, std::ios::in | std::ios::out) << text;
    };
    rewrite(2, 3);
    EXPECT_EQ(ext::reg_get_dword_or(hk, key, "Enable", 7), 3u);
    // Again, and within one tick of a clock as coarse as some file systems' timestamps: the
    // modification time stays as it was.
    struct stat before {};
    ASSERT_EQ(::stat(machineHive.c_str(), &before), 0);
    rewrite(3, 4);
    const timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, machineHive.c_str(), same, 0), 0);
    EXPECT_EQ(ext::reg_get_dword_or(hk, key, "Enable", 7), 4u);
}

TEST_F(RegistryTest, StringsAndDwords) {
    const RegRoot hk = RegRoot::CurrentUser;
    EXPECT_TRUE(ext::reg_set_string(hk, "Software\\Korvel", "empty", ""));
    EXPECT_EQ(ext::reg_get_string(hk, "Software\\Korvel", "empty"), "");
    EXPECT_TRUE(ext::reg_set_string(hk, "Software\\Korvel", "text", "h\xc3\xa9llo \"quoted\""));
    EXPECT_EQ(ext::reg_get_string(hk, "Software\\Korvel", "text"), "h\xc3\xa9llo \"quoted\"");

    EXPECT_TRUE(ext::reg_set_dword(hk, "Software\\New\\Deep", "n", 7));
    EXPECT_EQ(ext::reg_get_dword(hk, "Software\\New\\Deep", "n"), 7u);
    EXPECT_TRUE(ext::reg_set_dword(hk, "Software\\New\\Deep", "n", 0xFFFFFFFFu));
    EXPECT_EQ(ext::reg_get_dword(hk, "Software\\New\\Deep", "n"), 0xFFFFFFFFu);

    // Names ignore letter case; empty levels are ignored.
    EXPECT_EQ(ext::reg_get_dword(hk, "SOFTWARE\\new\\\\deep\\", "N"), 0xFFFFFFFFu);
    EXPECT_EQ(ext::reg_enum_subkeys(hk, "software\\new"), std::vector<std::string>{"Deep"});
}

TEST_F(RegistryTest, ReadsAreTypeRestricted) {
    const RegRoot hk = RegRoot::CurrentUser;
    ext::reg_set_string(hk, "K", "s", "5");
    ext::reg_set_dword(hk, "K", "d", 5);
    EXPECT_EQ(ext::reg_get_dword_or(hk, "K", "s", 42), 42u);
    EXPECT_EQ(exceptionText([&] { ext::reg_get_dword(hk, "K", "s"); }),
              "RegGetValueW() failed with error 1630");
    EXPECT_EQ(exceptionText([&] { ext::reg_get_string(hk, "K", "d"); }),
              "RegGetValueW() failed with error 1630");
    EXPECT_EQ(exceptionText([&] { ext::reg_get_dword(hk, "K", "missing"); }),
              "RegGetValueW() failed with error 2");
    EXPECT_EQ(exceptionText([&] { ext::reg_get_string(hk, "NoKey", "s"); }),
              "RegGetValueW() failed with error 2");
    EXPECT_EQ(ext::reg_get_dword_or(hk, "NoKey", "d", 9), 9u);
    EXPECT_TRUE(ext::reg_value_exists(hk, "K", "s"));
    EXPECT_TRUE(ext::reg_value_exists(hk, "K", "d"));
    EXPECT_FALSE(ext::reg_value_exists(hk, "K", "x"));
    EXPECT_FALSE(kvl::getUserDword("K", "s").has_value());
    EXPECT_EQ(kvl::getUserDword("K", "d").value_or(0), 5u);
}

TEST_F(RegistryTest, EveryValueTypeRoundTrips) {
    RegistryStore store(userHive);
    RegValue values[6];
    values[0] = RegValue::ofString("text");
    values[1].type = RegType::ExpandString;
    values[1].text = "%HOME%/x";
    values[2] = RegValue::ofDword(123);
    values[3].type = RegType::Qword;
    values[3].number = 0x1234567890ABCDEFull;
    values[4].type = RegType::MultiString;
    values[4].strings = {"a", "", "c"};
    values[5].type = RegType::Binary;
    values[5].bytes = {0, 1, 0xFE, 0xFF};
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(store.setValue("T", "v" + std::to_string(i), values[i]), regerr::kSuccess);
    for (int i = 0; i < 6; ++i) {
        RegValue read;
        ASSERT_EQ(store.getValue("T", "v" + std::to_string(i), ext::kRegAnyType, &read), 0) << i;
        EXPECT_EQ(read.type, values[i].type);
        EXPECT_EQ(read.text, values[i].text);
        EXPECT_EQ(read.number, values[i].number);
        EXPECT_EQ(read.strings, values[i].strings);
        EXPECT_EQ(read.bytes, values[i].bytes);
        EXPECT_EQ(
            store.getValue("T", "v" + std::to_string(i), ext::regTypeBit(values[i].type), &read),
            0);
    }
    RegValue read;
    EXPECT_EQ(store.getValue("T", "v3", ext::regTypeBit(RegType::Dword), &read),
              regerr::kUnsupportedType);
    std::vector<std::string> names;
    ASSERT_EQ(store.enumValues("T", &names), 0);
    EXPECT_EQ(names.size(), 6u);
}

TEST_F(RegistryTest, KeysDeleteAndTree) {
    const RegRoot hk = RegRoot::CurrentUser;
    ext::reg_set_dword(hk, "P\\Child\\Grandchild", "x", 1);
    ext::reg_set_dword(hk, "P", "own", 1);
    EXPECT_EQ(exceptionText([&] { ext::reg_delete_key(hk, "P"); }),
              "RegDeleteKeyW() failed with error 5");
    EXPECT_EQ(exceptionText([&] { ext::reg_delete_key(hk, "Nope"); }),
              "RegDeleteKeyW() failed with error 2");
    EXPECT_NO_THROW(ext::reg_delete_key(hk, "P\\Child\\Grandchild"));
    EXPECT_EQ(ext::reg_enum_subkeys(hk, "P\\Child").size(), 0u);

    ext::reg_set_dword(hk, "P\\Child\\Again", "x", 1);
    EXPECT_TRUE(kvl::deleteRegistryTree("P"));
    EXPECT_TRUE(ext::reg_enum_subkeys(hk, "P").empty());  // the key stays, empty
    EXPECT_FALSE(ext::reg_value_exists(hk, "P", "own"));
    EXPECT_FALSE(kvl::deleteRegistryTree("Missing"));

    ext::reg_set_dword(hk, "P", "v", 1);
    ext::reg_delete_value(hk, "P", "V");
    EXPECT_FALSE(ext::reg_value_exists(hk, "P", "v"));
    EXPECT_NO_THROW(ext::reg_delete_value(hk, "P", "v"));
    EXPECT_NO_THROW(ext::reg_delete_value(hk, "Missing", "v"));
}

TEST_F(RegistryTest, EnumOfMissingKeyThrowsFileNotFound) {
    EXPECT_EQ(exceptionText([] { ext::reg_enum_subkeys(RegRoot::CurrentUser, "No\\Such"); }),
              "RegOpenKeyExW failed with error 2");
}

TEST_F(RegistryTest, DamagedHiveIsReportedThenSetAside) {
    ASSERT_TRUE(ext::reg_set_dword(RegRoot::CurrentUser, "K", "d", 1));
    kvlt::writeText(userHive, "{ not json");
    EXPECT_EQ(ext::reg_get_dword_or(RegRoot::CurrentUser, "K", "d", 77), 77u);
    EXPECT_EQ(exceptionText([] { ext::reg_get_dword(RegRoot::CurrentUser, "K", "d"); }),
              "RegGetValueW() failed with error 1015");
    // A value of the wrong shape is damage too, not a crash.
    kvlt::writeText(userHive, R"({"keys":{"K":{"values":{"d":{"type":"REG_DWORD","data":"x"}}}}})");
    EXPECT_EQ(ext::reg_get_dword_or(RegRoot::CurrentUser, "K", "d", 78), 78u);
    ASSERT_TRUE(ext::reg_set_dword(RegRoot::CurrentUser, "K", "d", 3));
    EXPECT_EQ(ext::reg_get_dword(RegRoot::CurrentUser, "K", "d"), 3u);

    kvlt::writeText(userHive, "[1, 2]");
    ASSERT_TRUE(ext::reg_set_dword(RegRoot::CurrentUser, "K", "d", 2));
    EXPECT_EQ(ext::reg_get_dword(RegRoot::CurrentUser, "K", "d"), 2u);
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folders.root / "config/Tavrin"))
        aside += entry.path().filename().string().rfind("registry.json.corrupt-", 0) == 0;
    EXPECT_EQ(aside, 1);
}

TEST_F(RegistryTest, OptionalGroupWorksOnFixedRoots) {
    EXPECT_TRUE(kvl::setUserDword("Software\\Korvel", "exeTimestamp", 99));
    EXPECT_EQ(kvl::getUserDword("Software\\Korvel", "exeTimestamp").value_or(0), 99u);
    EXPECT_FALSE(kvl::getUserDword("Software\\Korvel", "missing").has_value());
    EXPECT_TRUE(kvl::setMachineString("Software\\Tavrin\\Korvel", "installedBy", "admin"));
    EXPECT_EQ(kvl::getMachineString("Software\\Tavrin\\Korvel", "installedBy").value_or(""),
              "admin");
    EXPECT_FALSE(kvl::getMachineString("Software\\Tavrin\\Korvel", "nothing").has_value());
}

TEST_F(RegistryTest, UnwritableHiveFails) {
    // The machine-wide folder lies below a regular file: nothing can be created there, even by
    // root.
    kvlt::writeText(folders.root / "blocker", "");
    {
        kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", folders.root / "blocker/system");
        EXPECT_FALSE(kvl::setMachineString("Software\\Tavrin\\Korvel", "x", "y"));
        EXPECT_FALSE(kvl::getMachineString("Software\\Tavrin\\Korvel", "x").has_value());
    }
    if (::geteuid() != 0) {
        ::mkdir((folders.root / "system").c_str(), 0555);
        EXPECT_FALSE(ext::reg_set_dword(RegRoot::LocalMachine, "K", "x", 1));
    }
}

TEST_F(RegistryTest, CleanPerUserInstallationsRemovesOnlyExactProducts) {
    const std::string products = "SOFTWARE\\Microsoft\\Installer\\Products\\";
    const RegRoot hk = RegRoot::CurrentUser;
    ext::reg_set_string(hk, products + "A1", "ProductName", "Tavrin Selvard");
    ext::reg_set_dword(hk, products + "A1\\SourceList", "x", 1);
    ext::reg_set_string(hk, products + "B2", "ProductName", "Tavrin Screen Sharing");
    ext::reg_set_string(hk, products + "C3", "ProductName", "Tavrin Selvard ");
    ext::reg_set_string(hk, products + "D4", "ProductName", "tavrin selvard");
    ext::reg_set_dword(hk, products + "E5", "NoName", 1);
    kvl::cleanPerUserInstallations();
    auto left = ext::reg_enum_subkeys(hk, products);
    EXPECT_EQ(left, (std::vector<std::string>{"C3", "D4", "E5"}));
    EXPECT_EQ(ext::reg_get_dword(hk, "Software\\Korvel", "isCleared"), 1u);

    // Once cleared, a second run leaves everything alone.
    ext::reg_set_string(hk, products + "F6", "ProductName", "Tavrin Outlook Integration");
    kvl::cleanPerUserInstallations();
    EXPECT_EQ(ext::reg_enum_subkeys(hk, products).size(), 4u);
}

TEST_F(RegistryTest, ConcurrentWriterProcessesLoseNothing) {
    constexpr int kWriters = 3;
    constexpr int kValues = 60;
    EXPECT_TRUE(kvlt::runInChildren(kWriters, [&](int w) {
        bool ok = true;
        for (int i = 0; i < kValues; ++i)
            ok = ext::reg_set_dword(RegRoot::CurrentUser, "Race\\W" + std::to_string(w),
                                    "v" + std::to_string(i), static_cast<std::uint32_t>(i)) &&
                 ok;
        return ok;
    }));
    RegistryStore store(userHive);
    for (int w = 0; w < kWriters; ++w) {
        std::vector<std::string> names;
        ASSERT_EQ(store.enumValues("Race\\W" + std::to_string(w), &names), 0);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(kValues)) << w;
    }
}

TEST_F(RegistryTest, WriterKilledMidWriteLeavesAConsistentStore) {
    // A large store makes every write take long enough to be cut.
    RegistryStore store(userHive);
    RegValue big = RegValue::ofString(std::string(200000, 'x'));
    ASSERT_EQ(store.setValue("Keep", "big", big), 0);
    ASSERT_EQ(store.setValue("Keep", "marker", RegValue::ofDword(1)), 0);
    for (int round = 0; round < 15; ++round) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            RegistryStore child(userHive);
            for (std::uint32_t i = 0;; ++i)
                child.setValue("Churn", "n", RegValue::ofDword(i));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        RegValue marker;
        ASSERT_EQ(store.getValue("Keep", "marker", ext::kRegAnyType, &marker), 0) << round;
        EXPECT_EQ(marker.number, 1u);
        RegValue read;
        ASSERT_EQ(store.getValue("Keep", "big", ext::kRegAnyType, &read), 0) << round;
        EXPECT_EQ(read.text.size(), big.text.size());
        // The lock of the killed writer went with it: the next writer is not blocked.
        ASSERT_EQ(store.setValue("After", "round", RegValue::ofDword(round)), 0);
    }
}

TEST_F(RegistryTest, ConcurrentThreadsSerialise) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 25; ++i)
                ext::reg_set_dword(RegRoot::CurrentUser, "Threads",
                                   "t" + std::to_string(t) + "_" + std::to_string(i), 1);
        });
    for (auto& t : threads)
        t.join();
    std::vector<std::string> names;
    ASSERT_EQ(RegistryStore(userHive).enumValues("Threads", &names), 0);
    EXPECT_EQ(names.size(), 100u);
}
