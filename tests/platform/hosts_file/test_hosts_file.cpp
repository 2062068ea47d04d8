// The hosts-file entry of the local integration host name, on temporary files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/HostsFile.h"
#include "platform/Platform.h"
#include "platform/PlatformApi.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/TestShell.h"

namespace {

class HostsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.root().empty());
        path_ = folder_.path("hosts");
        setenv("KORVEL_HOSTS_FILE", path_.c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVEL_HOSTS_FILE"); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() { return kvlt::readFile(path_); }
    kvlt::ShellDir folder_;
    std::string path_;
};

constexpr const char* kHost = "korvel.localhost";

TEST_F(HostsFile, Cases) {
    struct Case {
        const char* name;
        std::string before;
        platform::HostsEntryResult result;
        std::string after;
    } cases[] = {
        {"absent", "127.0.0.1 localhost\n", platform::HostsEntryResult::written,
         "127.0.0.1 localhost\n\n127.0.0.1\tkorvel.localhost\n"},
        {"empty file", "", platform::HostsEntryResult::written, "\n127.0.0.1\tkorvel.localhost\n"},
        {"no final newline", "127.0.0.1 localhost", platform::HostsEntryResult::written,
         "127.0.0.1 localhost\n127.0.0.1\tkorvel.localhost\n"},
        {"present with blanks", "  127.0.0.1   korvel.localhost  \n",
         platform::HostsEntryResult::present, "  127.0.0.1   korvel.localhost  \n"},
        {"present as alias, mixed case, comment", "127.0.0.1\tlocalhost Korvel.LocalHost # ours\n",
         platform::HostsEntryResult::present, "127.0.0.1\tlocalhost Korvel.LocalHost # ours\n"},
        {"present without final newline", "::1 x\n127.0.0.1 korvel.localhost",
         platform::HostsEntryResult::present, "::1 x\n127.0.0.1 korvel.localhost"},
        {"commented", "#127.0.0.1 korvel.localhost\n# 127.0.0.1 korvel.localhost\n",
         platform::HostsEntryResult::written,
         "#127.0.0.1 korvel.localhost\n# 127.0.0.1 korvel.localhost\n"
         "\n127.0.0.1\tkorvel.localhost\n"},
        {"longer name is another host", "127.0.0.1 korvel.localhost.example\n",
         platform::HostsEntryResult::written,
         "127.0.0.1 korvel.localhost.example\n\n127.0.0.1\tkorvel.localhost\n"},
        {"conflicting line replaced", "a\n10.1.2.3 korvel.localhost\nb\n",
         platform::HostsEntryResult::written, "a\n127.0.0.1\tkorvel.localhost\nb\n"},
        {"address that only starts alike", "127.0.0.10 korvel.localhost\n",
         platform::HostsEntryResult::written, "127.0.0.1\tkorvel.localhost\n"},
        {"conflicts keep other names",
         "10.1.2.3 other korvel.localhost # note\n::2 korvel.localhost\n",
         platform::HostsEntryResult::written,
         "127.0.0.1\tkorvel.localhost\n10.1.2.3 other # note\n"},
    };
    for (const auto& c : cases) {
        write(c.before);
        EXPECT_EQ(c.result, platform::ensureHostsEntry(path_, "127.0.0.1", kHost, "\t")) << c.name;
        EXPECT_EQ(c.after, read()) << c.name;
        // Idempotent: a second run finds the entry and leaves the file alone.
        EXPECT_EQ(platform::HostsEntryResult::present,
                  platform::ensureHostsEntry(path_, "127.0.0.1", kHost, "\t"))
            << c.name;
        EXPECT_EQ(c.after, read()) << c.name;
    }
}

TEST_F(HostsFile, ReplacementKeepsTheFileMode) {
    write("10.0.0.1 korvel.localhost\n");
    chmod(path_.c_str(), 0640);
    EXPECT_EQ(platform::HostsEntryResult::written,
              platform::ensureHostsEntry(path_, "127.0.0.1", kHost, "\t"));
    struct stat info {};
    ASSERT_EQ(0, stat(path_.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 0777);
}

TEST_F(HostsFile, BothWritersAgree) {
    write("127.0.0.1 localhost\n");
    EXPECT_EQ(0, kvl_platform_add_hosts_entry(kHost));
    EXPECT_EQ("127.0.0.1 localhost\n\n127.0.0.1\t\tkorvel.localhost\n", read());
    EXPECT_EQ(1, kvl_platform_add_hosts_entry(kHost));
    EXPECT_TRUE(platform::ensureHostsEntry(kHost));  // the two-tab line counts for it too
    EXPECT_EQ("127.0.0.1 localhost\n\n127.0.0.1\t\tkorvel.localhost\n", read());

    write("");
    EXPECT_TRUE(platform::ensureHostsEntry(kHost));
    EXPECT_EQ("\n127.0.0.1\tkorvel.localhost\n", read());
    EXPECT_EQ(1, kvl_platform_add_hosts_entry(kHost));

    EXPECT_EQ(-1, kvl_platform_add_hosts_entry(""));
    EXPECT_EQ(-1, kvl_platform_add_hosts_entry(nullptr));
    unlink(path_.c_str());
    EXPECT_EQ(-10, kvl_platform_add_hosts_entry(kHost));
    EXPECT_FALSE(platform::ensureHostsEntry(kHost));
}

TEST(HostsFilePath, DefaultsToEtcHosts) {
    unsetenv("KORVEL_HOSTS_FILE");
    EXPECT_EQ("/etc/hosts", platform::hostsFilePath());
}

}  // namespace
