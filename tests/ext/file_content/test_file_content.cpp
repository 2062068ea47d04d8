#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "support/Folders.h"
#include "support/Poll.h"

namespace {

class FileContentTest : public ::testing::Test {
  protected:
    kvlt::TempDir dir{"kvlt_file_content_"};
    std::string file(const std::string& name) const { return dir.path + "/" + name; }
    std::size_t entries() const { return kvlt::entryNames(dir.path, true).size(); }
};

TEST_F(FileContentTest, AtomicWriteReplacesContentAndLeavesNothingBehind) {
    const std::string path = file("settings.json");
    const ext::FileIdentity first = ext::write_file_atomic(path, "one");
    EXPECT_EQ(ext::read_file(path), "one");
    EXPECT_EQ(ext::file_identity(path), first);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const ext::FileIdentity second = ext::write_file_atomic(path, std::string("two\0x", 5));
    EXPECT_NE(second, first);
    EXPECT_EQ(ext::read_file(path), std::string("two\0x", 5));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(FileContentTest, AtomicWriteFollowsLinksAndReportsFailures) {
    const std::string target = file("target.json");
    const std::string link = file("link.json");
    ext::write_file_atomic(target, "old");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ext::write_file_atomic(link, "new");
    EXPECT_EQ(ext::read_file(target), "new");
    EXPECT_TRUE(std::filesystem::is_symlink(link));

    EXPECT_THROW(ext::write_file_atomic(file("missing/x.json"), "x"), ext::Exception);
    EXPECT_THROW(ext::write_file_atomic("", "x"), ext::Exception);
    // The system error stays in errno for the caller.
    errno = 0;
    try {
        ext::write_file_atomic(file("missing/x.json"), "x");
    } catch (const ext::Exception& e) {
        EXPECT_EQ(errno, ENOENT);
        EXPECT_STREQ(e.what(), "write_file_atomic() returned -10");
    }
    EXPECT_EQ(ext::read_file(file("missing/x.json")), std::nullopt);
    EXPECT_EQ(ext::file_identity(file("missing/x.json")), std::nullopt);
}

// With FileLinkRule::ReplaceLink a link at the path (one planted in a shared folder, or one that
// masks the file) is replaced by the file and its target keeps its content; a device or a pipe
// that a link leads to is never replaced by a file.
TEST_F(FileContentTest, AtomicWriteCanReplaceTheLinkInsteadOfItsTarget) {
    const std::string target = file("elsewhere");
    const std::string link = file("cupsd.pid");
    ext::write_file_atomic(target, "keep", 0600);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ext::write_file_atomic(link, "42\n", 0644, ext::FileModeRule::Always,
                           ext::FileLinkRule::ReplaceLink);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ext::read_file(link), "42\n");
    EXPECT_EQ(ext::read_file(target), "keep");
    struct stat info {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // A dangling link goes the same way, and so does a link to a folder.
    ASSERT_EQ(::symlink(file("nowhere").c_str(), file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(dir.path.c_str(), file("to-folder").c_str()), 0);
    for (const char* name : {"dangling", "to-folder"}) {
        ext::write_file_atomic(file(name), "x", 0600, ext::FileModeRule::KeepExisting,
                               ext::FileLinkRule::ReplaceLink);
        EXPECT_EQ(ext::read_file(file(name)), "x") << name;
        EXPECT_FALSE(std::filesystem::is_symlink(file(name))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(file("nowhere")));

    // A pipe, named directly or through a link, stays a pipe.
    const std::string fifo = file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), file("to-fifo").c_str()), 0);
    errno = 0;
    EXPECT_THROW(ext::write_file_atomic(file("to-fifo"), "x"), ext::Exception);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_THROW(ext::write_file_atomic(fifo, "x", 0600, ext::FileModeRule::Always,
                                        ext::FileLinkRule::ReplaceLink),
                 ext::Exception);
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(entries(), 6u);  // no temporary file left
}

// A bounded read gives the first bytes of a longer file, also beyond one read's buffer, and the
// whole of a shorter one.
TEST_F(FileContentTest, BoundedReadGivesAtMostTheBound) {
    const std::string path = file("descriptor");
    std::string text(20000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + i % 26);
    ext::write_file_atomic(path, text);
    for (const std::size_t bound :
         {std::size_t{0}, std::size_t{1}, std::size_t{8192}, std::size_t{8193}, std::size_t{19999}})
        EXPECT_EQ(ext::read_file(path, bound), text.substr(0, bound)) << bound;
    for (const std::size_t bound : {std::size_t{20000}, std::size_t{65536}, ext::kWholeFile})
        EXPECT_EQ(ext::read_file(path, bound), text) << bound;
    EXPECT_EQ(ext::read_file(file("missing"), 10), std::nullopt);
    EXPECT_EQ(ext::read_file(dir.path, 10), std::nullopt);
}

// With FileModeRule::Always the file gets the given mode whether it existed or not.
TEST_F(FileContentTest, AtomicWriteCanSetTheMode) {
    const std::string path = file("key.pem");
    struct stat info {};
    for (const int mode : {0644, 0600, 0640}) {
        ext::write_file_atomic(path, "key", mode, ext::FileModeRule::Always);
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, static_cast<unsigned>(mode));
    }
    ext::write_file_atomic(path, "key", 0600);  // kept
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(entries(), 1u);
}

// Rewrites of equal size right after each other still change the identity.
TEST_F(FileContentTest, IdentityTellsQuickRewritesApart) {
    const std::string path = file("a.json");
    auto previous = ext::file_identity(path);
    for (const std::string text : {"{\"a\":1}", "{\"a\":2}", "{\"a\":3}"}) {
        ext::write_file_atomic(path, text);
        const auto now = ext::file_identity(path);
        ASSERT_TRUE(now);
        EXPECT_NE(now, previous);
        previous = now;
    }
}

}  // namespace
