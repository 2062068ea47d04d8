#include <gtest/gtest.h>

#include "logging/FormatWide.h"
#include "logging/Strings.h"

using Parts = std::vector<std::string>;

TEST(Strings, SplitString) {
    const std::pair<std::string, Parts> cases[] = {
        {"a,b,c", {"a", "b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {",a,", {"", "a", ""}},
        {"abc", {"abc"}},
        {"", {""}},
        {",", {"", ""}},
    };
    for (const auto& [text, parts] : cases)
        EXPECT_EQ(kvl::splitString(text, ','), parts) << text;
}

TEST(Strings, SplitQuoted) {
    const std::pair<std::string, Parts> cases[] = {
        {R"(a,b,c)", {"a", "b", "c"}},
        {R"("a,b",c)", {"a,b", "c"}},
        {R"("say ""hi""",x)", {R"(say "hi")", "x"}},
        {R"(a,"unterminated,rest)", {"a", "unterminated,rest"}},
        {R"(a,)", {"a", ""}},
        {R"("")", {""}},
        {"", {""}},
        {R"(x"y"z,w)", {"xyz", "w"}},
    };
    for (const auto& [text, parts] : cases)
        EXPECT_EQ(kvl::splitQuoted(text, ','), parts) << text;
}

TEST(Strings, FileStem) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/tavrin/korvel.log", "korvel"},
        {"C:\\Program Files\\Tavrin\\Korvel.exe", "Korvel"},
        {"relative/dir/archive.tar.gz", "archive.tar"},
        {"name", "name"},
        {"/some.folder/name", "name"},
        {".hidden", ""},
        {"/home/u/.hidden", ""},
        {"", ""},
        {"dir/", ""},
    };
    for (const auto& [path, stem] : cases)
        EXPECT_EQ(kvl::fileStem(path), stem) << path;
}

TEST(Strings, JoinPath) {
    EXPECT_EQ(kvl::joinPath("/var/log", "k.txt"), "/var/log/k.txt");
    EXPECT_EQ(kvl::joinPath("/var/log/", "k.txt"), "/var/log/k.txt");
    EXPECT_EQ(kvl::joinPath("", "k.txt"), "/k.txt");
    EXPECT_EQ(kvl::joinPath("dir", ""), "dir/");
}

// The path pieces side by side, with the edge cases every caller meets: the root, a trailing '/',
// a bare name and the empty text.
TEST(Strings, PathPieces) {
    struct Case {
        const char* path;
        const char* name;
        const char* directory;
        const char* parent;
    } cases[] = {
        {"/opt/tavrin/korvel", "korvel", "/opt/tavrin/", "/opt/tavrin"},
        {"/opt/tavrin/", "", "/opt/tavrin/", "/opt"},
        {"/opt//tavrin//", "", "/opt//tavrin//", "/opt"},
        {"/korvel", "korvel", "/", "/"},
        {"/", "", "/", "/"},
        {"//", "", "//", "/"},
        {"korvel", "korvel", "korvel", "."},
        {"a/b", "b", "a/", "a"},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, kvl::fileName(c.path)) << c.path;
        EXPECT_EQ(c.directory, kvl::directoryOf(c.path)) << c.path;
        EXPECT_EQ(c.parent, kvl::parentFolder(c.path)) << c.path;
    }
}

TEST(Strings, PrefixesSuffixesAndMiddleCuts) {
    EXPECT_TRUE(kvl::startsWith("wss://korvel", "wss://"));
    EXPECT_TRUE(kvl::startsWith("abc", ""));
    EXPECT_TRUE(kvl::startsWith("", ""));
    EXPECT_FALSE(kvl::startsWith("ws", "wss://"));
    EXPECT_FALSE(kvl::startsWith("", "a"));
    EXPECT_TRUE(kvl::endsWith("host.example", ".example"));
    EXPECT_FALSE(kvl::endsWith("example", ".example"));

    const std::string text = std::string(2046, 'h') + std::string(10, 'm') + std::string(2047, 't');
    EXPECT_EQ(std::string(2046, 'h') + "..." + std::string(2047, 't'),
              kvl::truncateMiddle(text, 4096));
    EXPECT_EQ(text, kvl::truncateMiddle(text, text.size()));
    EXPECT_EQ("abc...xyz", kvl::truncateMiddle("abcdefghijuvwxyz", 9));
    const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ("000fa5ff", kvl::hexText(bytes, sizeof bytes));
    EXPECT_EQ("", kvl::hexText(bytes, 0));
}

TEST(Strings, CaseChangesTouchAsciiOnly) {
    EXPECT_EQ(kvl::toLower("ABC xyz 123 \xC3\x84"), "abc xyz 123 \xC3\x84");  // Ä stays
    EXPECT_EQ(kvl::toUpper("abc XYZ \xC3\xA4@[`{"), "ABC XYZ \xC3\xA4@[`{");
}

TEST(Strings, FormatDuration) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 milliseconds"},
        {1, "1 milliseconds"},
        {1999, "1999 milliseconds"},
        {2000, "2 seconds"},
        {119999, "119 seconds"},
        {120000, "2 minutes"},
        {7199999, "119 minutes"},
        {7200000, "2 hours"},
        {2 * 86400000LL, "2 days"},
        {14 * 86400000LL, "2 weeks"},
        {1000 * 604800000LL, "1000 weeks"},
        {-5000, "-5000 milliseconds"},
    };
    for (const auto& [ms, text] : cases)
        EXPECT_EQ(kvl::formatDuration(ms), text) << ms;
}

TEST(Encodings, Utf8ToUtf16) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xC3\xA4\xE2\x82\xAC", u"\u00e4\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},                // surrogate pair
        {"a\xFFz", u"a\uFFFDz"},                            // malformed byte
        {"a\x80z", u"a\uFFFDz"},                            // stray continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong "/"
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xE2\x82", u"\uFFFD"},                            // cut short at the end
        {"\xE2\x82z", u"\uFFFDz"},                          // cut short before a character
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {std::string("ab\0cd", 5), u"ab"},                  // ends at the first NUL
    };
    for (const Case& c : cases)
        EXPECT_EQ(ext::to_wide(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(ext::to_wide(static_cast<const char*>(nullptr)), u"");
}

TEST(Encodings, Utf16ToUtf8) {
    struct Case {
        std::u16string utf16;
        std::string utf8;
    };
    const Case cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e4\u20ac", "\xC3\xA4\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD"},          // lone high surrogate
        {std::u16string(1, char16_t(0xDE00)) + u"x", "\xEF\xBF\xBDx"},  // lone low surrogate
        {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{u'a', 0, u'b'}, "a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ext::to_utf8(c.utf16), c.utf8);
    EXPECT_EQ(ext::to_utf8(static_cast<const char16_t*>(nullptr)), "");
    EXPECT_EQ(ext::to_utf8(std::wstring(L"\u00e4\U0001F600")), "\xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(ext::to_utf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(ext::to_utf8(static_cast<const wchar_t*>(nullptr)), "");
}

TEST(Encodings, RoundTripOfEveryScalarValue) {
    std::u16string all;
    for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        if (c < 0x10000) {
            all += static_cast<char16_t>(c);
        } else {
            all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    const std::string utf8 = ext::to_utf8(all);
    EXPECT_TRUE(kvl::isValidUtf8(utf8));
    EXPECT_EQ(ext::to_wide(utf8), all);
}

TEST(Encodings, IsValidUtf8) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"\x7F", true},
        {"\xDF\xBF", true},           // U+07FF
        {"\xEF\xBF\xBF", true},       // U+FFFF
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC0\xAF", false},          // overlong "/"
        {"\xE0\x80\xAF", false},      // overlong in three bytes
        {"\xED\xA0\x80", false},      // surrogate
        {"\xE2\x82", false},          // cut short
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // stray continuation
        {"\xF8\x88\x80\x80\x80", false},
        {"\xFF", false},
        {std::string("ok\0\xFF", 4), true},  // only up to the first NUL
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(kvl::isValidUtf8(text), valid) << ::testing::PrintToString(text);
    EXPECT_TRUE(kvl::isValidUtf8(static_cast<const char*>(nullptr)));
}

TEST(Encodings, WideFormatter) {
    EXPECT_EQ(fmt::format("[{:>8}]", kvl::fmtArg(std::wstring(L"abc"))), "[     abc]");
    EXPECT_EQ(fmt::format("[{:*^7.2}]", kvl::fmtArg(std::u16string(u"abcd"))), "[**ab***]");
    EXPECT_EQ(fmt::format("[{:>{}}]", kvl::fmtArg(u"ab"), 4), "[  ab]");
    EXPECT_EQ(fmt::format("{:s}{:?}", kvl::fmtArg(L"x"), kvl::fmtArg(u"y")), "x\"y\"");
    EXPECT_EQ(fmt::format("[{}]", kvl::fmtArg(std::wstring())), "[]");
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), kvl::fmtArg(std::wstring(L"x"))),
                 fmt::format_error);
}

TEST(Encodings, Base64AndHex) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(kvl::base64Encode(bytes.data(), bytes.size()), text);
    EXPECT_EQ(kvl::base64EncodeBytes({0xFB, 0xFF}), "+/8=");
    const std::string big(3 * 1024 * 1024 + 5, 'a');
    EXPECT_EQ(kvl::base64Encode(big.data(), big.size()).size(), (big.size() + 2) / 3 * 4);

    EXPECT_EQ(kvl::toHexString(0x47F), "0x047f");
    EXPECT_EQ(kvl::toHexString(0), "0x0000");
    EXPECT_EQ(kvl::toHexString(0x12345), "0x12345");
    EXPECT_EQ(kvl::toHexString(0xABCD), "0xabcd");
}

TEST(Versions, ParseAndPrint) {
    const std::pair<const char*, const char*> cases[] = {
        {"v1.2.3.4", "1.2.3.4"},
        {"1.2", "1.2.0.0"},
        {"12", "0.0.0.0"},
        {"", "0.0.0.0"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"3.17.300.1", "3.17.300.1"},
        {"1.x.3.4", "1.0.0.0"},
        {"Version 10.0-19045.1", "10.0.19045.1"},
        {"1.99999999999.3.4", "1.0.0.0"},
    };
    for (const auto& [text, version] : cases)
        EXPECT_EQ(kvl::versionToString(kvl::parseVersion(text)), version) << text;
    EXPECT_EQ(kvl::versionToString(kvl::Version{-1, 2, 3, 4}), "-1.2.3.4");
}

TEST(Versions, CompareAndRanges) {
    using kvl::parseVersion;
    EXPECT_TRUE(kvl::versionLessOrEqual(parseVersion("1.2.3.4"), parseVersion("1.2.3.4")));
    EXPECT_TRUE(kvl::versionLessOrEqual(parseVersion("1.2.3.4"), parseVersion("1.3.0.0")));
    EXPECT_FALSE(kvl::versionLessOrEqual(parseVersion("2.0.0.0"), parseVersion("1.9.9.9")));
    EXPECT_TRUE(kvl::versionLessOrEqual(parseVersion("1.9.9.9"), parseVersion("2.0.0.0")));

    struct Case {
        const char* version;
        const char* range;
        bool inRange;
    };
    const Case cases[] = {
        {"1.5.0.0", "1.0.0.0-2.0.0.0", true},
        {"2.0.0.1", "1.0.0.0-2.0.0.0", false},
        {"1.0.0.0", "1.0.0.0-2.0.0.0", true},
        {"2.0.0.0", "1.0.0.0-2.0.0.0", true},
        {"1.0.0.1", ">1.0", true},
        {"1.0.0.0", ">1.0", false},
        {"0.9.0.0", "<1.0", true},
        {"1.0.0.0", "<1.0", false},
        {"1.0.0.0", "1.0", true},
        {"1.0.0.1", "1.0", false},
        {"1.0.0.0", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kvl::versionInRange(parseVersion(c.version), c.range), c.inRange)
            << c.version << " in " << c.range;
}

TEST(Versions, FromFileName) {
    EXPECT_EQ(kvl::versionFromFileName("/tmp/dumps/3.17.300.1+korvel.dmp", "+"), "3.17.300.1");
    EXPECT_EQ(kvl::versionFromFileName("3.1+a+b", "+"), "3.1");
    EXPECT_EQ(kvl::versionFromFileName("/tmp/dumps/korvel.dmp", "+"), "0.0.0.0");
    EXPECT_EQ(kvl::versionFromFileName("/tmp/1.2+dir/korvel.dmp", "+"), "0.0.0.0");
}
