#include <gtest/gtest.h>

#include "ext/Exception.h"
#include "logging/Log.h"

TEST(LogFrontEnd, FormatErrorNeverThrows) {
    EXPECT_NO_THROW(KLOG_INFO("{} {}", 1));
    EXPECT_NO_THROW(KLOG_INFO("{:d}", std::string("x")));
}

TEST(ExtException, FormatsItsText) {
    EXPECT_STREQ(ext::Exception("ext_fopen() returned {}", -10).what(), "ext_fopen() returned -10");
    EXPECT_STREQ(ext::Exception("a {{b}}").what(), "a {b}");
    try {
        throw ext::TimeoutException("ext_pwait() timed out");
    } catch (const ext::Exception& e) {
        EXPECT_STREQ(e.what(), "ext_pwait() timed out");
    }
}
