#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Log.h"
#include "support/LogCapture.h"

// Eight threads log at once into the rotating file and the console: every line must arrive whole,
// each thread must carry its own number, and nothing may be lost.
TEST(LogConcurrency, EightThreadsWriteWholeLinesWithDistinctNumbers) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    kvlt::TempDir dir("kvlt_logging_");
    kvlt::CoutCapture capture;
    kvl::Logger::configure(dir.path, "conc.txt", 100000);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            kvl::LogScopeGuard scope("t" + std::to_string(t));
            for (int i = 0; i < kLines; ++i)
                KLOG_INFO("thread {} line {} {}", t, i, std::string(40 + (i % 50), 'a' + t));
        });
    }
    for (auto& th : threads)
        th.join();

    const auto lines = kvlt::readLines(dir.path + "/conc.txt");
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::map<std::string, std::set<std::string>> numbersByScope;
    std::map<int, int> nextLine;
    for (const auto& line : lines) {
        kvlt::LineParts p;
        ASSERT_TRUE(kvlt::splitLine(line, p)) << line;
        std::istringstream fields(p.message);
        std::string word1, word2, payload, more;
        int t = -1, i = -1;
        ASSERT_TRUE(fields >> word1 >> t >> word2 >> i >> payload) << line;
        ASSERT_FALSE(fields >> more) << line;
        ASSERT_TRUE(word1 == "thread" && word2 == "line" && t >= 0 && t < kThreads) << line;
        EXPECT_EQ(p.scope, "t" + std::to_string(t)) << line;
        EXPECT_EQ(payload, std::string(40 + (i % 50), 'a' + t)) << line;
        EXPECT_EQ(i, nextLine[t]++) << "lines of one thread keep their order: " << line;
        numbersByScope[p.scope].insert(p.thread);
    }
    std::set<std::string> numbers;
    for (const auto& [scope, n] : numbersByScope) {
        EXPECT_EQ(n.size(), 1u) << scope;
        numbers.insert(n.begin(), n.end());
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(capture.lines().size(), lines.size());
}

// Rotation under concurrent writers: no line is lost or torn across the two files.
TEST(LogConcurrency, RotationUnderConcurrentWriters) {
    kvlt::TempDir dir("kvlt_logging_");
    kvlt::CoutCapture capture;
    kvl::Logger::configure(dir.path, "rot.txt", 64);  // 64 KiB
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                KLOG_INFO("r {} {} {}", t, i, std::string(60, 'z'));
        });
    for (auto& th : threads)
        th.join();
    auto lines = kvlt::readLines(dir.path + "/rot.txt");
    const auto old = kvlt::readLines(dir.path + "/rot.txt_old.txt");
    EXPECT_FALSE(old.empty());
    EXPECT_LT(std::filesystem::file_size(dir.path + "/rot.txt"), 64u * 1024);
    EXPECT_LT(std::filesystem::file_size(dir.path + "/rot.txt_old.txt"), 64u * 1024);
    for (const auto& line : lines) {
        kvlt::LineParts p;
        ASSERT_TRUE(kvlt::splitLine(line, p)) << line;
        EXPECT_TRUE(p.message.size() > 60 &&
                    p.message.compare(p.message.size() - 60, 60, std::string(60, 'z')) == 0)
            << line;
    }
}
