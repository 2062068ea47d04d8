#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/ShaUtils.h"
#include "support/TestShell.h"

using kvlt::quoted;
using kvlt::runCommand;
using kvlt::ShellDir;
using kvlt::writeFile;

namespace {

bool isLowerHex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(kvl::sha256Hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(kvl::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    for (const std::string& text : {std::string(), std::string("x"), std::string(1000, '\0')})
        EXPECT_TRUE(isLowerHex64(kvl::sha256Hex(text)));
}

TEST(Sha256, MatchesSha256sum) {
    ShellDir dir;
    std::mt19937 gen(11);
    std::string random(3 * 1024 * 1024 + 17, '\0');  // more than one read chunk
    for (auto& c : random)
        c = static_cast<char>(gen() & 0xFF);
    const std::string withNul("a\0b\nc\r\n", 7);
    for (const std::string& content : {std::string(), std::string("abc"), withNul, random}) {
        SCOPED_TRACE(content.size());
        const std::string path = dir.path("f");
        writeFile(path, content);
        const auto reference = runCommand("sha256sum " + quoted(path));
        ASSERT_EQ(reference.status, 0) << reference.output;
        const std::string expected = reference.output.substr(0, 64);
        EXPECT_TRUE(isLowerHex64(expected));
        EXPECT_EQ(kvl::sha256Hex(content), expected);
        EXPECT_EQ(kvl::sha256FileHex(path), expected);
    }
}

TEST(Sha256, UnreadableFileGivesEmptyText) {
    ShellDir dir;
    EXPECT_EQ(kvl::sha256FileHex(dir.path("missing")), "");
    EXPECT_EQ(kvl::sha256FileHex(dir.root().string()), "");  // a folder cannot be read
}
