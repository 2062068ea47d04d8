#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Strings.h"
#include "utils/rpc/JsonText.h"
#include "utils/rpc/Message.h"

using rpc::json;
using rpc::Message;

namespace {

const std::string kParseFailed = "json message parsing failed, exception: ";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The 36-character text of a version-4 UUID: lower-case hexadecimal in groups of 8-4-4-4-12, the
// version digit 4 and a variant digit of 8, 9, a or b.
bool isUuid4Text(const std::string& id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (c == '-')) {
            return false;
        }
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(MessageParse, EmptyTextIsAnError) {
    rpc::Result result;
    Message message("", result);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "json message is empty");
    EXPECT_EQ(message.value(), json::object());
}

TEST(MessageParse, NonObjectIsKeptAndReported) {
    rpc::Result result;
    Message message("[1,2]", result);
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.text, "json must be an object");
    EXPECT_EQ(message.toString(), "[1,2]");
}

TEST(MessageParse, MalformedTextLeavesAnEmptyObject) {
    const char* texts[] = {"{\"a\":1", "{\"a\":1} x", "{/*c*/\"a\":1}", "{'a':1}", "nul", "\0{}"};
    for (const char* text : texts) {
        rpc::Result result;
        Message message(text, result);
        EXPECT_EQ(result.code, -1) << text;
        EXPECT_TRUE(startsWith(result.text, kParseFailed) || result.text == "json message is empty")
            << result.text;
        EXPECT_EQ(message.value(), json::object()) << text;
    }
}

TEST(MessageParse, ParseErrorKeepsThePreviousValue) {
    Message message(json{{"id", "1"}});
    EXPECT_FALSE(message.parse("{").ok());
    EXPECT_EQ(message.getId(), "1");
}

TEST(MessageParse, StrictButToleratesWhiteSpaceAndStopsAtNul) {
    rpc::Result result;
    Message spaced(" \n{\"a\" : 1}\t\r\n ", result);
    EXPECT_TRUE(result.ok()) << result.text;
    Message terminated(std::string("{\"a\":1}\0garbage", 15), result);
    EXPECT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(terminated.getInt("a"), 1);
}

TEST(MessageParse, BuildsTheSameValueAsTheLibrary) {
    const std::string texts[] = {
        "{\"a\":[1,-2,3.5,{\"b\":[[],{}]},\"x\\u00fc\\n\"],\"c\":{\"d\":{\"e\":null}},\"f\":true}",
        "{\"k\":1,\"k\":[2],\"z\":18446744073709551615,\"y\":-9223372036854775808}",
        "[{\"a\":[]},[[\"s\"]],false]",
        "\"only a string\"",
        "{\"long\":\"" + std::string(100000, 'x') + "\",\"after\":[\"" + std::string(70000, 'y') +
            "\"]}",
    };
    for (const std::string& text : texts) {
        json value;
        ASSERT_TRUE(rpc::parseJson(text, value).ok()) << text.substr(0, 80);
        EXPECT_EQ(value, json::parse(text)) << text.substr(0, 80);
        EXPECT_EQ(rpc::dumpJson(value), json::parse(text).dump()) << text.substr(0, 80);
    }
}

TEST(MessageParse, InvalidUtf8IsAClearError) {
    const std::string texts[] = {
        "{\"a\":\"\xff\"}",              // stray byte
        "{\"a\":\"\xc0\xaf\"}",          // overlong "/"
        "{\"a\":\"\xed\xa0\x80\"}",      // encoded surrogate
        "{\"a\":\"\xf4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"a\":\"\xe2\x82\"}",          // cut short
        "{\"\xfe\":1}",                  // in a member name
    };
    for (const auto& text : texts) {
        rpc::Result result;
        Message message(text, result);
        EXPECT_EQ(result.code, -1);
        EXPECT_TRUE(startsWith(result.text, kParseFailed)) << result.text;
        EXPECT_NE(result.text.find("UTF-8"), std::string::npos) << result.text;
        // The error text itself stays printable and serialisable.
        EXPECT_TRUE(kvl::isValidUtf8(result.text)) << result.text;
        EXPECT_EQ(message.value(), json::object());
    }
    // A long string with a bad byte at its end: the parser quotes the whole token, the result
    // keeps a log line's worth of it.
    rpc::Result result;
    Message longText("{\"a\":\"" + std::string(1 << 20, 'x') + "\xff\"}", result);
    EXPECT_TRUE(startsWith(result.text, kParseFailed)) << result.text;
    EXPECT_LE(result.text.size(), 600u);
    EXPECT_NE(result.text.find("UTF-8"), std::string::npos) << result.text;

    Message good("{\"a\":\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\"}", result);
    EXPECT_TRUE(result.ok()) << result.text;
}

TEST(MessageParse, DeepNestingIsRejected) {
    for (const std::string& text : {nested(100000), "{\"a\":" + nested(100000) + "}",
                                    [] {
                                        std::string deep;
                                        for (int i = 0; i < 100000; ++i) {
                                            deep += "{\"a\":";
                                        }
                                        deep += "1";
                                        return deep + std::string(100000, '}');
                                    }(),
                                    std::string(100000, '[')}) {
        rpc::Result result;
        Message message(text, result);
        EXPECT_EQ(result.code, -1);
        EXPECT_TRUE(startsWith(result.text, kParseFailed)) << result.text.substr(0, 200);
        EXPECT_EQ(message.value(), json::object());
    }
}

TEST(MessageParse, NestingUpToTheLimitIsAccepted) {
    json value;
    EXPECT_TRUE(rpc::parseJson(nested(rpc::kMaxJsonDepth), value).ok());
    const rpc::Result tooDeep = rpc::parseJson(nested(rpc::kMaxJsonDepth + 1), value);
    EXPECT_EQ(tooDeep.code, -1);
    EXPECT_NE(tooDeep.text.find("deeper than 512"), std::string::npos) << tooDeep.text;

    rpc::Result result;
    Message message("{\"a\":" + nested(rpc::kMaxJsonDepth - 1) + "}", result);
    EXPECT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(message.toString(), "{\"a\":" + nested(rpc::kMaxJsonDepth - 1) + "}");
}

// Values alike down to the kind of each number: 1, 1u and 1.0 compare equal as JSON.
bool sameValue(const json& a, const json& b) {
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value()))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameValue(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b || (a.is_number_float() && a.dump() == b.dump());
}

// Texts and values in every shape the parser and the writer meet, each taken as the library takes
// it: the same value from the same text, the same error for the same text, the same bytes out.
TEST(JsonText, ParsesAndWritesAsTheLibraryDoes) {
    const std::string longPlain(100000, 'x');
    const std::vector<std::string> texts = {
        "{}",
        "[]",
        " {\t\"a\" :\n1 ,\r\"b\":[true,false,null] } ",
        "{\"a\":1,\"a\":{\"x\":2}}",
        "{\"a\":{\"x\":2},\"a\":3}",
        "{\"b\":1,\"a\":2}",
        "[0,-0,1.5,-1.5e10,1E2,12345678901234567890,-9223372036854775808,1e400,0.1,5e-324]",
        "[7,-7,123456789012345678,-123456789012345678,1234567890123456789,0e1,1E+2,-1.0]",
        "[-00]",
        "[01]",
        "[1.]",
        "[-]",
        "[+1]",
        "[1e]",
        "[.5]",
        "[1-2]",
        "[1 2]",
        "[\"plain ~\x7f\"]",
        "[\"tab\\there\\\"\\\\\\/\"]",
        "[\"\\u00e9\\ud83d\\ude00\"]",
        "[\"\\ud83d\"]",
        "[\"gr\xc3\xbc\xc3\x9f\"]",
        "[\"a\x01\"]",
        "[\"\xff\"]",
        "[\"\xc0\xaf\"]",
        "[\"\\u0000\"]",
        "[\"\\x\"]",
        "[\"abc",
        "[\"abc\\",
        "{} x",
        "{}}",
        "\xef\xbb\xbf{}",
        "\xef\xbb{}",
        "tru",
        "true",
        "nul",
        "[true",
        "{\"a\"}",
        "{\"a\":}",
        "{,}",
        "[1,]",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{1:2}",
        "\"x\"",
        "5",
        "null",
        "   ",
        "",
        "{\"a\":\"b\"}\0garbage",
        nested(64),
        nested(65),
        nested(300),
        nested(64) + "x",
        "{\"d\":\"" + longPlain + "\"}",
        "{\"d\":\"" + longPlain + "\\n\"}",
        "{\"d\":\"" + longPlain + "\xc3\xa9\"}",
        "{\"d\":\"" + longPlain + "\"",
        "{\"" + longPlain + "\":[{\"k\":[1,{\"m\":-2.5}]},[]]}"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        json expected;
        bool expectedOk = true;
        try {
            expected = json::parse(text.c_str(), nullptr, true, false);
        } catch (const json::exception&) {
            expectedOk = false;
        }
        json value = json::array({"untouched"});
        const rpc::Result result = rpc::parseJson(text, value);
        EXPECT_EQ(result.ok(), expectedOk) << result.text;
        if (expectedOk) {
            EXPECT_TRUE(sameValue(value, expected)) << value.dump();
            EXPECT_EQ(rpc::dumpJson(value), expected.dump());
        } else {
            EXPECT_EQ(value, json::array({"untouched"}));
        }
    }
    // Values made in code, strings that need escapes or hold multi-byte characters among them.
    const std::vector<json> values = {
        json::object(),
        json{{"chunk", "q\"b\\\x01\x1f\b\f\n\r\t/\x7f"}, {"n", -3}, {"u", 3u}, {"f", 0.5}},
        json{{"gr\xc3\xbc\xc3\x9f", json::array({1, 2.0, nullptr, false, json::object()})}},
        json{{"long", longPlain + "\"" + longPlain}},
        json(longPlain),
        json::array({std::numeric_limits<std::int64_t>::min(),
                     std::numeric_limits<std::uint64_t>::max(), -1, 0u, true, 1e-7, -0.0}),
        json::binary({1, 2, 3})};
    for (const json& v : values)
        EXPECT_EQ(rpc::dumpJson(v), v.dump()) << v.dump().substr(0, 80);
}

// A random string: runs of plain ASCII, escapes, multi-byte characters and, where `anyBytes`,
// bytes that need not make UTF-8.
std::string randomString(std::mt19937_64& random, bool anyBytes) {
    static const std::vector<std::string> pieces = {"plain",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "\x01",
                                                    "\x1f",
                                                    "\b",
                                                    "\f",
                                                    "\n",
                                                    "\r",
                                                    "\t",
                                                    "\x7f",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xef\xbf\xbd",
                                                    std::string(1, '\0')};
    std::string text;
    const std::size_t count = random() % 12;
    for (std::size_t i = 0; i < count; ++i) {
        if (anyBytes && random() % 4 == 0)
            text += static_cast<char>(0x80 + random() % 0x80);
        else
            text += pieces[random() % pieces.size()];
    }
    return text;
}

json randomValue(std::mt19937_64& random, bool anyBytes, int depth) {
    switch (random() % (depth > 0 ? 9 : 7)) {
        case 0:
            return nullptr;
        case 1:
            return random() % 2 == 0;
        case 2:
            return static_cast<std::int64_t>(random());
        case 3:
            return random();
        case 4: {
            // Any bit pattern: subnormals, integers in doubles, infinities and NaNs.
            const std::uint64_t bits = random();
            double number = 0;
            std::memcpy(&number, &bits, sizeof number);
            return number;
        }
        case 5:
            return static_cast<double>(static_cast<std::int32_t>(random())) / 8;
        case 6:
            return randomString(random, anyBytes);
        case 7: {
            json array = json::array();
            for (std::size_t i = random() % 5; i > 0; --i)
                array.push_back(randomValue(random, anyBytes, depth - 1));
            return array;
        }
        default: {
            json object = json::object();
            for (std::size_t i = random() % 5; i > 0; --i)
                object[randomString(random, anyBytes)] = randomValue(random, anyBytes, depth - 1);
            return object;
        }
    }
}

// The writer against the library's own on random values, byte for byte: invalid UTF-8 with the
// library's replacing handler, which is what the writer promises.
TEST(JsonText, WritesRandomValuesAsTheLibraryDoes) {
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        const bool anyBytes = i % 2 == 1;
        const json value = randomValue(random, anyBytes, 3);
        const std::string expected = value.dump(-1, ' ', false, json::error_handler_t::replace);
        ASSERT_EQ(rpc::dumpJson(value), expected);
        std::string appended = "prefix";
        const bool valid = rpc::appendJson(value, appended);
        ASSERT_EQ(appended, "prefix" + expected);
        bool wellFormed = true;
        try {
            (void)value.dump();
        } catch (const json::type_error&) {
            wellFormed = false;
        }
        ASSERT_EQ(valid, wellFormed) << expected;
    }
}

TEST(JsonText, WritesAMemberGivenAsTextInItsPlace) {
    struct Case {
        json object;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {json::object(), "{\"msgdata\":[1,{\"x\":\"y\"}]}"},
        {{{"id", "a"}}, "{\"id\":\"a\",\"msgdata\":[1,{\"x\":\"y\"}]}"},
        {{{"target", "wss:1"}}, "{\"msgdata\":[1,{\"x\":\"y\"}],\"target\":\"wss:1\"}"},
        {{{"id", "a"}, {"msgdat", 1}, {"msgdata2", 2}, {"z\xff", 3}},
         "{\"id\":\"a\",\"msgdat\":1,\"msgdata\":[1,{\"x\":\"y\"}],\"msgdata2\":2,"
         "\"z\xef\xbf\xbd\":3}"},
    };
    for (const Case& c : cases) {
        std::string text = "earlier text";
        rpc::dumpJsonWithMember(c.object, "msgdata", "[1,{\"x\":\"y\"}]", text);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(json::parse(text), json::parse(c.expected));
    }
}

TEST(MessageType, IsUpperCasedOnConstructionOnly) {
    EXPECT_EQ(Message("{\"message\":\"m_headset\"}").getString("message"), "M_HEADSET");
    EXPECT_EQ(Message("{\"message\":5}").value()["message"], 5);
    EXPECT_EQ(Message(json{{"message", "r_korvel"}}).getString("message"), "R_KORVEL");
    EXPECT_EQ(Message(json{{"message", "e_x\xc3\xa4"}}).getString("message"), "E_X\xc3\xa4");

    Message built;
    built.setMessage("m_headset");
    EXPECT_EQ(built.getString("message"), "m_headset");
}

TEST(MessageConstruction, NonObjectsBecomeEmptyObjects) {
    EXPECT_EQ(Message(json(42)).value(), json::object());
    EXPECT_EQ(Message(json::array({1})).value(), json::object());
    json moved = json::array({1, 2});
    EXPECT_EQ(Message(std::move(moved)).value(), json::object());
    EXPECT_EQ(Message().value(), json::object());
    EXPECT_TRUE(Message().empty());
    EXPECT_EQ(rpc::asObject(json("x")), json::object());
    EXPECT_EQ(rpc::asObject(json{{"a", 1}}), (json{{"a", 1}}));
}

TEST(MessageDump, IsCompactAndOrdered) {
    Message message;
    message.setString("source", "wss:1");
    message.setString("message", "R_X");
    message.setString("chunk", "q\"b\\\x01");
    message.setInt64("chunkNum", 2);
    message.setString("id", "gr\xc3\xbc\xc3\x9f");
    message.setMsgData(json{{"z", 1}, {"a", json::array({true, nullptr})}});
    rpc::Result result;
    EXPECT_EQ(message.dump(result),
              "{\"chunk\":\"q\\\"b\\\\\\u0001\",\"chunkNum\":2,\"id\":\"gr\xc3\xbc\xc3\x9f\","
              "\"message\":\"R_X\",\"msgdata\":{\"a\":[true,null],\"z\":1},\"source\":\"wss:1\"}");
    EXPECT_TRUE(result.ok());
}

TEST(MessageDump, InvalidUtf8IsReplacedNotLost) {
    Message message;
    message.setString("text",
                      "a\xff"
                      "b\xe2\x82");
    message.setString("\xc0", "key");
    rpc::Result result;
    const std::string text = message.dump(result);
    EXPECT_TRUE(result.ok()) << result.text;
    EXPECT_EQ(text,
              "{\"text\":\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\",\"\xef\xbf\xbd\":\"key\"}");
    EXPECT_EQ(message.toString(), text);
    EXPECT_EQ(message.dump(), text);
    // Written into a buffer that holds an earlier, longer text: only the new text is left, also
    // after the first attempt stopped at the invalid string.
    std::string reused(4096, '#');
    message.dump(reused);
    EXPECT_EQ(reused, text);
    // The replaced text parses back.
    EXPECT_TRUE(Message(text, result).getString("text").size() > 0);
    EXPECT_TRUE(result.ok());
}

// A payload given as text: written in its place, shared by copies, read back by getMsgData, and
// replaced by any later payload.
TEST(MessageDump, APayloadGivenAsTextIsWrittenInItsPlace) {
    Message message(json{{"id", "q"}, {"message", "R_CDR_VIEW"}, {"msgdata", 1}, {"target", "t"}});
    message.setMsgDataText("{\"rows\":[{\"A\":1}]}");
    EXPECT_FALSE(message.value().contains("msgdata"));
    EXPECT_EQ(message.dump(),
              "{\"id\":\"q\",\"message\":\"R_CDR_VIEW\",\"msgdata\":{\"rows\":"
              "[{\"A\":1}]},\"target\":\"t\"}");
    EXPECT_EQ(message.getMsgData(), (json{{"rows", json::array({{{"A", 1}}})}}));

    const Message copy = message;
    EXPECT_EQ(copy.msgDataText(), message.msgDataText());
    EXPECT_EQ(copy.dump(), message.dump());

    Message only;
    EXPECT_TRUE(only.empty());
    only.setMsgDataText("[]");
    EXPECT_FALSE(only.empty());
    EXPECT_EQ(only.dump(), "{\"msgdata\":[]}");
    EXPECT_EQ(only.getMsgData(), json::object());

    struct Replacement {
        const char* what;
        void (*replace)(Message&);
    };
    const std::vector<Replacement> replacements = {
        {"setMsgData",
         [](Message& m) {
             m.setMsgData({{"b", 2}});
         }},
        {"setJson",
         [](Message& m) {
             m.setJson("msgdata", {{"b", 2}});
         }},
        {"copyField",
         [](Message& m) {
             m.copyField({{"msgdata", {{"b", 2}}}}, "msgdata");
         }},
        {"value()",
         [](Message& m) {
             m.value()["msgdata"] = {{"b", 2}};
         }},
        {"parse", [](Message& m) { m.parse("{\"id\":\"q\",\"msgdata\":{\"b\":2}}"); }},
    };
    for (const Replacement& r : replacements) {
        SCOPED_TRACE(r.what);
        Message replaced = message;
        r.replace(replaced);
        EXPECT_EQ(replaced.msgDataText(), nullptr);
        EXPECT_EQ(replaced.getMsgData(), (json{{"b", 2}}));
        EXPECT_NE(replaced.dump().find("\"msgdata\":{\"b\":2}"), std::string::npos);
    }
}

// The outgoing form written straight from a message is the text of a reduced copy.
TEST(MessageDump, NamedMembersAreWrittenAsAReducedCopyWouldBe) {
    const json full = {{"chunk", "q\"\\\x01 \xc3\xa9"},
                       {"chunkNum", 2u},
                       {"id", "i"},
                       {"message", "C_KORVEL"},
                       {"msgdata", {{"a", {1, 2.5, nullptr}}}},
                       {"source", "wss:1"},
                       {"target", "wss:2"}};
    struct Case {
        Message message;
        bool chunk;  // the members of a chunk, else those of another message
        std::string expected;
    };
    Message withText(json{{"id", "q"}, {"message", "R_CDR_VIEW"}, {"target", "t"}});
    withText.setMsgDataText("[{\"A\":1}]");
    Message invalid(json{{"id", "a\xff"}, {"message", "M"}});
    const std::vector<Case> cases = {
        {Message(full), true,
         "{\"chunk\":\"q\\\"\\\\\\u0001 \xc3\xa9\",\"chunkNum\":2,\"id\":\"i\","
         "\"message\":\"C_KORVEL\"}"},
        {Message(full), false,
         "{\"id\":\"i\",\"message\":\"C_KORVEL\",\"msgdata\":{\"a\":[1,2.5,null]}}"},
        {withText, false, "{\"id\":\"q\",\"message\":\"R_CDR_VIEW\",\"msgdata\":[{\"A\":1}]}"},
        {Message("[1]"), false, "{}"},
        {Message(), true, "{}"},
        {invalid, false, "{\"id\":\"a\xef\xbf\xbd\",\"message\":\"M\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string text = "earlier text";
        rpc::Result result;
        if (c.chunk)
            c.message.dumpMembers({"chunk", "chunkNum", "chunksTotal", "id", "message"}, text,
                                  result);
        else
            c.message.dumpMembers({"id", "message", "msgdata"}, text, result);
        EXPECT_TRUE(result.ok());
        EXPECT_EQ(text, c.expected);
    }
}

TEST(MessageSetters, TurnNonObjectsIntoObjects) {
    Message message("[1,2]");
    message.setString("a", "b");
    EXPECT_EQ(message.value(), (json{{"a", "b"}}));

    message.setJson("j", json::array({1}));
    message.setSource("wss:7");
    message.setTarget("wss:*");
    message.setRequired("Palvane");
    message.setMic(true);
    EXPECT_EQ(message.value()["j"], json::array({1}));
    EXPECT_EQ(message.getString("source"), "wss:7");
    EXPECT_EQ(message.getString("target"), "wss:*");
    EXPECT_EQ(message.value()["required"], json::array({"Palvane"}));
    EXPECT_EQ(message.getString("mic"), "mute");
    message.setMic(false);
    EXPECT_EQ(message.getString("mic"), "unmute");
    message.setRequiredList({"q-lark", "Palvane"});
    EXPECT_EQ(message.value()["required"], json::array({"q-lark", "Palvane"}));
}

TEST(MessageSetters, TimestampIsSteadyClockMilliseconds) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto before =
        duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    Message message;
    message.setTimestamp();
    const auto after =
        duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(message.value()["timestamp"].is_number_integer());
    const auto stamp = message.value()["timestamp"].get<std::int64_t>();
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST(MessageSetters, NestedString) {
    Message replaced("{\"msgdata\":\"x\"}");
    replaced.setNestedString("msgdata", "type", "status");
    EXPECT_EQ(replaced.value()["msgdata"], (json{{"type", "status"}}));

    Message created;
    created.setNestedString("msgdata", "reason", "busy");
    EXPECT_EQ(created.value()["msgdata"], (json{{"reason", "busy"}}));

    Message added("{\"msgdata\":{\"a\":1,\"type\":\"old\"}}");
    added.setNestedString("msgdata", "type", "new");
    EXPECT_EQ(added.value()["msgdata"], (json{{"a", 1}, {"type", "new"}}));

    Message array("[1]");
    array.setNestedString("msgdata", "type", "t");
    EXPECT_EQ(array.value(), (json{{"msgdata", {{"type", "t"}}}}));
}

TEST(MessageSetters, CopyField) {
    const json other = {{"id", "abc"}, {"n", 1}};
    Message message;
    message.copyField(other, "id");
    message.copyField(other, "missing");
    message.copyField(json("id"), "id");
    EXPECT_EQ(message.value(), (json{{"id", "abc"}}));

    Message array("[1]");
    EXPECT_THROW(array.copyField(other, "id"), json::type_error);
}

TEST(MessageIdentity, NewIdsAreVersion4Uuids) {
    Message message;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = message.newId();
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(isUuid4Text(id)) << id;
        EXPECT_EQ(message.getId(), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(MessageIdentity, NewIdsFromManyThreadsAreUnique) {
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            Message message;
            for (int i = 0; i < kEach; ++i) {
                ids[t].push_back(message.newId());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> seen;
    for (const auto& list : ids) {
        seen.insert(list.begin(), list.end());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(MessageIdentity, EnsureIdKeepsOnlyNonEmptyStrings) {
    Message empty("{\"id\":\"\"}");
    const std::string created = empty.ensureId();
    EXPECT_EQ(created.size(), 36u);
    EXPECT_EQ(empty.getId(), created);

    Message number("{\"id\":12}");
    EXPECT_EQ(number.getId(), "");
    EXPECT_EQ(number.ensureId().size(), 36u);
    EXPECT_TRUE(number.value()["id"].is_string());

    Message kept("{\"id\":\"abc\"}");
    EXPECT_EQ(kept.ensureId(), "abc");
}

TEST(MessageGetters, WellKnownMembers) {
    Message message(
        "{\"origin\":\"https://app.example\",\"required\":[\"PALVANE\",5,\"\",\"q-lark\"],"
        "\"msgdata\":{\"command\":\"GetVersion\",\"app\":\"x\",\"port\":\"0x1F\",\"on\":\"1\","
        "\"list\":[\"a\",2]}}");
    EXPECT_EQ(message.getOrigin(), "https://app.example");
    EXPECT_EQ(message.getRequired(), (std::vector<std::string>{"palvane", "q-lark"}));
    EXPECT_EQ(message.getCommand(), "getversion");
    rpc::Result result;
    EXPECT_EQ(message.getApp(result), "x");
    EXPECT_TRUE(result.ok());

    const json payload = message.getMsgData();
    EXPECT_EQ(Message::getInt(payload, "port"), 31);
    EXPECT_TRUE(Message::getBool(payload, "on"));
    EXPECT_EQ(Message::getStringList(payload, "list").size(), 2u);
    EXPECT_EQ(message.getObject("msgdata").size(), 5u);
    EXPECT_EQ(message.getMsgDataChecked(result), payload);
    EXPECT_TRUE(result.ok());

    EXPECT_EQ(Message("{\"msgdata\":\"x\"}").getMsgData(), json::object());
    EXPECT_EQ(Message().getMsgData(), json::object());
    EXPECT_TRUE(Message("{\"required\":{}}").getRequired().empty());
    EXPECT_EQ(Message().getCommand(), "");
    EXPECT_EQ(Message().getApp(result), "");
    EXPECT_EQ(result.code, -1);
}

TEST(MessageValue, CopyAndMoveKeepTheValue) {
    Message original("{\"b\":1,\"a\":[1,2]}");
    Message copy = original;
    EXPECT_EQ(copy.value(), original.value());
    Message moved = std::move(copy);
    EXPECT_EQ(moved.value(), original.value());
}

}  // namespace
