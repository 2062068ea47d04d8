#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "utils/rpc/JsonFields.h"
#include "utils/rpc/Message.h"

using rpc::json;

namespace {

const std::string kPrefix = "couldn't get 'message' field: ";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

struct IntCase {
    json value;
    std::int32_t expected;
};

TEST(JsonToInt, ConvertsByTheTolerantRules) {
    const IntCase cases[] = {
        {42, 42},
        {-7, -7},
        {2.5, 3},
        {-2.5, -3},
        {2.4, 2},
        {"0x1A", 26},
        {"0x1a", 26},
        {"-0x1a", -26},
        {"12abc", 12},
        {" 10", 10},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {"10x", 16},  // contains "0x", so read as hexadecimal
        {true, 0},
        {false, 0},
        {nullptr, 0},
        {json::array(), 0},
        {json::object(), 0},
        {json::array({1}), 0},
        {json{{"a", 1}}, 0},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min()},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
        {2147483647.4, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonToInt(c.value), c.expected) << c.value.dump();
    }
}

TEST(JsonToInt, IntegersOutsideTheRangeKeepTheirLow32Bits) {
    const std::pair<json, std::int32_t> cases[] = {
        {std::int64_t{5000000000}, 705032704},
        {std::int64_t{-2147483649}, 2147483647},
        {std::int64_t{4294967301}, 5},
        {std::numeric_limits<std::uint64_t>::max(), -1},
        {std::uint64_t{0x80000000}, std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonToInt(c.first), c.second) << c.first.dump();
    }
}

TEST(JsonToInt, FloatsAndTextsOutsideTheRangeGiveZero) {
    const json cases[] = {
        2147483647.5,  // rounds to 2^31
        -2147483648.6,
        1e300,
        -1e300,
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        "99999999999",
        "0x80000000",
        "-99999999999",
    };
    for (const auto& value : cases) {
        EXPECT_EQ(jsonToInt(value), 0) << value.dump();
    }
}

TEST(JsonToBool, ConvertsByTheTolerantRules) {
    const json truthy[] = {true,
                           "TRUE",
                           "true",
                           "1",
                           "-5",
                           " 7x",
                           1.0,
                           -1.0,
                           2,
                           -1,
                           std::numeric_limits<std::uint64_t>::max()};
    const json falsy[] = {false,
                          "yes",
                          "0x10",
                          "0",
                          "",
                          "false",
                          0.5,
                          -0.5,
                          0,
                          nullptr,
                          json::array(),
                          json::array({1}),
                          json::object(),
                          json{{"a", true}}};
    for (const auto& value : truthy) {
        EXPECT_TRUE(jsonToBool(value)) << value.dump();
    }
    for (const auto& value : falsy) {
        EXPECT_FALSE(jsonToBool(value)) << value.dump();
    }
}

TEST(JsonToString, OnlyStringsHaveText) {
    EXPECT_EQ(jsonToString("abc"), "abc");
    EXPECT_EQ(jsonToString(12), "");
    EXPECT_EQ(jsonToString(nullptr), "");
    EXPECT_EQ(jsonToString(json::array({"a"})), "");
}

TEST(JsonMemberInt, ReadsNumbersAndGivesZeroForTheRest) {
    const json object = {{"t", true},
                         {"f", 1.9},
                         {"neg", -1.9},
                         {"s", "5"},
                         {"big", 1e300},
                         {"u", std::numeric_limits<std::uint64_t>::max()},
                         {"i", -123456789012LL},
                         {"max", std::numeric_limits<std::int64_t>::max()}};
    EXPECT_EQ(jsonMemberInt(object, "t"), 0);
    EXPECT_EQ(jsonMemberInt(object, "f"), 1);
    EXPECT_EQ(jsonMemberInt(object, "neg"), -1);
    EXPECT_EQ(jsonMemberInt(object, "s"), 0);
    EXPECT_EQ(jsonMemberInt(object, "big"), 0);
    EXPECT_EQ(jsonMemberInt(object, "u"), 0);
    EXPECT_EQ(jsonMemberInt(object, "i"), -123456789012LL);
    EXPECT_EQ(jsonMemberInt(object, "max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(jsonMemberInt(object, "missing"), 0);
    EXPECT_EQ(jsonMemberInt(json::array({1}), "t"), 0);
}

TEST(TolerantGetters, GiveDefaultsForMissingOrWrongKinds) {
    const json object = {{"n", 5},
                         {"s", "text"},
                         {"o", {{"a", 1}}},
                         {"l", json::array({"x", 1, nullptr, json::object()})}};
    EXPECT_EQ(rpc::getStringValue(object, "s"), "text");
    EXPECT_EQ(rpc::getStringValue(object, "n"), "");
    EXPECT_EQ(rpc::getStringValue(object, "missing"), "");
    EXPECT_EQ(rpc::getStringValue(json::array({"s"}), "s"), "");

    EXPECT_EQ(rpc::getObjectValue(object, "o"), (rpc::JsonMap{{"a", 1}}));
    EXPECT_TRUE(rpc::getObjectValue(object, "l").empty());
    EXPECT_TRUE(rpc::getObjectValue(object, "missing").empty());

    EXPECT_EQ(rpc::getStringListValue(object, "l").size(), 4u);
    EXPECT_TRUE(rpc::getStringListValue(object, "o").empty());
    EXPECT_TRUE(rpc::getStringListValue("l", "l").empty());

    EXPECT_EQ(rpc::Message::getStringOr(object, "n", "fallback"), "fallback");
    EXPECT_EQ(rpc::Message::getStringOr(object, "s", "fallback"), "text");
    EXPECT_EQ(rpc::Message::getInt(object, "n"), 5);
    EXPECT_FALSE(rpc::Message::getBool(object, "missing"));
}

TEST(FieldOrNull, NeverInsertsAndSharesOneNull) {
    const json object = {{"a", 1}};
    const json& found = rpc::fieldOrNull(object, "a");
    EXPECT_EQ(&found, &object["a"]);
    const json& missing = rpc::fieldOrNull(object, "b");
    EXPECT_TRUE(missing.is_null());
    EXPECT_EQ(&missing, &rpc::fieldOrNull(json(3), "b"));
    EXPECT_EQ(object.size(), 1u);
}

TEST(ReadField, ReportsMissingMembersAndNonObjects) {
    const json object = {{"port", 8888}};
    rpc::Result result = rpc::Result::error("stale");
    const json& port = rpc::readField(object, "port", result);
    EXPECT_EQ(&port, &object["port"]);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.text, "");

    EXPECT_TRUE(rpc::readField(object, "host", result).is_null());
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, kPrefix + "host, message has no such field");

    rpc::readField(json("text"), "host", result);
    EXPECT_EQ(result.text, kPrefix + "host, message is not an object");
}

TEST(ReadString, ReportsEveryFailureWithItsText) {
    const json object = {{"s", "value"}, {"n", 3}};
    std::string out = "untouched";

    EXPECT_TRUE(rpc::readString(object, "s", out).ok());
    EXPECT_EQ(out, "value");

    out = "untouched";
    rpc::Result result = rpc::readString(object, "port", out);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, kPrefix + "port, message has no such field");
    EXPECT_EQ(out, "untouched");

    result = rpc::readString(json("s"), "s", out);
    EXPECT_EQ(result.text, kPrefix + "s, message is not an object");

    result = rpc::readString(object, "n", out);
    EXPECT_TRUE(startsWith(result.text, kPrefix + "n: [json.exception.type_error.302]"))
        << result.text;
    EXPECT_EQ(out, "untouched");

    // The form that returns the value gives the same outcome.
    rpc::Result second;
    EXPECT_EQ(rpc::readString(object, "n", second), "");
    EXPECT_EQ(second.text, result.text);
    EXPECT_EQ(rpc::readString(object, "s", second), "value");
    EXPECT_TRUE(second.ok());
}

TEST(ReadInt, BooleansReadAsNumbersOnlyFor32Bits) {
    const json object = {{"yes", true}, {"no", false}};
    std::int32_t n = -1;
    EXPECT_TRUE(rpc::readInt(object, "yes", n).ok());
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(rpc::readInt(object, "no", n).ok());
    EXPECT_EQ(n, 0);

    std::int64_t wide = -1;
    const rpc::Result result = rpc::readInt64(object, "yes", wide);
    EXPECT_EQ(result.code, -1);
    EXPECT_TRUE(startsWith(result.text, kPrefix + "yes: [json.exception.type_error.302]"))
        << result.text;
    EXPECT_NE(result.text.find("boolean"), std::string::npos);
    EXPECT_EQ(wide, -1);
}

struct RangeCase {
    json value;
    bool fits32;
    std::int32_t as32;
    bool fits64;
    std::int64_t as64;
};

TEST(ReadInt, NumbersOutsideTheTypeAreErrors) {
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    const RangeCase cases[] = {
        {3.9, true, 3, true, 3},
        {-3.9, true, -3, true, -3},
        {2147483647, true, 2147483647, true, 2147483647},
        {-2147483648LL, true, -2147483647 - 1, true, -2147483648LL},
        {2147483648LL, false, 0, true, 2147483648LL},
        {5000000000LL, false, 0, true, 5000000000LL},
        {i64max, false, 0, true, i64max},
        {i64min, false, 0, true, i64min},
        {static_cast<std::uint64_t>(i64max) + 1, false, 0, false, 0},
        {std::numeric_limits<std::uint64_t>::max(), false, 0, false, 0},
        {2147483647.9, true, 2147483647, true, 2147483647},
        {2147483648.0, false, 0, true, 2147483648LL},
        {9.3e18, false, 0, false, 0},
        {-9.3e18, false, 0, false, 0},
        {1e300, false, 0, false, 0},
        {std::nan(""), false, 0, false, 0},
    };
    for (const auto& c : cases) {
        const json object = {{"n", c.value}};
        std::int32_t n32 = 77;
        const rpc::Result r32 = rpc::readInt(object, "n", n32);
        EXPECT_EQ(r32.ok(), c.fits32) << c.value.dump() << " " << r32.text;
        EXPECT_EQ(n32, c.fits32 ? c.as32 : 77) << c.value.dump();
        if (!c.fits32) {
            EXPECT_TRUE(startsWith(r32.text, kPrefix + "n: number ")) << r32.text;
            EXPECT_NE(r32.text.find("out of range of a signed 32-bit integer"), std::string::npos);
        }
        std::int64_t n64 = 77;
        const rpc::Result r64 = rpc::readInt64(object, "n", n64);
        EXPECT_EQ(r64.ok(), c.fits64) << c.value.dump() << " " << r64.text;
        EXPECT_EQ(n64, c.fits64 ? c.as64 : 77) << c.value.dump();

        rpc::Result returned;
        EXPECT_EQ(rpc::readInt(object, "n", returned), c.fits32 ? c.as32 : 0);
        EXPECT_EQ(returned.text, r32.text);
        EXPECT_EQ(rpc::readInt64(object, "n", returned), c.fits64 ? c.as64 : 0);
        EXPECT_EQ(returned.text, r64.text);
    }
}

TEST(ReadInt, TextIsATypeError) {
    std::int32_t n = 5;
    const rpc::Result result = rpc::readInt(json{{"n", "12"}}, "n", n);
    EXPECT_TRUE(startsWith(result.text, kPrefix + "n: [json.exception.type_error.302]"));
    EXPECT_EQ(n, 5);
}

TEST(ReadObject, CopiesMembersOrReportsTheKind) {
    const json object = {{"o", {{"a", 1}, {"b", "x"}}}, {"l", json::array()}};
    rpc::JsonMap out{{"keep", true}};
    EXPECT_TRUE(rpc::readObject(object, "o", out).ok());
    EXPECT_EQ(out, (rpc::JsonMap{{"a", 1}, {"b", "x"}}));

    out = {{"keep", true}};
    rpc::Result result = rpc::readObject(object, "l", out);
    EXPECT_TRUE(startsWith(result.text, kPrefix + "l: [json.exception.type_error.302]"));
    EXPECT_EQ(out.count("keep"), 1u);

    rpc::Result returned;
    EXPECT_TRUE(rpc::readObject(object, "missing", returned).empty());
    EXPECT_EQ(returned.text, kPrefix + "missing, message has no such field");
}

TEST(CheckedGetters, ReportWhatIsMissing) {
    const json payload = {{"app", "notepad.exe"}, {"flag", "TRUE"}, {"num", 0}};
    rpc::Result result;
    EXPECT_EQ(rpc::Message::getApp(payload, result), "notepad.exe");
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(rpc::Message::getStringChecked(payload, "flag", result), "TRUE");

    EXPECT_TRUE(rpc::Message::getBoolChecked(payload, "flag", result));
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(rpc::Message::getBoolChecked(payload, "num", result));
    EXPECT_TRUE(result.ok());  // present: the tolerant conversion decides, no error
    EXPECT_FALSE(rpc::Message::getBoolChecked(payload, "missing", result));
    EXPECT_EQ(result.text, kPrefix + "missing, message has no such field");
    EXPECT_FALSE(rpc::Message::getBoolChecked(json::array(), "flag", result));
    EXPECT_EQ(result.text, kPrefix + "flag, message is not an object");

    EXPECT_EQ(rpc::Message::getApp(json{{"app", 5}}, result), "");
    EXPECT_EQ(result.code, -1);
}

TEST(CheckedGetters, MsgDataMustBeAnObject) {
    rpc::Result result;
    const json message = {{"msgdata", {{"command", "Ping"}}}};
    EXPECT_EQ(rpc::Message::getMsgDataChecked(message, result), message["msgdata"]);
    EXPECT_TRUE(result.ok());

    EXPECT_EQ(rpc::Message::getMsgDataChecked(json{{"msgdata", "x"}}, result), json::object());
    EXPECT_TRUE(startsWith(result.text, kPrefix + "msgdata: [json.exception.type_error.302]"));

    EXPECT_EQ(rpc::Message::getMsgDataChecked(json::object(), result), json::object());
    EXPECT_EQ(result.text, kPrefix + "msgdata, message has no such field");

    EXPECT_EQ(rpc::Message::getCommand(message["msgdata"]), "ping");
}

}  // namespace
