#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "logging/Log.h"
#include "support/LogCapture.h"

namespace {

// The message part of the one line a statement logged.
std::string messageOf(const kvlt::CoutCapture& capture) {
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), 1u) << capture.text();
    kvlt::LineParts p;
    if (lines.empty() || !kvlt::splitLine(lines.back(), p))
        return "<no line>";
    return p.message;
}

}  // namespace

TEST(LogFrontEnd, FormatsOrReportsTheFormatError) {
    struct Case {
        std::function<void()> log;
        std::string message;
    };
    const std::string replacement = "ERROR: log message format exception: ";
    const Case cases[] = {
        {[] { KLOG_INFO("{} and {}", 1, "two"); }, "1 and two"},
        {[] { KLOG_INFO("{{literal}} {}", 3.5); }, "{literal} 3.5"},
        {[] { KLOG_INFO(""); }, ""},
        {[] { KLOG_INFO("extra arguments {}", 1, 2, 3); }, "extra arguments 1"},
        {[] { KLOG_INFO("{} {}", 1); }, replacement + "argument not found, format: {} {}"},
        {[] { KLOG_INFO("{", 1); }, replacement + "invalid format string, format: {"},
        {[] { KLOG_INFO("}", 1); }, replacement + "unmatched '}' in format string, format: }"},
        {[] { KLOG_INFO("{:d}", std::string("x")); },
         replacement + "invalid type specifier, format: {:d}"},
        {[] { KLOG_INFO("[{:>8}]", std::wstring(L"wide")); }, "[    wide]"},
        {[] { KLOG_INFO("[{:<6}|{}]", std::u16string(u"\u00e4b"), u"c\U0001F600"); },
         "[\u00e4b    |c\U0001F600]"},
        {[] { KLOG_INFO("{}", std::u16string(u"a\xD800z")); }, "a\uFFFDz"},
        {[] { KLOG_INFO("[{}]", std::u16string()); }, "[]"},
        {[] { KLOG_INFO("{:d}", std::wstring(L"w")); },
         replacement + "invalid type specifier, format: {:d}"},
    };
    for (const Case& c : cases) {
        kvlt::CoutCapture capture;
        EXPECT_NO_THROW(c.log());
        EXPECT_EQ(messageOf(capture), c.message);
    }
}

TEST(LogFrontEnd, TextArgumentsCannotMakeUpALineOfTheirOwn) {
    // What a peer sends is logged inside the one line of its statement: a line feed with a made-up
    // line behind it, a carriage return, a terminal escape, NEL and U+2028 come out escaped, in
    // every kind of text argument; the format's own text and other values stay as they are.
    const std::string forged = "ok\n01/01/2026 00:00:00.000000|00001|info |Fake.cpp:1 () fake line";
    const std::string escaped =
        "ok\\n01/01/2026 00:00:00.000000|00001|info |Fake.cpp:1 () fake line";
    struct Case {
        std::function<void()> log;
        std::string message;
    };
    char mutableText[] = "a\rb";
    const Case cases[] = {
        {[&] { KLOG_INFO("peer said '{}'", forged); }, "peer said '" + escaped + "'"},
        {[&] { KLOG_INFO("{}", forged.c_str()); }, escaped},
        {[&] { KLOG_INFO("{}", std::string_view(forged)); }, escaped},
        {[&] { KLOG_INFO("{}", mutableText); }, "a\\rb"},
        {[] { KLOG_INFO("[{:>6}]", std::string("\x1b[2J")); }, "[\\x1b[2J]"},
        {[] { KLOG_INFO("{}", std::u16string(u"a\nb\u2028c")); }, "a\\nb\\u2028c"},
        {[] { KLOG_INFO("{}", std::string("tab\there \u0085 and \u00e4")); },
         "tab\\there \\u0085 and \u00e4"},
        {[] { KLOG_INFO("{} {}", 42, 'c'); }, "42 c"},
        {[] { KLOG_INFO("{}", static_cast<const char*>(nullptr)); },
         "ERROR: log message format exception: string pointer is null, format: {}"},
    };
    for (const Case& c : cases) {
        kvlt::CoutCapture capture;
        c.log();
        EXPECT_EQ(messageOf(capture), c.message);
    }
}

TEST(LogFrontEnd, FormatErrorKeepsSeverityAndPlace) {
    kvlt::CoutCapture capture;
    const int line = __LINE__ + 1;
    KLOG_ERROR("{} {} {}", 1);
    kvlt::LineParts p;
    ASSERT_TRUE(kvlt::splitLine(capture.lines().at(0), p));
    EXPECT_EQ(p.severity, "error");
    EXPECT_EQ(p.file.substr(0, p.file.find(' ')), "test_log_frontend.cpp:" + std::to_string(line));
    EXPECT_EQ(p.message,
              "!!!ERROR!!! ERROR: log message format exception: argument not found, "
              "format: {} {} {}");
}

TEST(LogFrontEnd, SeverityIsPassedOnUnchanged) {
    kvlt::CoutCapture capture;
    KLOG(7, "seven");
    kvlt::LineParts p;
    ASSERT_TRUE(kvlt::splitLine(capture.lines().at(0), p));
    EXPECT_EQ(p.severity, "7    ");
}

TEST(ExtException, FormatsItsText) {
    EXPECT_STREQ(ext::Exception("ext_fopen() returned {}", -10).what(), "ext_fopen() returned -10");
    EXPECT_STREQ(ext::Exception("a {{b}}").what(), "a {b}");
    EXPECT_STREQ(ext::Exception("ShellExecuteFromExplorer() returned {:#x}", 0x80004005u).what(),
                 "ShellExecuteFromExplorer() returned 0x80004005");
    EXPECT_STREQ(ext::Exception("{} {} {}", "ext_enumdir", std::string("x"), 5u).what(),
                 "ext_enumdir x 5");
    EXPECT_STREQ(ext::Exception("file {}", std::u16string(u"\u00e9")).what(), "file \u00e9");
    EXPECT_THROW(ext::Exception("{} {}", 1), fmt::format_error);
}

TEST(ExtException, TimeoutIsCaughtAsExceptionAndAsStdException) {
    try {
        throw ext::TimeoutException("ext_pwait() timed out");
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_pwait() timed out");
    }
    try {
        throw ext::TimeoutException("ext_pwait() timed out");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "ext_pwait() timed out");
    }
}

TEST(ExtResult, CheckThrowsWithTheFunctionsName) {
    EXPECT_EQ(EXT_CHECK(ext_fread, 7), 7);
    try {
        EXT_CHECK(ext_fopen, ext::kSystemCallFailed);
        ADD_FAILURE();
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_fopen() returned -10");
    }
    EXPECT_EQ(ext::stepFailed(3), -10003);
}

TEST(LogFrontEnd, FormatInAString) {
    kvlt::CoutCapture capture;
    const std::string format = "value {}";
    KLOG_INFO(format, 5);
    EXPECT_EQ(messageOf(capture), "value 5");
}
