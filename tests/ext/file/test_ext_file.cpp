#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/file/ExtFile.h"
#include "ext/file/FileHandle.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Logger.h"
#include "support/Folders.h"

using kvlt::readText;
using TempDir = kvlt::PlatformDir;
using kvlt::writeText;

TEST(ExtFopen, RejectsBadArgumentsAndLeavesOutputUntouched) {
    ExtFileHandle handle = 12345;
    EXPECT_EQ(ext_fopen("", kExtFileRead, &handle), -1);
    EXPECT_EQ(ext_fopen(nullptr, kExtFileRead, &handle), -1);
    EXPECT_EQ(handle, 12345);
    EXPECT_EQ(ext_fopen("/tmp/x", kExtFileRead, nullptr), -1);
    EXPECT_EQ(ext_fclose(kExtInvalidFile), -1);
    EXPECT_EQ(ext_fwrite(kExtInvalidFile, "x"), -1);
}

TEST(ExtFopen, UnknownModeAndMissingFileFail) {
    TempDir dir;
    ExtFileHandle handle = 0;
    EXPECT_EQ(ext_fopen((dir / "a").c_str(), 3, &handle), -10);
    EXPECT_EQ(handle, kExtInvalidFile);
    EXPECT_EQ(ext_fopen((dir / "missing").c_str(), kExtFileRead, &handle), -10);
}

TEST(ExtFopen, AppendCreatesAndAppendsAdd) {
    TempDir dir;
    const std::string path = dir / "append.txt";
    for (const char* text : {"one,", "two"}) {
        ExtFileHandle handle = kExtInvalidFile;
        ASSERT_EQ(ext_fopen(path.c_str(), kExtFileAppend, &handle), 0);
        EXPECT_EQ(ext_fwrite(handle, text), 0);
        EXPECT_EQ(ext_fwrite(handle, ""), 0);
        EXPECT_EQ(ext_fclose(handle), 0);
    }
    EXPECT_EQ(readText(path), "one,two");
}

TEST(FileHandle, WriteFileStopsAtNulAndTruncates) {
    TempDir dir;
    const std::string path = dir / "w.txt";
    writeText(path, "a much longer old content");
    ext::write_file(path, std::string("abc\0def", 7));
    EXPECT_EQ(readText(path), "abc");
}

TEST(FileHandle, MissingFolderThrowsFopenText) {
    TempDir dir;
    try {
        ext::FileHandle file(dir / "no/such/file", kExtFileWrite);
        FAIL() << "no exception";
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_fopen() returned -10");
    }
}

TEST(ExtFilestat, KindsOfEntries) {
    TempDir dir;
    writeText(dir / "file", "12345");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    struct Case {
        const char* name;
        int ignoreLinks;
        int rc;
        int kind;
        std::int64_t size;
    } cases[] = {
        {"file", 0, 0, kExtKindFile, 5},        {"sub", 0, 0, kExtKindDirectory, 0},
        {"link", 0, 0, kExtKindSymlink, 0},     {"link", 1, 0, kExtKindFile, 5},
        {"dangling", 0, 0, kExtKindSymlink, 0}, {"dangling", 1, -10, 0, 0},
        {"fifo", 0, 0, kExtKindOther, 0},       {"missing", 0, -10, 0, 0},
    };
    for (const auto& c : cases) {
        ExtFileStat st;
        EXPECT_EQ(ext_filestat((dir / c.name).c_str(), &st, c.ignoreLinks), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(st.kind, c.kind) << c.name;
            EXPECT_EQ(st.size, c.size) << c.name;
        }
    }
    ExtFileStat st;
    EXPECT_EQ(ext_filestat("", &st, 0), -1);
    EXPECT_EQ(ext_filestat((dir / "file").c_str(), nullptr, 0), -1);
    EXPECT_EQ(ext_filestat((dir / "file").c_str(), &st, -1), -1);
}

TEST(ExtFilestat, TimesAndReadOnly) {
    TempDir dir;
    const std::string path = dir / "f";
    writeText(path, "x");
    ::chmod(path.c_str(), 0444);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ExtFileStat ext;
    ASSERT_EQ(ext_filestat(path.c_str(), &ext, 0), 0);
    EXPECT_EQ(ext.readOnly, 1);
    EXPECT_EQ(ext.modified, st.st_mtime);
    EXPECT_EQ(ext.accessed, st.st_atime);
    EXPECT_GT(ext.created, 0);
    EXPECT_LE(ext.created, st.st_mtime + 1);
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(ext_filestat(path.c_str(), &ext, 0), 0);
    EXPECT_EQ(ext.readOnly, 0);
}

namespace {
int collect(const char*, const char* name, void* user) {
    static_cast<std::set<std::string>*>(user)->insert(name);
    return 0;
}
}  // namespace

TEST(ExtEnumdir, ListsEveryKindAndOddNames) {
    TempDir dir;
    const std::vector<std::string> names = {
        "plain",   "with space", "semi;colon$(x)", "new\nline", "\xc3\xa4\xc3\xb6\xc3\xbc",
        ".hidden", "sub",        "link",           "dangling",  "fifo"};
    for (std::size_t i = 0; i < 6; ++i)
        writeText(dir / names[i], "x");
    ::mkdir((dir / "sub").c_str(), 0700);
    ::symlink("plain", (dir / "link").c_str());
    ::symlink("nowhere", (dir / "dangling").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);

    std::set<std::string> seen;
    EXPECT_EQ(ext_enumdir(dir.path.c_str(), collect, &seen), 0);
    EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
}

TEST(ExtEnumdir, CallbackStopsAndFails) {
    TempDir dir;
    writeText(dir / "a", "");
    writeText(dir / "b", "");
    int calls = 0;
    auto stop = [](const char*, const char*, void* user) {
        ++*static_cast<int*>(user);
        return 1;
    };
    EXPECT_EQ(ext_enumdir(dir.path.c_str(), stop, &calls), 0);
    EXPECT_EQ(calls, 1);
    auto fail = [](const char*, const char*, void*) { return -1; };
    EXPECT_EQ(ext_enumdir(dir.path.c_str(), fail, nullptr), -6);
    EXPECT_EQ(ext_enumdir((dir / "missing").c_str(), collect, &calls), -10);
    EXPECT_EQ(ext_enumdir((dir / "a").c_str(), collect, &calls), -10);
    EXPECT_EQ(ext_enumdir("", collect, &calls), -1);
    EXPECT_EQ(ext_enumdir(dir.path.c_str(), nullptr, nullptr), -1);
}

TEST(ExtFileversion, OwnBuildSideFileAndMissing) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    ExtFileVersion v;
    ASSERT_EQ(ext_fileversion(exe, &v), 0);
    EXPECT_EQ(v.major, KORVEL_VERSION_MAJOR);
    EXPECT_EQ(v.minor, KORVEL_VERSION_MINOR);
    EXPECT_EQ(v.build, KORVEL_VERSION_PATCH);

    TempDir dir;
    writeText(dir / "tool", "");
    writeText(dir / "tool.version", "3.17.300.1\n");
    ASSERT_EQ(ext_fileversion((dir / "tool").c_str(), &v), 0);
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 17);
    EXPECT_EQ(v.build, 300);

    struct Bad {
        const char* name;
        const char* side;
    } bad[] = {{"nover", nullptr}, {"big", "3.70000.1.1"}, {"text", "not a version"}};
    for (const auto& b : bad) {
        if (b.side)
            writeText(dir / (std::string(b.name) + ".version"), b.side);
        v = ExtFileVersion{7, 7, 7};
        EXPECT_EQ(ext_fileversion((dir / b.name).c_str(), &v), -10) << b.name;
        EXPECT_EQ(v.major + v.minor + v.build, 0) << b.name;
    }
    EXPECT_EQ(ext_fileversion("", &v), -1);
    EXPECT_EQ(ext_fileversion(exe, nullptr), -1);
}

TEST(ExtModulepath, NeverCutsThePath) {
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    const int needed = static_cast<int>(std::strlen(exe) + 1);

    int size = 0;
    EXPECT_EQ(ext_modulepath(nullptr, &size), -2);
    EXPECT_EQ(size, needed);

    std::string small(static_cast<std::size_t>(needed - 1), 'x');
    size = needed - 1;
    EXPECT_EQ(ext_modulepath(small.data(), &size), -2);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(small[0], '\0');

    std::string exact(static_cast<std::size_t>(needed), 'x');
    size = needed;
    EXPECT_EQ(ext_modulepath(exact.data(), &size), needed);
    EXPECT_STREQ(exact.c_str(), exe);
    EXPECT_EQ(ext_modulepath(exact.data(), nullptr), -1);
}

TEST(ExtKnownfolder, FollowsTheEnvironmentAndNeverCuts) {
    TempDir dir;
    const std::string config = dir / "deep/config";
    kvlt::ScopedEnv env("XDG_CONFIG_HOME", config);
    int size = 0;
    EXPECT_EQ(ext_knownfolder(nullptr, &size, ExtKnownFolder::RoamingAppData), -2);
    EXPECT_EQ(size, static_cast<int>(config.size() + 1));

    char tiny[8] = "xxxxxxx";
    size = sizeof(tiny);
    EXPECT_EQ(ext_knownfolder(tiny, &size, ExtKnownFolder::RoamingAppData), -2);
    EXPECT_EQ(tiny[0], '\0');
    EXPECT_EQ(size, static_cast<int>(config.size() + 1));

    std::vector<char> buf(static_cast<std::size_t>(size));
    EXPECT_EQ(ext_knownfolder(buf.data(), &size, ExtKnownFolder::RoamingAppData), size);
    EXPECT_EQ(std::string(buf.data()), config);
    struct stat st {};
    EXPECT_EQ(::stat(config.c_str(), &st), 0);  // created
    EXPECT_EQ(ext_knownfolder(buf.data(), nullptr, ExtKnownFolder::RoamingAppData), -1);

    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", dir / "system");
    kvlt::ScopedEnv data("XDG_DATA_HOME", dir / "data");
    EXPECT_EQ(ext::known_folder(ExtKnownFolder::ProgramData), dir / "system");
    EXPECT_EQ(ext::known_folder(ExtKnownFolder::LocalAppData), dir / "data");
    EXPECT_EQ(ext::known_folder_path(ExtKnownFolder::System), "/etc");
}

TEST(ExtKnownfolder, UncreatableFolderGivesZero) {
    TempDir dir;
    writeText(dir / "file", "");
    kvlt::ScopedEnv env("XDG_CONFIG_HOME", dir / "file/below");
    char buf[512] = "x";
    int size = sizeof(buf);
    EXPECT_EQ(ext_knownfolder(buf, &size, ExtKnownFolder::RoamingAppData), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ext::known_folder(ExtKnownFolder::RoamingAppData), "");
}
