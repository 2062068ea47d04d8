// The crash handler, seen from outside: a test program is crashed in the ways a program crashes,
// and its dumps are read back with gdb, eu-stack and readelf; the daily limit is set up in the
// settings file the crashing mode counts in.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "ext/registry/Registry.h"
#include "service/crash/ExceptionHandler.h"
#include "support/Folders.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"
#include "utils/FsUtils.h"
#include "utils/ServiceFilesystem.h"

extern char** environ;

namespace {

using json = nlohmann::json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers keep the fatal signals to themselves
#else
constexpr bool kSanitized = false;
#endif

std::string program() {
    return kvlt::binaryDir() + "/tests/service/crash_handler/crash_program";
}

std::string helper() {
    return kvlt::binaryDir() + "/korvel-crashdump";
}

std::string dateOf(std::time_t time) {
    std::tm local{};
    ::localtime_r(&time, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// What of a private key an attacker looks for in a dump: the private number (as it is written,
// most significant byte first, and as a BIGNUM keeps it in memory, least significant first) in
// pieces of 8 bytes, and each base64 line of the key file. Named for the failure message.
std::vector<std::pair<std::string, std::string>> keyTraces(const std::string& pemPath) {
    std::vector<std::pair<std::string, std::string>> traces;
    const std::string pem = kvlt::readText(pemPath);
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.rfind("-----", 0) != 0)
            traces.emplace_back("the key file's line " + line, line);
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIGNUM* number = nullptr;
    if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &number) == 1) {
        std::string bytes(32, '\0');
        BN_bn2binpad(number, reinterpret_cast<unsigned char*>(bytes.data()), 32);
        const std::string reversed(bytes.rbegin(), bytes.rend());
        for (std::size_t at = 0; at < bytes.size(); at += 8) {
            traces.emplace_back("bytes " + std::to_string(at) + ".. of the private number",
                                bytes.substr(at, 8));
            traces.emplace_back("bytes " + std::to_string(at) + ".. of the reversed number",
                                reversed.substr(at, 8));
        }
    }
    BN_clear_free(number);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return traces;
}

// The traces found in the live process's memory that a dump would hold: every readable mapping
// but those kept out of dumps (MADV_DONTDUMP, "dd" among the mapping's VmFlags, as OpenSSL's
// secure heap is). Each as what it is, where and in which mapping.
std::vector<std::string> tracesInMemory(
    pid_t pid, const std::vector<std::pair<std::string, std::string>>& traces) {
    struct Mapping {
        unsigned long begin = 0;
        unsigned long end = 0;
        std::string line;
        bool readable = false;
        bool dumped = true;
    };
    std::vector<Mapping> mappings;
    std::istringstream smaps(kvlt::readText("/proc/" + std::to_string(pid) + "/smaps"));
    const std::regex header(R"(^([0-9a-f]+)-([0-9a-f]+) (\S+) .*)");
    for (std::string line; std::getline(smaps, line);) {
        std::smatch match;
        if (std::regex_match(line, match, header)) {
            Mapping mapping;
            mapping.begin = std::stoul(match[1], nullptr, 16);
            mapping.end = std::stoul(match[2], nullptr, 16);
            mapping.readable = match[3].str()[0] == 'r';
            mapping.line = line;
            mappings.push_back(mapping);
        } else if (line.rfind("VmFlags:", 0) == 0 && !mappings.empty()) {
            mappings.back().dumped = (line + " ").find(" dd ") == std::string::npos;
        }
    }
    EXPECT_FALSE(mappings.empty()) << "no mappings of " << pid;
    std::vector<std::string> found;
    const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    EXPECT_GE(memory, 0) << std::strerror(errno);
    std::size_t scanned = 0;
    for (const Mapping& mapping : mappings) {
        if (!mapping.readable || !mapping.dumped ||
            mapping.line.find("[vvar]") != std::string::npos ||
            mapping.line.find("[vsyscall]") != std::string::npos)
            continue;
        std::string bytes(mapping.end - mapping.begin, '\0');
        const ssize_t read =
            ::pread(memory, bytes.data(), bytes.size(), static_cast<off_t>(mapping.begin));
        if (read <= 0)
            continue;
        bytes.resize(static_cast<std::size_t>(read));
        scanned += bytes.size();
        for (const auto& [what, trace] : traces)
            for (std::size_t at = bytes.find(trace); at != std::string::npos;
                 at = bytes.find(trace, at + 1))
                found.push_back(what + " at " + std::to_string(mapping.begin + at) + " in " +
                                mapping.line);
    }
    ::close(memory);
    EXPECT_GT(scanned, 1u << 20) << "the whole process is scanned";
    return found;
}

// The traces of both private keys in the credentials folder.
std::vector<std::pair<std::string, std::string>> credentialTraces(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> traces;
    for (const char* file : {"wss_private_key.pem", "wss_ca_private_key.pem"}) {
        auto more = keyTraces(folder + "/" + file);
        EXPECT_GT(more.size(), 8u) << file;
        for (auto& [what, trace] : more)
            traces.emplace_back(std::string(file) + ": " + what, std::move(trace));
    }
    return traces;
}

// A TLS handshake with the endpoint: its key has signed.
std::string handshake(const std::string& folder) {
    return kvlt::commandOutput("openssl s_client -connect 127.0.0.1:8888 -CAfile '" + folder +
                               "/wss_ca_certificate.pem' -verify_return_error </dev/null 2>&1");
}

class CrashHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (kSanitized)
            GTEST_SKIP() << "sanitizer build";
        writable = ServiceFilesystem::writableDir();
        dumps = writable + "/crash_dumps";
    }

    // Runs the program to its crash; the wait status.
    int crash(const std::string& kind, const std::string& option = {}) {
        std::vector<std::string> args = {program(), helper(), kind};
        if (!option.empty())
            args.push_back(option);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = folders.root / "program.out";
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        int status = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
            ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return status;
    }

    std::vector<std::string> dumpFiles() const {
        std::vector<std::string> names;
        for (const std::string& path : kvl::listFiles(dumps))
            names.push_back(kvl::fileName(path));
        return names;
    }

    void writeSettings(const std::string& file, const json& values) const {
        kvlt::writeText(writable + "/" + file, values.dump());
    }

    // The dispatcher's runtime folders, made, and the environment that names them.
    std::map<std::string, std::string> dispatcherEnvironment() const {
        for (const char* folder : {"run", "sysrun"})
            std::filesystem::create_directories(folders.root / folder);
        return {{"XDG_RUNTIME_DIR", folders.root / "run"},
                {"KORVEL_SYSTEM_RUNTIME_DIR", folders.root / "sysrun"}};
    }

    json readSettings(const std::string& file) const {
        return json::parse(kvlt::readText(writable + "/" + file), nullptr, false);
    }

    kvlt::IsolatedFolders folders;
    std::string writable;
    std::string dumps;
};

const std::regex kDumpName(
    R"(3\.17\.8\.1\+ok_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.dmp)");

TEST_F(CrashHandlerTest, EveryKindOfCrashLeavesOneDumpThatTheDebuggersRead) {
    struct Case {
        const char* kind;
        int signal;
        const char* function;  // a frame gdb and eu-stack must show
    };
    const Case cases[] = {
        {"null", SIGSEGV, "crashByNullPointer"},
        {"abort", SIGABRT, "crashByAbort"},
        {"purevirtual", SIGABRT, "__cxa_pure_virtual"},
        {"exception", SIGABRT, "crashByUncaughtException"},
        {"overflow-thread", SIGSEGV, "crashByStackOverflow"},
        {"malloc", SIGABRT, "crashInsideMalloc"},
        {"two-threads", SIGSEGV, "crashByNullPointer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::filesystem::remove_all(dumps);
        const int status = crash(c.kind);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const std::vector<std::string> names = dumpFiles();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(std::regex_match(names[0], kDumpName)) << names[0];
        const std::string core = dumps + "/" + names[0];
        struct stat st {};
        ASSERT_EQ(::stat(core.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        const std::string gdb = kvlt::commandOutput("gdb -nx -batch -ex 'bt 40' '" + program() +
                                                    "' '" + core + "' 2>&1");
        EXPECT_NE(gdb.find(c.function), std::string::npos) << gdb;
        EXPECT_NE(gdb.find(c.signal == SIGSEGV ? "SIGSEGV" : "SIGABRT"), std::string::npos);
        const std::string stack =
            kvlt::commandOutput("eu-stack -n 40 --core='" + core + "' -e '" + program() + "' 2>&1");
        EXPECT_NE(stack.find(c.function), std::string::npos) << stack;
        const std::string notes = kvlt::commandOutput("readelf -n '" + core + "'");
        EXPECT_NE(notes.find("NT_PRSTATUS"), std::string::npos);
        EXPECT_NE(notes.find("NT_FILE"), std::string::npos);
        EXPECT_NE(notes.find("KORVEL"), std::string::npos) << notes;
    }
    // The uncaught exception's text still reaches standard error.
    EXPECT_NE(kvlt::readText(folders.root / "program.out").find("nobody catches this"),
              std::string::npos);
}

TEST_F(CrashHandlerTest, TheStackOverflowsThreadIsTheFirstInTheDump) {
    ASSERT_TRUE(WIFSIGNALED(crash("overflow-thread")));
    const std::vector<std::string> names = dumpFiles();
    ASSERT_EQ(names.size(), 1u);
    // Thread 1 of the core is the crashing one; the main thread waits in join.
    const std::string gdb = kvlt::commandOutput("gdb -nx -batch -ex 'info threads' '" + program() +
                                                "' '" + dumps + "/" + names[0] + "' 2>&1");
    const auto first = gdb.find("* 1 ");
    ASSERT_NE(first, std::string::npos) << gdb;
    EXPECT_NE(gdb.substr(first, gdb.find('\n', first) - first).find("crashByStackOverflow"),
              std::string::npos)
        << gdb;
    EXPECT_NE(gdb.find("  2 "), std::string::npos) << gdb;
}

// What a process keeps out of its dumps (madvise MADV_DONTDUMP, as OpenSSL's secure heap of the
// private keys does) is not in the dump; the rest of its memory is, and the debuggers read it.
TEST_F(CrashHandlerTest, PagesMarkedNotToBeDumpedStayOutOfTheDump) {
    const auto pattern = [](int step) {
        std::string text(4096, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('A' + (i * static_cast<std::size_t>(step)) % 26);
        return text;
    };
    ASSERT_TRUE(WIFSIGNALED(crash("dontdump")));
    const std::vector<std::string> names = dumpFiles();
    ASSERT_EQ(names.size(), 1u);
    const std::string core = dumps + "/" + names[0];
    const std::string bytes = kvlt::readText(core);
    EXPECT_EQ(bytes.find(pattern(7).substr(0, 64)), std::string::npos);
    EXPECT_NE(bytes.find(pattern(11)), std::string::npos);
    const std::string gdb =
        kvlt::commandOutput("gdb -nx -batch -ex 'bt 40' '" + program() + "' '" + core + "' 2>&1");
    EXPECT_NE(gdb.find("crashWithPageNotToDump"), std::string::npos) << gdb;
}

// The attacker's view of a dump: a crash of the dispatcher, which holds the endpoint's key and its
// authority's, leaves a dump (the one the sender uploads) without a trace of either key; the
// debuggers still read it.
TEST_F(CrashHandlerTest, TheDispatchersDumpHoldsNothingOfItsPrivateKeys) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the dispatcher runs as root";
    const std::string korvel = kvlt::binaryDir() + "/korvel";
    const std::string system = folders.root / "system";
    ASSERT_EQ(writable, system);  // the dispatcher's dumps go where this test looks
    kvlt::Process dispatcher({korvel, "--dispatcher"}, folders.root / "dispatcher.out",
                             dispatcherEnvironment());
    ASSERT_TRUE(kvlt::eventually([] { return kvlt::canConnect(8888); })) << dispatcher.output();
    // A handshake: the endpoint's key has signed with it.
    const std::string handshake =
        kvlt::commandOutput("openssl s_client -connect 127.0.0.1:8888 -CAfile '" + system +
                            "/wss_ca_certificate.pem' -verify_return_error </dev/null 2>&1");
    ASSERT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << handshake;

    ASSERT_EQ(::kill(dispatcher.pid(), SIGSEGV), 0);
    EXPECT_EQ(dispatcher.wait(180000), 128 + SIGSEGV) << dispatcher.output();
    const std::vector<std::string> names = dumpFiles();
    ASSERT_EQ(names.size(), 1u) << dispatcher.output();
    EXPECT_EQ(names[0].rfind("dispatcher_3.17.8.1+ok_", 0), 0u) << names[0];
    const std::string core = dumps + "/" + names[0];
    const std::string bytes = kvlt::readText(core);
    ASSERT_GT(bytes.size(), 1u << 20);  // the whole process, only the keys left out
    for (const char* file : {"wss_private_key.pem", "wss_ca_private_key.pem"}) {
        const auto traces = keyTraces(system + "/" + file);
        ASSERT_GT(traces.size(), 8u) << file;
        for (const auto& [what, trace] : traces)
            EXPECT_EQ(bytes.find(trace), std::string::npos) << file << ": " << what;
    }

    const std::string gdb = kvlt::commandOutput("gdb -nx -batch -ex 'thread apply all bt 40' '" +
                                                korvel + "' '" + core + "' 2>&1");
    EXPECT_NE(gdb.find("SIGSEGV"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find(" in main ("), std::string::npos) << gdb;
    const std::string stack =
        kvlt::commandOutput("eu-stack -n 40 --core='" + core + "' -e '" + korvel + "' 2>&1");
    EXPECT_NE(stack.find(" main\n"), std::string::npos) << stack;
}

// The same attacker at any other moment (a dump written by the system, a debugger of root): the
// live dispatcher, just after a first start in which it made both keys, holds nothing of them
// outside the pages kept out of dumps, not even in memory it has freed.
TEST_F(CrashHandlerTest, TheDispatchersMemoryHoldsItsNewKeysOnlyInTheSecureHeap) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the dispatcher runs as root";
    const std::string system = folders.root / "system";
    ASSERT_FALSE(std::filesystem::exists(system + "/wss_private_key.pem"));
    kvlt::Process dispatcher({kvlt::binaryDir() + "/korvel", "--dispatcher"},
                             folders.root / "dispatcher.out", dispatcherEnvironment());
    ASSERT_TRUE(kvlt::eventually([] { return kvlt::canConnect(8888); })) << dispatcher.output();
    EXPECT_NE(kvlt::readText(system + "/displog.txt").find("issued a new TLS certificate"),
              std::string::npos);
    const auto traces = credentialTraces(system);
    // As soon as it listens, and after a handshake with the new key.
    const std::vector<std::string> listening = tracesInMemory(dispatcher.pid(), traces);
    EXPECT_TRUE(listening.empty()) << ::testing::PrintToString(listening);
    const std::string shaken = handshake(system);
    ASSERT_NE(shaken.find("Verify return code: 0 (ok)"), std::string::npos) << shaken;
    const std::vector<std::string> served = tracesInMemory(dispatcher.pid(), traces);
    EXPECT_TRUE(served.empty()) << ::testing::PrintToString(served);
}

// A renewal makes the endpoint a new key while the dispatcher serves: after it, and a handshake
// with the new key, no key it made is in the memory a dump holds.
TEST_F(CrashHandlerTest, TheDispatchersMemoryHoldsARenewedKeyOnlyInTheSecureHeap) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the dispatcher runs as root";
    const std::string system = folders.root / "system";
    // Certificates of 8 s, renewed 5 s before their end.
    std::map<std::string, std::string> environment = dispatcherEnvironment();
    environment["KORVEL_TEST_CERTIFICATE_SECONDS"] = "8";
    kvlt::Process dispatcher(
        {kvlt::binaryDir() + "/tests/service/dispatcher_process/dispatcher_testprog",
         "--dispatcher", "8888"},
        folders.root / "dispatcher.out", environment);
    ASSERT_TRUE(kvlt::eventually([] { return kvlt::canConnect(8888); })) << dispatcher.output();
    // The keys of the first start, then those of a renewal, looked for together: renewals follow
    // each other every few seconds.
    std::vector<std::pair<std::string, std::string>> traces = credentialTraces(system);
    const std::string leaf = system + "/wss_certificate.pem";
    const std::string first = kvlt::readText(leaf);
    ASSERT_TRUE(kvlt::eventually([&] { return kvlt::readText(leaf) != first; }, 60000))
        << dispatcher.output();
    const std::string shaken = handshake(system);
    ASSERT_NE(shaken.find("Verify return code: 0 (ok)"), std::string::npos) << shaken;
    for (auto& trace : credentialTraces(system))
        traces.push_back(std::move(trace));
    const std::vector<std::string> found = tracesInMemory(dispatcher.pid(), traces);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST_F(CrashHandlerTest, RunModesGiveTheirPrefixes) {
    const std::pair<const char*, const char*> cases[] = {
        {"--watchdog", "watchdog_3.17.8.1+ok_"},
        {"--dispatcher", "dispatcher_3.17.8.1+ok_"},
        {"--check_hosts", "3.17.8.1+ok_"},
    };
    for (const auto& [option, prefix] : cases) {
        std::filesystem::remove_all(dumps);
        ASSERT_TRUE(WIFSIGNALED(crash("null", option)));
        const std::vector<std::string> names = dumpFiles();
        ASSERT_EQ(names.size(), 1u) << option;
        EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
    }
}

TEST_F(CrashHandlerTest, DailyLimit) {
    const std::string today = dateOf(std::time(nullptr));
    const std::string yesterday = dateOf(std::time(nullptr) - 86400);
    struct Case {
        const char* option;
        const char* settingsFile;
        int sent;
        std::string date;
        bool dump;  // else the marker
    };
    const Case cases[] = {
        {"", "kvlsettings.json", 9, today, true},
        {"", "kvlsettings.json", 10, today, false},
        {"", "kvlsettings.json", 50, yesterday, true},
        {"--watchdog", "kwdsettings.json", 10, today, false},
        // The dispatcher's dumps count with the watchdog's, where the sender counts them.
        {"--dispatcher", "kwdsettings.json", 10, today, false},
        {"--dispatcher", "kwdsettings.json", 3, today, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.sent) + " " + c.date);
        std::filesystem::remove_all(dumps);
        for (const char* file : {"kvlsettings.json", "kwdsettings.json", "dissettings.json"}) {
            kvl::removePath(writable + "/" + file);
            kvl::removePath(writable + "/" + file + ".backup");
        }
        writeSettings(c.settingsFile, {{"dumpsSent", c.sent}, {"lastDumpSendDate", c.date}});
        ASSERT_TRUE(WIFSIGNALED(crash("null", c.option)));
        const std::vector<std::string> names = dumpFiles();
        ASSERT_EQ(names.size(), 1u);
        const std::string path = dumps + "/" + names[0];
        if (c.dump) {
            EXPECT_EQ(names[0].find("ok_dummy_"), std::string::npos) << names[0];
            EXPECT_GT(kvl::fileSize(path), 4096);
        } else {
            EXPECT_NE(names[0].find("3.17.8.1+ok_dummy_"), std::string::npos) << names[0];
            EXPECT_EQ(kvlt::readText(path), "dummy");
        }
        const json settings = readSettings(c.settingsFile);
        EXPECT_EQ(settings.value("lastDumpSendDate", ""), today);
        EXPECT_EQ(settings.value("dumpsSent", -1), c.date == today ? c.sent : 0);
    }
}

TEST(CrashingMarker, ClearingEmptiesOnlyTheMarkerKey) {
    const kvlt::IsolatedFolders folders;
    const std::string marker = "Software\\Tavrin\\Selvard\\Crashing";
    kvl::clearCrashingMarker();  // nothing there: nothing happens
    ASSERT_TRUE(kvl::setUserDword(marker, "count", 2));
    ASSERT_TRUE(kvl::setUserDword(marker + "\\inner", "deep", 1));
    ASSERT_TRUE(kvl::setUserDword("Software\\Tavrin\\Selvard", "other", 7));
    kvl::clearCrashingMarker();
    EXPECT_FALSE(kvl::getUserDword(marker, "count"));
    EXPECT_FALSE(kvl::getUserDword(marker + "\\inner", "deep"));
    EXPECT_EQ(kvl::getUserDword("Software\\Tavrin\\Selvard", "other"), 7u);
}

}  // namespace
