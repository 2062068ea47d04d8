// The fax port monitor loaded with dlopen and driven through its table as a spooler drives it:
// the table, the port list and its packing, and each job written as one spool file in its owner's
// folder, with the job put back and held whenever the file could not be completed.
#include <dlfcn.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ext/registry/RegistryStore.h"
#include "fax_printer/morsk/MonitorAbi.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/LogCapture.h"
#include "support/TestPaths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tavrin FaxPort";
constexpr const char* kPrinter = "Tavrin_FaxPrinter";

// The spooler as this test plays it: one printer with one job (and the job before it, whose
// commands are kept apart).
struct FakeSpooler {
    std::uint32_t jobId = 7;
    std::string user;
    std::string document;
    std::vector<DWORD> commands;
    std::uint32_t previousJobId = 0;
    std::vector<DWORD> previousCommands;
    int printerHandle = 0;
} spooler;

std::string currentUser() {
    const passwd* account = ::getpwuid(::geteuid());
    return account ? account->pw_name : "";
}

}  // namespace

extern "C" BOOL OpenPrinterW(LPWSTR name, HANDLE* printer, void*) {
    if (ext::to_utf8(name) != kPrinter)
        return FALSE;
    *printer = &spooler.printerHandle;
    return TRUE;
}

extern "C" BOOL GetJobW(HANDLE printer, DWORD jobId, DWORD level, BYTE* buffer, DWORD size,
                        DWORD* needed) {
    if (printer != &spooler.printerHandle || jobId != spooler.jobId || (level != 1 && level != 2))
        return FALSE;
    static std::u16string user, document;
    user = ext::to_wide(spooler.user);
    document = ext::to_wide(spooler.document);
    *needed = sizeof(JOB_INFO_2);
    if (size < sizeof(JOB_INFO_2))
        return FALSE;
    std::memset(buffer, 0, sizeof(JOB_INFO_2));
    if (level == 1) {
        auto* info = reinterpret_cast<JOB_INFO_1*>(buffer);
        info->pUserName = user.data();
        info->pDocument = document.data();
    } else {
        auto* info = reinterpret_cast<JOB_INFO_2*>(buffer);
        info->pUserName = user.data();
        info->pDocument = document.data();
    }
    return TRUE;
}

extern "C" BOOL SetJobW(HANDLE printer, DWORD jobId, DWORD, BYTE*, DWORD command) {
    if (printer != &spooler.printerHandle)
        return FALSE;
    if (jobId == spooler.jobId)
        spooler.commands.push_back(command);
    else if (spooler.previousJobId != 0 && jobId == spooler.previousJobId)
        spooler.previousCommands.push_back(command);
    else
        return FALSE;
    return TRUE;
}

extern "C" BOOL ClosePrinter(HANDLE printer) {
    return printer == &spooler.printerHandle;
}

namespace {

const std::vector<DWORD> kHeld{JOB_CONTROL_RESTART, JOB_CONTROL_PAUSE};
const std::vector<DWORD> kDeleted{JOB_CONTROL_DELETE};

// The process's open descriptors.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

class MorskMonitor : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folders = new kvlt::IsolatedFolders();
        ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine).createKey(kMonitorKey);
        // Never unloaded: the monitor's logger shares the process's logging core.
        const std::string path = kvlt::binaryDir() + "/fax_printer/libmorsk.so";
        library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        initialize =
            reinterpret_cast<InitializePrintMonitorFn>(::dlsym(library, "InitializePrintMonitor"));
        ASSERT_NE(initialize, nullptr);
    }

    void SetUp() override {
        ASSERT_NE(initialize, nullptr);
        root = ext::to_wide(kMonitorKey);
        table = initialize(root.data());
        ASSERT_NE(table, nullptr);
        m = &table->Monitor;
        spooler = FakeSpooler();
        spooler.user = currentUser();
        spooler.document = "Quarterly report.docx";
    }

    static std::string printingDir() {
        return std::string(::getenv("KORVEL_SYSTEM_DIR")) + "/Tavrin/FaxPrinter";
    }
    std::string ownerDir() const { return printingDir() + "/" + spooler.user; }

    // The names of the ports at level 1, through a buffer of the size the monitor asks for.
    std::vector<std::string> portNames() {
        DWORD needed = 0, count = 0;
        std::u16string server;
        m->pfnEnumPorts(server.data(), 1, nullptr, 0, &needed, &count);
        std::vector<std::uint64_t> buffer(needed / 8 + 1);
        auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
        EXPECT_TRUE(m->pfnEnumPorts(server.data(), 1, bytes, needed, &needed, &count));
        std::vector<std::string> names;
        for (DWORD i = 0; i < count; ++i)
            names.push_back(ext::to_utf8(reinterpret_cast<PORT_INFO_1*>(bytes)[i].pName));
        return names;
    }

    HANDLE openPort(const std::string& name = "Tavrin FaxPort") {
        std::u16string wide = ext::to_wide(name);
        HANDLE handle = nullptr;
        EXPECT_TRUE(m->pfnOpenPort(wide.data(), &handle));
        return handle;
    }

    BOOL startDoc(HANDLE port) {
        std::u16string printer = ext::to_wide(kPrinter);
        std::u16string title = ext::to_wide(spooler.document);
        DOC_INFO_1 doc{title.data(), nullptr, nullptr};
        return m->pfnStartDocPort(port, printer.data(), spooler.jobId, 1,
                                  reinterpret_cast<BYTE*>(&doc));
    }

    BOOL write(HANDLE port, const std::string& bytes, DWORD* written = nullptr) {
        DWORD done = 0;
        const BOOL ok =
            m->pfnWritePort(port, reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                            static_cast<DWORD>(bytes.size()), &done);
        if (written)
            *written = done;
        return ok;
    }

    // Prints one job; the name of the file it left in the owner's folder ("" for none or many).
    std::string print(const std::vector<std::string>& chunks, bool* ended = nullptr) {
        HANDLE port = openPort();
        EXPECT_TRUE(startDoc(port));
        for (const std::string& chunk : chunks)
            EXPECT_TRUE(write(port, chunk));
        const BOOL end = m->pfnEndDocPort(port);
        if (ended)
            *ended = end;
        EXPECT_TRUE(m->pfnClosePort(port));
        const std::vector<std::string> names = kvlt::entryNames(ownerDir());
        return names.size() == 1 ? names[0] : "";
    }

    void TearDown() override { fs::remove_all(ownerDir()); }

    static kvlt::IsolatedFolders* folders;
    static void* library;
    static InitializePrintMonitorFn initialize;
    std::u16string root;
    MONITOREX* table = nullptr;
    MONITOR* m = nullptr;
};

kvlt::IsolatedFolders* MorskMonitor::folders = nullptr;
void* MorskMonitor::library = nullptr;
InitializePrintMonitorFn MorskMonitor::initialize = nullptr;

TEST_F(MorskMonitor, ExportsOnlyItsTwoEntryPoints) {
    const std::string path = kvlt::binaryDir() + "/fax_printer/libmorsk.so";
    const std::string exported = kvlt::commandOutput("nm -D --defined-only " + path +
                                                     " | awk '$2 ~ /^[TDBRW]$/ {print $3}' | sort");
    EXPECT_EQ(exported, "InitializePrintMonitor\nRunDllCallback\n");
    EXPECT_NE(::dlsym(library, "RunDllCallback"), nullptr);
    EXPECT_EQ(::dlsym(library, "DllMain"), nullptr);
}

TEST_F(MorskMonitor, LogsApartFromItsHost) {
    // The monitor writes every line of its own to standard error; the host's logger keeps its
    // level and its standard output, and neither takes the other's lines.
    kvlt::CoutCapture out;
    testing::internal::CaptureStderr();
    KLOG_INFO("host line {}", 1);
    KLOG_DEBUG("host detail {}", 2);
    std::u16string unknown = u"Nowhere";
    HANDLE none = nullptr;
    EXPECT_FALSE(m->pfnOpenPort(unknown.data(), &none));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(system) monitor_openport 'Nowhere'"), std::string::npos) << err;
    EXPECT_EQ(err.find("host line"), std::string::npos) << err;
    EXPECT_NE(out.text().find("host line 1"), std::string::npos);
    EXPECT_EQ(out.text().find("host detail"), std::string::npos);
    EXPECT_EQ(out.text().find("monitor_openport"), std::string::npos);
}

TEST_F(MorskMonitor, TableIsTheSameOnEveryInitialization) {
    testing::internal::CaptureStderr();
    MONITOREX* again = initialize(root.data());
    const std::string log = testing::internal::GetCapturedStderr();
    // The line a debugger would show comes first, at trace level.
    EXPECT_TRUE(std::regex_search(log, std::regex("^[^\n]*\\|trace[^\n]*morsk\\.dll initialize\n")))
        << log;
    EXPECT_EQ(again, table);
    EXPECT_EQ(table->dwMonitorSize, 136u);
    void* slots[17];
    static_assert(sizeof slots == sizeof(MONITOR));
    std::memcpy(slots, &table->Monitor, sizeof slots);
    for (int i = 0; i < 12; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    for (int i = 12; i < 17; ++i)
        EXPECT_EQ(slots[i], nullptr) << "slot " << i + 1;
}

TEST_F(MorskMonitor, EnumPortsPacksRecordsUpAndStringsDown) {
    std::u16string server;
    DWORD needed = 99, count = 99;
    errno = 0;
    EXPECT_FALSE(m->pfnEnumPorts(server.data(), 1, nullptr, 0, &needed, &count));
    EXPECT_EQ(errno, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, 38u);
    EXPECT_EQ(count, 0u);

    struct Case {
        DWORD level;
        DWORD size;
        BOOL result;
        DWORD needed;
        int error;
    };
    const Case cases[] = {
        {1, 37, FALSE, 38, ERROR_INSUFFICIENT_BUFFER}, {1, 38, TRUE, 38, 0},
        {2, 65, FALSE, 66, ERROR_INSUFFICIENT_BUFFER}, {2, 66, TRUE, 66, 0},
        {3, 66, FALSE, 0, ERROR_INVALID_LEVEL},        {0, 66, FALSE, 0, ERROR_INVALID_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << ", " << c.size << " bytes");
        alignas(8) BYTE buffer[80];
        std::memset(buffer, 0xAA, sizeof buffer);
        errno = 0;
        needed = count = 99;
        EXPECT_EQ(m->pfnEnumPorts(server.data(), c.level, buffer, c.size, &needed, &count),
                  c.result);
        EXPECT_EQ(needed, c.needed);
        EXPECT_EQ(count, c.result ? 1u : 0u);
        if (!c.result) {
            EXPECT_EQ(errno, c.error);
            // The caller's buffer is cleared also when the call fails.
            for (DWORD i = 0; i < c.size; ++i)
                ASSERT_EQ(buffer[i], 0) << "byte " << i;
        }
        EXPECT_EQ(buffer[c.size], 0xAA);
        if (c.result && c.level == 1) {
            const auto* info = reinterpret_cast<PORT_INFO_1*>(buffer);
            EXPECT_EQ(reinterpret_cast<BYTE*>(info->pName) - buffer, 8);
            EXPECT_EQ(ext::to_utf8(info->pName), "Tavrin FaxPort");
        }
        if (c.result && c.level == 2) {
            const auto* info = reinterpret_cast<PORT_INFO_2*>(buffer);
            EXPECT_EQ(reinterpret_cast<BYTE*>(info->pPortName) - buffer, 32);
            EXPECT_EQ(reinterpret_cast<BYTE*>(info->pDescription) - buffer, 62);
            EXPECT_EQ(reinterpret_cast<BYTE*>(info->pMonitorName) - buffer, 64);
            EXPECT_EQ(ext::to_utf8(info->pPortName), "Tavrin FaxPort");
            EXPECT_EQ(info->pDescription[0], u'\0');
            EXPECT_EQ(info->pMonitorName[0], u'\0');
            EXPECT_EQ(info->fPortType, 0u);
        }
    }
}

TEST_F(MorskMonitor, EntriesWithoutWorkAnswerAsTheSpoolerExpects) {
    HANDLE port = openPort();
    ASSERT_NE(port, nullptr);

    std::u16string name = u"Tavrin FaxPort", printer = ext::to_wide(kPrinter);
    HANDLE viaEx = nullptr;
    EXPECT_TRUE(m->pfnOpenPortEx(name.data(), printer.data(), &viaEx, m));
    EXPECT_EQ(viaEx, port);

    BYTE buffer[16];
    DWORD read = 5;
    EXPECT_TRUE(m->pfnReadPort(port, buffer, sizeof buffer, &read));
    EXPECT_EQ(read, 0u);

    std::u16string server;
    EXPECT_TRUE(m->pfnConfigurePort(server.data(), nullptr, name.data()));
    EXPECT_EQ(portNames(), std::vector<std::string>{"Tavrin FaxPort"});

    // An unknown port is no success with a null handle.
    std::u16string unknown = u"Nowhere";
    HANDLE none = &read;
    EXPECT_FALSE(m->pfnOpenPort(unknown.data(), &none));
    EXPECT_EQ(none, nullptr);

    // A handle that is no port of the list.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m->pfnClosePort(&read));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(fmt::format("'close_port' method throwed exception: port object {:#x} is "
                                   "not present in the list",
                                   reinterpret_cast<std::uintptr_t>(&read))),
              std::string::npos)
        << log;
    EXPECT_TRUE(m->pfnClosePort(port));
}

TEST_F(MorskMonitor, PortListChangesAreSavedToTheMonitorKey) {
    const ext::RegistryStore store = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
    auto savedName = [&store]() {
        ext::RegValue value;
        return store.getValue(kMonitorKey, "name", ext::kRegAnyType, &value) == 0 ? value.text
                                                                                  : "<none>";
    };
    std::u16string server, monitor = u"Tavrin FaxPort", fax2 = u"Fax2", dup = u"Dup";
    std::u16string def = u"Tavrin FaxPort";

    EXPECT_FALSE(m->pfnAddPort(nullptr, nullptr, monitor.data()));  // no name, no port
    EXPECT_TRUE(m->pfnAddPort(fax2.data(), nullptr, monitor.data()));
    EXPECT_EQ(portNames(), (std::vector<std::string>{"Tavrin FaxPort", "Fax2"}));
    EXPECT_EQ(savedName(), "Fax2");

    EXPECT_TRUE(m->pfnAddPortEx(dup.data(), 1, nullptr, monitor.data()));
    EXPECT_TRUE(m->pfnAddPort(dup.data(), nullptr, monitor.data()));
    EXPECT_EQ(portNames(), (std::vector<std::string>{"Tavrin FaxPort", "Fax2", "Dup", "Dup"}));
    EXPECT_TRUE(m->pfnDeletePort(server.data(), nullptr, dup.data()));
    EXPECT_EQ(portNames(), (std::vector<std::string>{"Tavrin FaxPort", "Fax2"}));

    // An empty list enumerates nothing; the key keeps the last name saved.
    EXPECT_TRUE(m->pfnDeletePort(server.data(), nullptr, fax2.data()));
    EXPECT_TRUE(m->pfnDeletePort(server.data(), nullptr, def.data()));
    DWORD needed = 9, count = 9;
    EXPECT_TRUE(m->pfnEnumPorts(server.data(), 1, nullptr, 0, &needed, &count));
    EXPECT_EQ(needed, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(savedName(), "Tavrin FaxPort");

    EXPECT_TRUE(m->pfnAddPort(def.data(), nullptr, monitor.data()));
    EXPECT_EQ(portNames(), std::vector<std::string>{"Tavrin FaxPort"});
}

TEST_F(MorskMonitor, JobBecomesOneFileInItsOwnersFolder) {
    HANDLE port = openPort();
    ASSERT_TRUE(startDoc(port));
    // While it is written the file has its "temp_" name.
    std::vector<std::string> names = kvlt::entryNames(ownerDir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(kvl::startsWith(names[0], "temp_")) << names[0];
    const std::string parts[] = {std::string("\x1b"
                                             "E\x1b&l26A",
                                             8),
                                 std::string(70000, 'x'), "", "\x0c"};
    for (const std::string& part : parts) {
        DWORD written = 0;
        EXPECT_TRUE(write(port, part, &written));
        EXPECT_EQ(written, part.size());
    }
    EXPECT_TRUE(spooler.commands.empty());
    EXPECT_TRUE(m->pfnEndDocPort(port));
    EXPECT_TRUE(m->pfnClosePort(port));

    EXPECT_EQ(spooler.commands, kDeleted);
    names = kvlt::entryNames(ownerDir());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex("[0-9]+_[A-Za-z0-9]{8}000_Quarterly report\\.docx\\.pcl")))
        << names[0];
    EXPECT_EQ(kvlt::readFile(ownerDir() + "/" + names[0]), parts[0] + parts[1] + parts[3]);

    struct stat info {};
    ASSERT_EQ(::stat((ownerDir() + "/" + names[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ASSERT_EQ(::stat(ownerDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    // A document without an open file touches neither the queue nor the folder.
    spooler.commands.clear();
    port = openPort();
    EXPECT_TRUE(m->pfnEndDocPort(port));
    EXPECT_TRUE(spooler.commands.empty());
    EXPECT_EQ(kvlt::entryNames(ownerDir()).size(), 1u);
    EXPECT_FALSE(write(port, "late"));
}

TEST_F(MorskMonitor, DocumentNamesAreMadeSafeForTheFileName) {
    struct Case {
        std::string document;
        std::string part;  // between the second '_' and ".pcl"
    };
    const Case cases[] = {
        {"Quarterly report.docx", "Quarterly report.docx"},
        {"/home/user1/Documents/Offer.final.docx", "Offer.final"},
        {"a\\b:c", "abc"},
        {"\xc3\x9c\xc3\xb1\xc3\xaf", ""},
        {"x<>:\"|?*\x01\x1f\x7fy", "x\x7fy"},
        {"../../etc/passwd", "passwd"},
        {"..", ".."},
        {std::string(300, 'n'), std::string(300, 'n')},  // cut below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        spooler.document = c.document;
        spooler.commands.clear();
        const std::string name = print({"job"});
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(spooler.commands, kDeleted);
        const std::size_t second = name.find('_', name.find('_') + 1);
        ASSERT_NE(second, std::string::npos);
        const std::string part = name.substr(second + 1, name.size() - second - 1 - 4);
        if (c.document.size() == 300) {
            // The name while written still fits one file name.
            EXPECT_EQ(name.size() + 5, 255u);
            EXPECT_EQ(part, c.part.substr(0, part.size()));
        } else {
            EXPECT_EQ(part, c.part);
        }
        EXPECT_TRUE(kvl::endsWith(name, ".pcl"));
        fs::remove_all(ownerDir());
    }
}

TEST_F(MorskMonitor, JobOfNoLocalAccountIsHeldAndWritesNothing) {
    for (const std::string user : {"../x", ".", "..", "", "a/b", "kvl_no_such_user"}) {
        SCOPED_TRACE(user);
        spooler.user = user;
        spooler.commands.clear();
        const std::string tavrin = fs::path(printingDir()).parent_path().string();
        const std::vector<std::string> before = kvlt::entryNames(printingDir());
        const std::vector<std::string> beside = kvlt::entryNames(tavrin);
        HANDLE port = openPort();
        EXPECT_FALSE(startDoc(port));
        EXPECT_EQ(spooler.commands, kHeld);
        EXPECT_FALSE(write(port, "data"));
        EXPECT_TRUE(m->pfnEndDocPort(port));
        EXPECT_EQ(spooler.commands, kHeld);
        EXPECT_EQ(kvlt::entryNames(printingDir()), before);
        EXPECT_EQ(kvlt::entryNames(tavrin), beside);
    }
}

// What holds the owner's name in the printing folder without being the owner's folder (a link,
// a file, a folder of another account, made while an earlier version left the printing folder
// open to all) is put aside untouched, and the job goes into a new folder of the owner's; the log
// names what was set aside. While others may write into the printing folder nothing is written.
TEST_F(MorskMonitor, OwnerFolderThatIsNotTheUsersIsSetAside) {
    fs::create_directories(printingDir());
    const std::string elsewhere = printingDir() + "/../elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string owner;
    };
    const Case cases[] = {
        {"a link", [&] { fs::create_directory_symlink(elsewhere, ownerDir()); },
         std::to_string(::geteuid())},
        {"a file", [&] { kvlt::writeText(ownerDir(), "x"); }, std::to_string(::geteuid())},
        {"another account's folder",
         [&] {
             fs::create_directory(ownerDir());
             kvlt::writeText(ownerDir() + "/1_a_Planted.pcl", "planted");
             ASSERT_EQ(::chown(ownerDir().c_str(), ::geteuid() + 4242, 4242), 0);
         },
         std::to_string(::geteuid() + 4242)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        spooler.commands.clear();
        testing::internal::CaptureStderr();
        const std::string name = print({"job"});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(spooler.commands, kDeleted);
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(kvlt::readFile(ownerDir() + "/" + name), "job");
        struct stat info {};
        ASSERT_EQ(::lstat(ownerDir().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        std::vector<std::string> aside;
        for (const std::string& entry : kvlt::entryNames(printingDir()))
            if (entry.rfind(".taken-" + spooler.user + "-", 0) == 0)
                aside.push_back(entry);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(log.find("'" + ownerDir() + "' was not the folder of '" + spooler.user +
                           "' (an entry of uid " + c.owner + ", moved to '" + aside[0] + "')"),
                  std::string::npos)
            << log;
        fs::remove_all(printingDir() + "/" + aside[0]);
        fs::remove_all(ownerDir());
    }
    EXPECT_TRUE(kvlt::entryNames(elsewhere).empty());
    fs::remove_all(elsewhere);

    // Others may write into the printing folder: no folder in it is the owner's for sure.
    ASSERT_EQ(::chmod(printingDir().c_str(), 0777), 0);
    spooler.commands.clear();
    testing::internal::CaptureStderr();
    HANDLE port = openPort();
    EXPECT_FALSE(startDoc(port));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("couldn't create user printing dir '" + ownerDir() + "'\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ownerDir())));
    EXPECT_TRUE(m->pfnClosePort(port));
    ASSERT_EQ(::chmod(printingDir().c_str(), 0755), 0);
}

TEST_F(MorskMonitor, SpoolFileThatCannotBeMadeHoldsTheJob) {
    // The owner's folder on a file system that has no room for one more file.
    fs::create_directories(ownerDir());
    const std::string options =
        "size=64k,nr_inodes=1,mode=0700,uid=" + std::to_string(::geteuid()) +
        ",gid=" + std::to_string(::getegid());
    if (::mount("tmpfs", ownerDir().c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{ownerDir()};

    testing::internal::CaptureStderr();
    HANDLE port = openPort();
    EXPECT_FALSE(startDoc(port));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(
        log, std::regex("couldn't create temporary file '" + ownerDir() +
                        "/temp_[0-9]+_[A-Za-z0-9]{8}000_Quarterly report\\.docx\\.pcl'\n")))
        << log;
    EXPECT_NE(log.find("'start_doc_port' method throwed exception: couldn't start printing "
                       "document 'Quarterly report.docx'"),
              std::string::npos)
        << log;
    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_TRUE(kvlt::entryNames(ownerDir()).empty());
    EXPECT_TRUE(m->pfnClosePort(port));
}

TEST_F(MorskMonitor, NoMachineWideFolderHoldsTheJob) {
    // The printing folder is found once per process: the first document of a process of its own
    // (the test run again) finds no machine-wide folder, whose parent is a file.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string file = fs::path(printingDir()).parent_path().parent_path().string() + "/file";
    kvlt::writeText(file, "");
    EXPECT_EXIT(
        {
            ::setenv("KORVEL_SYSTEM_DIR", (file + "/system").c_str(), 1);
            HANDLE port = openPort();
            const BOOL started = startDoc(port);
            std::fflush(stderr);
            ::_exit(!started && spooler.commands == kHeld ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "couldn't get ProgramData location, exception: ext_knownfolder\\(\\) returned 0");
}

TEST_F(MorskMonitor, ShortWriteRemovesTheFileAndHoldsTheJob) {
    // The process may write files of 100 KiB only: the second 64 KiB write comes out short.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    HANDLE port = openPort();
    ASSERT_TRUE(startDoc(port));
    const std::string chunk(64 * 1024, 'p');
    DWORD written = 0;
    EXPECT_TRUE(write(port, chunk, &written));
    EXPECT_FALSE(write(port, chunk, &written));
    EXPECT_EQ(written, 100u * 1024 - chunk.size());
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_TRUE(kvlt::entryNames(ownerDir()).empty());
    EXPECT_FALSE(write(port, chunk));
    EXPECT_TRUE(m->pfnEndDocPort(port));
    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_TRUE(kvlt::entryNames(ownerDir()).empty());

    // Released, the job starts a new file.
    spooler.commands.clear();
    EXPECT_FALSE(print({chunk}).empty());
    EXPECT_EQ(spooler.commands, kDeleted);
}

TEST_F(MorskMonitor, FinalNameIsNeverReplaced) {
    HANDLE port = openPort();
    ASSERT_TRUE(startDoc(port));
    ASSERT_TRUE(write(port, "job"));
    const std::vector<std::string> names = kvlt::entryNames(ownerDir());
    ASSERT_EQ(names.size(), 1u);
    const std::string finalName = names[0].substr(5);
    kvlt::writeText(ownerDir() + "/" + finalName, "someone else's");

    EXPECT_FALSE(m->pfnEndDocPort(port));
    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_EQ(kvlt::entryNames(ownerDir()), std::vector<std::string>{finalName});
    EXPECT_EQ(kvlt::readFile(ownerDir() + "/" + finalName), "someone else's");
}

TEST_F(MorskMonitor, PortDeletedDuringAJobFailsItsLaterCallsAndLeavesNothing) {
    std::u16string server, mid = u"Mid", monitor = u"Tavrin FaxPort";
    ASSERT_TRUE(m->pfnAddPort(mid.data(), nullptr, monitor.data()));
    HANDLE port = openPort("Mid");
    const std::size_t descriptors = openDescriptors();
    ASSERT_TRUE(startDoc(port));
    ASSERT_TRUE(write(port, "first"));
    ASSERT_TRUE(m->pfnDeletePort(server.data(), nullptr, mid.data()));
    EXPECT_FALSE(write(port, "second"));
    EXPECT_FALSE(m->pfnEndDocPort(port));
    EXPECT_FALSE(m->pfnClosePort(port));
    // The job goes back to the queue, held; neither its file nor a descriptor stays.
    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_TRUE(kvlt::entryNames(ownerDir()).empty());
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(MorskMonitor, DocumentThatNeverEndsLeavesNothing) {
    // The host closes the port without ending the document (it could not read the whole job).
    HANDLE port = openPort();
    const std::size_t descriptors = openDescriptors();
    ASSERT_TRUE(startDoc(port));
    ASSERT_TRUE(write(port, "part of a job"));
    EXPECT_TRUE(m->pfnClosePort(port));
    EXPECT_EQ(spooler.commands, kHeld);
    EXPECT_TRUE(kvlt::entryNames(ownerDir()).empty());
    EXPECT_EQ(openDescriptors(), descriptors);

    // A new document on a port whose document never ended: the old one is given up, its job
    // held, and the new one is written whole. The same job started anew is not held.
    for (const std::uint32_t secondJob : {8u, 7u}) {
        SCOPED_TRACE(secondJob == 7 ? "the same job again" : "another job");
        spooler = FakeSpooler();
        spooler.user = currentUser();
        spooler.document = "Quarterly report.docx";
        port = openPort();
        ASSERT_TRUE(startDoc(port));
        ASSERT_TRUE(write(port, "first"));
        if (secondJob != spooler.jobId) {
            spooler.previousJobId = spooler.jobId;
            spooler.jobId = secondJob;
        }
        ASSERT_TRUE(startDoc(port));
        ASSERT_TRUE(write(port, "second"));
        EXPECT_TRUE(m->pfnEndDocPort(port));
        EXPECT_TRUE(m->pfnClosePort(port));
        if (secondJob != 7) {
            EXPECT_EQ(spooler.previousCommands, kHeld);
        }
        EXPECT_EQ(spooler.commands, kDeleted);
        const std::vector<std::string> names = kvlt::entryNames(ownerDir());
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(kvlt::readFile(ownerDir() + "/" + names[0]), "second");
        EXPECT_EQ(openDescriptors(), descriptors);
        fs::remove_all(ownerDir());
    }
}

}  // namespace
