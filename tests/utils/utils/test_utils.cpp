#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "logging/Log.h"
#include "support/LogCapture.h"
#include "utils/Constants.h"
#include "utils/Utils.h"

TEST(PhoneNumbers, Sanitize) {
    const std::pair<std::string, std::string> cases[] = {
        {"+49 (0) 30-1234 567", "+49(0)301234567"},
        {"0800 FLOWERS", "0800FLOWERS"},
        {"*21#\n555", "*21#"},
        {"", ""},
        {"12.34/56", "123456"},
        {std::string("12\0"
                     "34",
                     5),
         "12"},
        {"\xC3\xA4"
         "1",
         "1"},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(kvl::sanitizePhoneNumber(text), number) << text;
}

TEST(PhoneNumbers, Decode) {
    const std::pair<std::string, std::string> cases[] = {
        {"%2B49%2030%20123", "+4930123"},
        {"+49 30", "+4930"},
        {"123%00456", "123"},
        {"12%0A34", "12"},
        {"%ZZ12", "ZZ12"},  // an invalid escape stays as it is, its percent sign is dropped
        {"", ""},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(kvl::decodePhoneNumber(text), number) << text;
}

TEST(KeyNames, TableAndLookup) {
    const auto& table = kvl::keyNameTable();
    EXPECT_EQ(table.size(), 109u);
    std::set<std::int32_t> codes;
    for (const auto& row : table)
        codes.insert(row.second);
    EXPECT_EQ(codes.size(), table.size()) << "each code has one name";

    const std::pair<const char*, std::int32_t> cases[] = {
        {"CTRL", 0xFFE3},
        {"ctrl", 0},
        {"", 0},
        {"=", 0x2B},
        {"DECIMALPOINT", 0xFFAE},
        {"`", 0x7E},
        {"\\", 0x5C},
        {"F1", 0xFFBE},
        {"F24", 0xFFD5},
        {"NUMPAD9", 0xFFB9},
        {"A", 0x41},
        {"Z", 0x5A},
        {"0", 0x30},
        {"HOME", 0xFF50},
        {"END", 0xFF57},
        {"DELETE", 0xFFFF},
        {"SCROLLLOCK", 0xFF14},
        {"PAUSE/BREAK", 0xFF13},
        {"'", 0x27},
        {"F25", 0},
    };
    for (const auto& [name, code] : cases)
        EXPECT_EQ(kvl::keyCodeByName(name), code) << name;
}

TEST(KeyNames, NameOfEveryCodeLeadsBackToIt) {
    for (const auto& [name, code] : kvl::keyNameTable())
        EXPECT_EQ(kvl::keyNameByCode(code), name);
    EXPECT_EQ(kvl::keyNameByCode(0), "");
    EXPECT_EQ(kvl::keyNameByCode(0xFFE4), "") << "right Control has no name of its own";
}

TEST(KeyNames, ConcurrentFirstUse) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] { EXPECT_EQ(kvl::keyCodeByName("SHIFT"), 0xFFE1); });
    for (auto& t : threads)
        t.join();
}

TEST(HostsFile, FindLine) {
    struct Case {
        std::string file;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"127.0.0.1 localhost\n", "127.0.0.1 localhost"},
        {"127.0.0.1  localhost\n", "127.0.0.1  localhost"},
        {"127.0.0.1\tlocalhost\n", "127.0.0.1\tlocalhost"},
        {"127.0.0.1 localhost other # comment\n", "127.0.0.1 localhost other # comment"},
        {"  127.0.0.1 LocalHost  \r\n", "127.0.0.1 LocalHost"},
        {"# 127.0.0.1 localhost\n", std::nullopt},
        {"127.0.0.10 localhost\n", std::nullopt},
        {"127.0.0.1\n", std::nullopt},
        {"", std::nullopt},
        {"::1 localhost\n10.0.0.1 localhost\n127.0.0.1 localhost", "127.0.0.1 localhost"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.file);
        EXPECT_EQ(kvl::findHostsLine(in, "127.0.0.1", "localhost"), c.line) << c.file;
    }
}

TEST(HostsFile, StreamIsLeftAfterTheMatch) {
    std::istringstream in("1.1.1.1 a\n127.0.0.1 localhost\nnext line\n");
    ASSERT_TRUE(kvl::findHostsLine(in, "127.0.0.1", "localhost"));
    std::string rest;
    std::getline(in, rest);
    EXPECT_EQ(rest, "next line");
}

TEST(OsVersionGate, Versions) {
    const std::pair<const char*, bool> cases[] = {
        {"5.1", false},  {"1", false},         {"6.1", true},  {"6", true},
        {"6.-1", false}, {"10.0.19045", true}, {"12", true},   {"", true},
        {"abc", true},   {" 4", false},        {"-3.0", true},
    };
    for (const auto& [version, supported] : cases)
        EXPECT_EQ(kvl::isOsVersionSupported(version), supported) << version;
    EXPECT_TRUE(kvl::isOsVersionSupported()) << "this system must pass";
}

TEST(SystemReport, WritesFourInfoLines) {
    kvlt::CoutCapture capture;
    kvl::logSystemInfo();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u) << capture.text();
    const char* starts[] = {"OS: ", "total memory: ", "number of cpu threads: ", "cpu 0: "};
    for (std::size_t i = 0; i < 4; ++i) {
        kvlt::LineParts p;
        ASSERT_TRUE(kvlt::splitLine(lines[i], p));
        EXPECT_EQ(p.message.rfind(starts[i], 0), 0u) << lines[i];
        EXPECT_EQ(p.file.rfind("UtilsInternal.cpp:", 0), 0u) << lines[i];
    }
    EXPECT_NE(lines[0].find(" 64bit"), std::string::npos);
}

TEST(Debugger, NotAttachedUnderTheTestRunner) {
    EXPECT_FALSE(kvl::isDebuggerAttached());
}

TEST(TruncateMiddle, Lengths) {
    EXPECT_EQ(kvl::truncateMiddle(""), "");
    const std::string exact(512, 'a');
    EXPECT_EQ(kvl::truncateMiddle(exact), exact);
    const std::string longer = std::string(254, 'h') + std::string(10, 'm') + std::string(255, 't');
    const std::string cut = kvl::truncateMiddle(longer);
    EXPECT_EQ(cut.size(), 512u);
    EXPECT_EQ(cut, std::string(254, 'h') + "..." + std::string(255, 't'));
}

TEST(Constants, Values) {
    EXPECT_EQ(kvl::integrationsManifestUrl("files.example"),
              "https://files.example/integrations/integrations.json");
    EXPECT_EQ(kvl::crashTraceUrl("c.example"), "https://c.example/api/v1/Selvard/Trace/");
    EXPECT_EQ(kvl::feedbackUrl(), "https://feedback.tavrin.example/api/v1/Feedback/Korvel");
    EXPECT_EQ(kvl::crashFileExtensions[2], "zip");
    EXPECT_EQ(
        kvl::feedbackFailedText,
        "Failed to send feedback.\nPlease check your Internet connection and try again later");
    EXPECT_EQ(kvl::headsetRegistryKey, "Software\\HeadsetIntegration");
}
