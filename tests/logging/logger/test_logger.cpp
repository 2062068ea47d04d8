#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ext/Exception.h"
#include "logging/Log.h"
#include "support/LogCapture.h"
#include "utils/LogLevel.h"

namespace fs = std::filesystem;
using kvl::Logger;
using kvlt::CoutCapture;
using kvlt::LineParts;
using kvlt::TempDir;

namespace {

// Restores the level every test starts with.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { kvl::setLogLevel(kvl::severityLevel::info); }
    void TearDown() override { kvl::setLogLevel(kvl::severityLevel::info); }
};

LineParts onlyLine(const CoutCapture& capture) {
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 1u) << capture.text();
    LineParts parts;
    EXPECT_TRUE(!lines.empty() && kvlt::splitLine(lines.back(), parts)) << capture.text();
    return parts;
}

}  // namespace

TEST_F(LoggerTest, LineLayout) {
    CoutCapture capture;
    kvl::logMessage(kvl::severityLevel::info, "/some/folder/Source.cpp", 42, "hello world");
    const std::string text = capture.text();
    // "dd/mm/YYYY HH:MM:SS.ffffff" with digits where the pattern has 9
    const std::string timePattern = "99/99/9999 99:99:99.999999";
    ASSERT_GT(text.size(), timePattern.size());
    for (std::size_t i = 0; i < timePattern.size(); ++i) {
        if (timePattern[i] == '9')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
        else
            EXPECT_EQ(text[i], timePattern[i]) << text;
    }
    const std::string rest = text.substr(timePattern.size());
    ASSERT_GT(rest.size(), 6u) << text;
    EXPECT_EQ(rest[0], '|');
    EXPECT_TRUE(std::all_of(rest.begin() + 1, rest.begin() + 6, ::isdigit)) << text;
    EXPECT_EQ(rest.substr(6), "|info |Source.cpp:42" + std::string(20, ' ') + "() hello world\n");
}

TEST_F(LoggerTest, ThreadNumbersAreSmallDistinctAndStable) {
    std::string first, again, other;
    {
        CoutCapture capture;
        KLOG_INFO("one");
        KLOG_INFO("two");
        std::thread([] { KLOG_INFO("three"); }).join();
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 3u);
        LineParts a, b, c;
        ASSERT_TRUE(kvlt::splitLine(lines[0], a) && kvlt::splitLine(lines[1], b) &&
                    kvlt::splitLine(lines[2], c));
        first = a.thread;
        again = b.thread;
        other = c.thread;
    }
    EXPECT_EQ(first.size(), 5u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_GT(std::stoull(other), std::stoull(first));
}

TEST_F(LoggerTest, FirstThreadThatLogsIsNumberOne) {
    // In a fresh process: the first write of the main thread gets number 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CoutCapture capture;
            KLOG_INFO("first");
            LineParts p;
            const bool ok =
                kvlt::splitLine(capture.lines().at(0), p) && p.thread == "00001" && p.scope.empty();
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, AFirstLineBelowTheLevelStillNumbersTheThread) {
    // In a fresh process at level info: the main thread's first write is a debug line, which no
    // sink gets, and it takes number 1 all the same; the thread that logs next is number 2.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CoutCapture capture;
            KLOG_DEBUG("filtered out");
            std::thread([] { KLOG_INFO("second thread"); }).join();
            KLOG_INFO("main thread");
            const auto lines = capture.lines();
            LineParts second;
            LineParts main;
            const bool ok = lines.size() == 2 && kvlt::splitLine(lines[0], second) &&
                            kvlt::splitLine(lines[1], main) && second.thread == "00002" &&
                            main.thread == "00001";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, SeverityColumnAndPrefix) {
    kvl::setLogLevel(0);
    struct Case {
        int severity;
        const char* column;
        const char* message;
    };
    const Case cases[] = {
        {0, "trace", "text"},
        {1, "debug", "text"},
        {2, "info ", "text"},
        {3, "warn ", "!WARNING! text"},
        {4, "error", "!!!ERROR!!! text"},
        {5, "fatal", "!!!FATAL!!! text"},
        {7, "7    ", "text"},
        {-1, "-1   ", "text"},
    };
    for (const Case& c : cases) {
        kvl::setLogLevel(c.severity < 0 ? c.severity : 0);
        CoutCapture capture;
        kvl::logMessage(c.severity, "f.cpp", 1, "text");
        const LineParts p = onlyLine(capture);
        EXPECT_EQ(p.severity, c.column) << c.severity;
        EXPECT_EQ(p.message, c.message) << c.severity;
    }
}

TEST_F(LoggerTest, LevelFiltersLowerSeverities) {
    kvl::setLogLevel(4);
    EXPECT_EQ(Logger::instance().level(), 4);
    CoutCapture capture;
    KLOG_INFO("info");
    KLOG_WARN("warning");
    KLOG_ERROR("error");
    KLOG_FATAL("fatal");
    kvl::setLogLevel(5);
    KLOG(7, "seven passes level 5");
    KLOG_ERROR("error below 5");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    EXPECT_NE(lines[0].find("!!!ERROR!!! error"), std::string::npos);
    EXPECT_NE(lines[1].find("!!!FATAL!!! fatal"), std::string::npos);
    EXPECT_NE(lines[2].find("seven passes level 5"), std::string::npos);
}

TEST_F(LoggerTest, LongFileNameIsWrittenWhole) {
    CoutCapture capture;
    const std::string name(37, 'x');  // with ":12" 40 characters
    kvl::logMessage(2, "dir/" + name, 12, "t");
    const LineParts p = onlyLine(capture);
    EXPECT_EQ(p.file, name + ":12");
}

TEST_F(LoggerTest, LineBreaksInTextStayAndNoSecondLineFeed) {
    CoutCapture capture;
    kvl::logMessage(2, "f.cpp", 1, "a\nb");
    kvl::logMessage(2, "f.cpp", 2, "ends in a line feed\n");
    const std::string text = capture.text();
    EXPECT_NE(text.find(") a\nb\n"), std::string::npos) << text;
    EXPECT_NE(text.find(") ends in a line feed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("ends in a line feed\n\n"), std::string::npos) << text;
}

TEST_F(LoggerTest, ScopeGuardNamesAndRestores) {
    CoutCapture capture;
    {
        kvl::LogScopeGuard outer("outer");
        KLOG_INFO("1");
        {
            kvl::LogScopeGuard inner("inner");
            KLOG_INFO("2");
        }
        KLOG_INFO("3");
    }
    KLOG_INFO("4");
    std::thread([] { KLOG_INFO("5"); }).join();  // another thread starts without a scope
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 5u);
    const char* expected[] = {"outer", "inner", "outer", "", ""};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LineParts p;
        ASSERT_TRUE(kvlt::splitLine(lines[i], p));
        EXPECT_EQ(p.scope, expected[i]) << i;
    }
}

TEST_F(LoggerTest, ScopeGuardRestoresOnException) {
    kvl::logScope() = "before";
    try {
        kvl::LogScopeGuard guard("during");
        throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(kvl::logScope(), "before");
    kvl::logScope().clear();
}

// The system's name of the calling thread (what top -H and ps -L show).
std::string systemThreadName() {
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// A thread is named for the system by the first name it is given, cut to 15 bytes: a thread's own
// log name, or nameThisThread for one without; a call that borrows another log name for a while
// leaves it. The main thread keeps the program's name.
TEST_F(LoggerTest, ThreadsAreNamedForTheSystemByTheirFirstName) {
    const std::string program = systemThreadName();
    struct Case {
        const char* explicitName;  // nameThisThread first, when not null
        const char* scope;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "streamer", "streamer"},
        {nullptr, "vnc desktop click", "vnc desktop cli"},
        {"usage", "wss", "usage"},
        {nullptr, "", nullptr},  // an empty log name names nothing
    };
    for (const Case& c : cases) {
        std::string named, afterBorrow;
        std::thread([&] {
            if (c.explicitName != nullptr)
                kvl::nameThisThread(c.explicitName);
            kvl::LogScopeGuard own(c.scope);
            named = systemThreadName();
            { kvl::LogScopeGuard borrowed("server"); }
            kvl::LogScopeGuard later("outlook");
            afterBorrow = systemThreadName();
        }).join();
        if (c.expected != nullptr) {
            EXPECT_EQ(named, c.expected) << c.scope;
            EXPECT_EQ(afterBorrow, c.expected) << c.scope;
        } else {
            EXPECT_EQ(named, program) << "a nameless thread keeps the process's name";
        }
    }
    {
        kvl::LogScopeGuard guard("main");
        EXPECT_EQ(systemThreadName(), program);
    }
}

TEST_F(LoggerTest, StringBufLogsOneDebugLinePerLine) {
    kvl::setLogLevel(kvl::severityLevel::debug);
    CoutCapture capture;
    {
        kvl::LoggerStringBuf buf("wssServer");
        buf.stream << "a\r\nb\x1b[0m\n";  // a terminal escape of the library's text is escaped
        buf.stream << "\n\r";             // empty lines log nothing
        buf.stream << "unfinished " << 42;
        EXPECT_EQ(capture.lines().size(), 2u);
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u) << capture.text();
    const char* texts[] = {"a", "b\\x1b[0m", "unfinished 42"};
    for (std::size_t i = 0; i < 3; ++i) {
        LineParts p;
        ASSERT_TRUE(kvlt::splitLine(lines[i], p));
        EXPECT_EQ(p.severity, "debug");
        EXPECT_EQ(p.file.substr(0, p.file.find(' ')), "wssServer:0");
        EXPECT_EQ(p.message, texts[i]);
    }
}

TEST(ParseLogLevel, NamesAndErrors) {
    const std::pair<const char*, int> good[] = {
        {"error", 4}, {"warning", 3}, {"info", 2}, {"debug", 1}, {"trace", 0}};
    for (const auto& [name, level] : good)
        EXPECT_EQ(kvl::parseLogLevel(name), level) << name;
    for (const char* bad : {"Info", "fatal", "warn", "INFO", "", " info"}) {
        try {
            kvl::parseLogLevel(bad);
            ADD_FAILURE() << bad;
        } catch (const ext::Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("unknown log level '") + bad + "'");
        }
    }
}

// ---- the file sink ----

namespace {

std::string lineOfLength(std::size_t total, const std::string& probeFile) {
    // A line's length without text, measured from one line written with an empty text.
    const std::size_t empty = kvlt::readFile(probeFile).size();
    return std::string(total - empty, 'x');
}

}  // namespace

TEST_F(LoggerTest, NoFileWithoutConfigure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir("kvlt_logging_");
    EXPECT_EXIT(
        {
            if (chdir(dir.path.c_str()) != 0)
                std::_Exit(2);
            CoutCapture capture;
            KLOG_ERROR("nothing configured");
            const bool empty = fs::is_empty(dir.path) && Logger::instance().path().empty();
            std::_Exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, FileGetsTheSameLinesAsTheConsole) {
    TempDir dir("kvlt_logging_");
    CoutCapture capture;
    Logger::configure(dir.path, "kvllog.txt", 10240);
    EXPECT_EQ(Logger::instance().path(), dir.path + "/kvllog.txt");
    KLOG_WARN("to every sink {}", 1);
    EXPECT_EQ(kvlt::readFile(dir.path + "/kvllog.txt"), capture.text());
    EXPECT_NE(capture.text().find("!WARNING! to every sink 1\n"), std::string::npos);
}

TEST_F(LoggerTest, LogFilesAreTheOwnersAlone) {
    // A new log, its rotated copy and a log an older version left readable to all: mode 0600.
    TempDir dir("kvlt_logging_");
    const std::string kept = dir.path + "/kept.txt";
    std::ofstream(kept) << "older lines\n";
    ::chmod(kept.c_str(), 0644);
    const auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
    };
    {
        CoutCapture capture;
        Logger::configure(dir.path, "kept.txt", 10240);
        KLOG_INFO("appended");
        Logger::configure(dir.path, "new.txt", 1);
        for (int i = 0; i < 20; ++i)
            KLOG_INFO("line {} of a log that rotates at one KiB", i);
    }
    EXPECT_EQ(mode(kept), 0600u);
    EXPECT_EQ(mode(dir.path + "/new.txt"), 0600u);
    EXPECT_EQ(mode(dir.path + "/new.txt_old.txt"), 0600u);
    EXPECT_NE(kvlt::readFile(kept).find("older lines\n"), std::string::npos);
}

TEST_F(LoggerTest, ConfigureRotatesALogOfExactlyTheLimit) {
    TempDir dir("kvlt_logging_");
    const std::string log = dir.path + "/kvllog.txt";
    const std::string old = log + "_old.txt";
    std::ofstream(old) << "older rotated log";
    std::ofstream(log) << std::string(1024, 'a');
    {
        CoutCapture capture;
        Logger::configure(dir.path, "kvllog.txt", 1);
    }
    EXPECT_EQ(kvlt::readFile(old), std::string(1024, 'a'));
    EXPECT_FALSE(fs::exists(log));  // the new file is created by the first line

    std::ofstream(log, std::ios::trunc) << std::string(1023, 'b');
    {
        CoutCapture capture;
        Logger::configure(dir.path, "kvllog.txt", 1);
    }
    EXPECT_EQ(kvlt::readFile(log), std::string(1023, 'b'));
    EXPECT_EQ(kvlt::readFile(old), std::string(1024, 'a'));
}

TEST_F(LoggerTest, ConfigureReplacesAFolderInTheWayOfTheRotatedName) {
    TempDir dir("kvlt_logging_");
    const std::string log = dir.path + "/kvllog.txt";
    fs::create_directories(log + "_old.txt/inner");
    std::ofstream(log) << std::string(2048, 'a');
    CoutCapture capture;
    Logger::configure(dir.path, "kvllog.txt", 1);
    EXPECT_EQ(kvlt::readFile(log + "_old.txt").size(), 2048u);
}

TEST_F(LoggerTest, RotationAtRunTimeHappensExactlyAtTheLimit) {
    TempDir probeDir("kvlt_logging_");
    TempDir dir("kvlt_logging_");
    CoutCapture capture;
    Logger::configure(probeDir.path, "probe.txt", 1);
    kvl::logMessage(2, "f.cpp", 1, "");
    const std::string text128 = lineOfLength(128, probeDir.path + "/probe.txt");
    const std::string text127 = text128.substr(1);

    Logger::configure(dir.path, "r.txt", 1);
    const std::string log = dir.path + "/r.txt";
    const std::string old = log + "_old.txt";
    for (int i = 0; i < 7; ++i)
        kvl::logMessage(2, "f.cpp", 1, text128);
    kvl::logMessage(2, "f.cpp", 1, text127);  // 1023 bytes: still below the limit
    EXPECT_EQ(fs::file_size(log), 1023u);
    EXPECT_FALSE(fs::exists(old));
    kvl::logMessage(2, "f.cpp", 1, "x");  // would reach 1024 or more: rotates first
    EXPECT_EQ(fs::file_size(old), 1023u);
    EXPECT_LT(fs::file_size(log), 128u);

    // Exactly at the limit: 7 lines of 128 bytes and the 8th reaching 1024 goes into a new file.
    Logger::configure(dir.path, "s.txt", 1);
    const std::string log2 = dir.path + "/s.txt";
    for (int i = 0; i < 8; ++i)
        kvl::logMessage(2, "f.cpp", 1, text128);
    EXPECT_EQ(fs::file_size(log2 + "_old.txt"), 896u);
    EXPECT_EQ(fs::file_size(log2), 128u);
}

TEST_F(LoggerTest, AppendedLogCountsItsExistingSize) {
    TempDir probeDir("kvlt_logging_");
    TempDir dir("kvlt_logging_");
    CoutCapture capture;
    Logger::configure(probeDir.path, "probe.txt", 1);
    kvl::logMessage(2, "f.cpp", 1, "");
    const std::string text128 = lineOfLength(128, probeDir.path + "/probe.txt");

    const std::string log = dir.path + "/a.txt";
    std::ofstream(log) << std::string(1000, 'a') << '\n';
    Logger::configure(dir.path, "a.txt", 1);
    kvl::logMessage(2, "f.cpp", 1, text128);
    EXPECT_EQ(fs::file_size(log + "_old.txt"), 1001u);
    EXPECT_EQ(fs::file_size(log), 128u);
}

TEST_F(LoggerTest, UnwritableFileLosesOnlyTheFileSink) {
    TempDir dir("kvlt_logging_");
    // A folder where the file should be: no one, not even root, can open it for writing.
    fs::create_directories(dir.path + "/kvllog.txt");
    CoutCapture capture;
    EXPECT_NO_THROW(Logger::configure(dir.path, "kvllog.txt", 10240));
    EXPECT_NO_THROW(KLOG_INFO("first line"));
    EXPECT_NO_THROW(KLOG_INFO("second line"));
    const std::string text = capture.text();
    EXPECT_NE(text.find(") first line\n"), std::string::npos) << text;
    EXPECT_NE(text.find(") second line\n"), std::string::npos) << text;
    EXPECT_NE(text.find("can't be written, file logging stopped"), std::string::npos) << text;
    EXPECT_EQ(capture.lines().size(), 3u) << text;  // the error line comes once
    EXPECT_TRUE(fs::is_directory(dir.path + "/kvllog.txt"));
}

TEST_F(LoggerTest, FolderRemovedWhileLoggingLosesOnlyTheFileSink) {
    TempDir dir("kvlt_logging_");
    const std::string folder = dir.path + "/logs";
    fs::create_directories(folder);
    CoutCapture capture;
    Logger::configure(folder, "kvllog.txt", 1);
    KLOG_INFO("before");
    fs::remove_all(folder);
    for (int i = 0; i < 40; ++i)  // far beyond one KiB: rotation must fail
        EXPECT_NO_THROW(KLOG_INFO("line {} {}", i, std::string(60, 'y')));
    const std::string text = capture.text();
    EXPECT_NE(text.find(") line 39 "), std::string::npos);
    EXPECT_NE(text.find("can't be written, file logging stopped"), std::string::npos) << text;

    // A later configure brings the file back.
    fs::create_directories(folder);
    Logger::configure(folder, "kvllog.txt", 10240);
    KLOG_INFO("after");
    EXPECT_NE(kvlt::readFile(folder + "/kvllog.txt").find(") after\n"), std::string::npos);
}

TEST_F(LoggerTest, FullDiskDoesNotThrow) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    CoutCapture capture;
    Logger::configure("/dev", "full", 10240);
    for (int i = 0; i < 5; ++i)
        EXPECT_NO_THROW(KLOG_INFO("disk full {}", i));
    const std::string text = capture.text();
    EXPECT_NE(text.find(") disk full 4\n"), std::string::npos);
    EXPECT_NE(text.find("can't be written, file logging stopped"), std::string::npos) << text;
}

// ---- teardown ----

namespace {

struct LogsWhenDestroyed {
    ~LogsWhenDestroyed() {
        KLOG_INFO("from a static destructor after the logger's teardown");
        kvl::LoggerStringBuf buf("late");
        buf.stream << "late unfinished line";
    }
};

}  // namespace

TEST_F(LoggerTest, LoggingDuringStaticTeardownIsSafe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir("kvlt_logging_");
    EXPECT_EXIT(
        {
            static LogsWhenDestroyed early;  // built before the logger, destroyed after it
            Logger::configure(dir.path, "t.txt", 10240);
            static thread_local LogsWhenDestroyed perThread;
            (void)perThread;
            std::thread([] {
                static thread_local LogsWhenDestroyed threadLocal;
                (void)threadLocal;
                kvl::LogScopeGuard guard("worker");
                KLOG_INFO("worker line");
            }).join();
            KLOG_INFO("last line before exit");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
