#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ext/Exception.h"
#include "support/Folders.h"
#include "utils/FsUtils.h"

using kvlt::readText;
using TempDir = kvlt::PlatformDir;
using kvlt::writeText;

TEST(FsUtilsPaths, PiecesOfAPath) {
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
        const char* ext;
    } cases[] = {
        {"/d/a/b.txt", "b.txt", "/d/a/", "txt"},
        {"b.txt", "b.txt", "b.txt", "txt"},
        {"D:\\a\\b.txt", "D:\\a\\b.txt", "D:\\a\\b.txt", "txt"},  // only '/' separates
        {"/d/a.d/file", "file", "/d/a.d/", "d/file"},
        {"archive.tar.gz", "archive.tar.gz", "archive.tar.gz", "gz"},
        {"name.", "name.", "name.", ""},
        {"README", "README", "README", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvl::fileName(c.path), c.name) << c.path;
        EXPECT_EQ(kvl::directoryOf(c.path), c.dir) << c.path;
        EXPECT_EQ(kvl::fileExtension(c.path), c.ext) << c.path;
    }
}

TEST(FsUtilsStat, NeutralValuesForMissingPaths) {
    TempDir dir;
    EXPECT_EQ(kvl::fileSize(dir / "missing"), -1);
    EXPECT_EQ(kvl::fileWriteTime(dir / "missing"), 0);
    EXPECT_EQ(kvl::fileCreationTime(dir / "missing"), 0);
    EXPECT_FALSE(kvl::pathExists(dir / "missing"));
    EXPECT_FALSE(kvl::pathExists(""));
    try {
        kvl::fileStat(dir / "missing");
        FAIL();
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_filestat() returned -10");
    }
}

TEST(FsUtilsStat, KindsSizesAndTimes) {
    TempDir dir;
    writeText(dir / "f", "hello");
    ::mkdir((dir / "d").c_str(), 0700);
    ::symlink("f", (dir / "l").c_str());
    ::symlink("gone", (dir / "dangling").c_str());
    ::mkfifo((dir / "p").c_str(), 0600);
    EXPECT_EQ(kvl::fileStat(dir / "f").kind, kvl::FileStat::File);
    EXPECT_EQ(kvl::fileStat(dir / "d").kind, kvl::FileStat::Directory);
    EXPECT_EQ(kvl::fileStat(dir / "l").kind, kvl::FileStat::Symlink);
    EXPECT_EQ(kvl::fileStat(dir / "p").kind, kvl::FileStat::Other);
    EXPECT_EQ(kvl::fileSize(dir / "f"), 5);
    EXPECT_EQ(kvl::fileSize(dir / "d"), 0);
    struct stat st {};
    ::stat((dir / "f").c_str(), &st);
    EXPECT_EQ(kvl::fileWriteTime(dir / "f"), st.st_mtime);
    EXPECT_GT(kvl::fileCreationTime(dir / "f"), 0);
    for (const char* name : {"f", "d", "l", "dangling", "p"})
        EXPECT_TRUE(kvl::pathExists(dir / name)) << name;
}

TEST(FsUtilsList, FullPathsOfEveryEntry) {
    TempDir dir;
    writeText(dir / "a", "1");
    ::mkdir((dir / "sub").c_str(), 0700);
    writeText(dir / "sub/inner", "123456");
    ::symlink("a", (dir / "link").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);
    auto files = kvl::listFiles(dir.path);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files,
              (std::vector<std::string>{dir / "a", dir / "fifo", dir / "link", dir / "sub"}));
    // A folder given with its final separator gets no second one.
    EXPECT_EQ(kvl::listFiles(dir.path + "/").size(), 4u);
    EXPECT_TRUE(kvl::listFiles(dir / "missing").empty());
    // A file is not a folder: logged, nothing listed.
    EXPECT_TRUE(kvl::listFiles(dir / "a").empty());
}

TEST(FsUtilsList, DirectorySizeIsFlat) {
    TempDir dir;
    writeText(dir / "a", "12");
    writeText(dir / "b", "345");
    ::mkdir((dir / "sub").c_str(), 0700);
    writeText(dir / "sub/inner", "123456");
    ::symlink("gone", (dir / "dangling").c_str());
    EXPECT_EQ(kvl::directorySize(dir.path), 5);
    EXPECT_EQ(kvl::directorySize(dir / "missing"), 0);
}

TEST(FsUtilsChange, MkdirAndRemove) {
    TempDir dir;
    EXPECT_TRUE(ext_mkdir(dir / "new"));
    EXPECT_TRUE(ext_mkdir(dir / "new"));
    EXPECT_FALSE(ext_mkdir(dir / "no/parent"));
    EXPECT_FALSE(ext_mkdir(""));

    writeText(dir / "new/file", "x");
    EXPECT_FALSE(kvl::removePath(dir / "new"));  // not empty
    EXPECT_TRUE(kvl::removePath(dir / "new/file"));
    EXPECT_TRUE(kvl::removePath(dir / "new"));
    EXPECT_FALSE(kvl::removePath(dir / "new"));
    EXPECT_FALSE(kvl::removePath(""));

    writeText(dir / "target", "keep");
    ::symlink("target", (dir / "link").c_str());
    EXPECT_EQ(ext_remove(dir / "link"), 1);  // the link goes, its target stays
    EXPECT_EQ(readText(dir / "target"), "keep");
    for (const std::string& bad : {std::string(), dir / "missing"}) {
        try {
            ext_remove(bad);
            FAIL() << bad;
        } catch (const ext::Exception& e) {
            EXPECT_STREQ(e.what(),
                         bad.empty() ? "ext_remove() returned -1" : "ext_remove() returned -10");
        }
    }
}

TEST(FsUtilsChange, RemoveFilesContainingIgnoresCase) {
    TempDir dir;
    for (const char* name : {"app.log", "logs_old.txt", "app.txt", "CHANGELOG"})
        writeText(dir / name, "x");
    kvl::removeFilesContaining(dir.path, "LOG");
    auto left = kvl::listFiles(dir.path);
    EXPECT_EQ(left, std::vector<std::string>{dir / "app.txt"});
}

TEST(FsUtilsCopy, CopiesAndReportsFailure) {
    TempDir dir;
    std::string big(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    writeText(dir / "src", big);
    ::chmod((dir / "src").c_str(), 0640);
    EXPECT_TRUE(kvl::copyFile(dir / "src", dir / "dst"));
    EXPECT_EQ(readText(dir / "dst"), big);
    struct stat st {};
    ::stat((dir / "dst").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Failures are reported and the destination is left as it was.
    writeText(dir / "dst", "old content");
    EXPECT_FALSE(kvl::copyFile(dir / "missing", dir / "dst"));
    EXPECT_FALSE(kvl::copyFile(dir.path, dir / "dst"));  // a folder is no file
    EXPECT_EQ(readText(dir / "dst"), "old content");
    EXPECT_FALSE(kvl::copyFile(dir / "src", dir / "no/folder/dst"));
    EXPECT_EQ(kvl::listFiles(dir.path).size(), 2u);  // no temporary file left behind
}
