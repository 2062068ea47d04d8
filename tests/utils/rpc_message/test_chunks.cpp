#include <sys/wait.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/Strings.h"
#include "utils/rpc/Message.h"

using rpc::json;
using rpc::Message;

namespace {

constexpr std::size_t W = rpc::kChunkWindow;

std::vector<std::size_t> pieceSizes(const std::vector<Message>& chunks) {
    std::vector<std::size_t> sizes;
    for (const auto& chunk : chunks) {
        sizes.push_back(chunk.value()["chunk"].get_ref<const std::string&>().size());
    }
    return sizes;
}

// Checks everything a receiver relies on and returns the joined text.
std::string checkAndJoin(const std::vector<Message>& chunks, const std::string& id) {
    std::string joined;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const json& value = chunks[k].value();
        EXPECT_EQ(value.size(), 5u);
        EXPECT_EQ(value["message"], "C_KORVEL");
        EXPECT_EQ(value["id"], id);
        EXPECT_TRUE(value["chunksTotal"].is_number_unsigned());
        EXPECT_EQ(value["chunksTotal"], chunks.size());
        EXPECT_TRUE(value["chunkNum"].is_number_unsigned());
        EXPECT_EQ(value["chunkNum"], k + 1);
        const std::string& piece = value["chunk"].get_ref<const std::string&>();
        EXPECT_GE(piece.size(), 1u);
        EXPECT_LE(piece.size(), W);
        joined += piece;
    }
    return joined;
}

TEST(SplitIntoChunks, EmptyAndShortTexts) {
    EXPECT_TRUE(rpc::splitIntoChunks("", "id").empty());
    const auto one = rpc::splitIntoChunks("{\"a\":1}", "");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].toString(),
              "{\"chunk\":\"{\\\"a\\\":1}\",\"chunkNum\":1,\"chunksTotal\":1,\"id\":\"\","
              "\"message\":\"C_KORVEL\"}");
}

struct SizeCase {
    const char* name;
    std::string text;
    std::vector<std::size_t> sizes;
};

TEST(SplitIntoChunks, CutsByTheWindow) {
    std::string twoByteAtCut(2 * W, 'a');
    twoByteAtCut[W - 1] = '\xc3';
    twoByteAtCut[W] = '\xa9';

    std::string asciiPairAtStart = "ab";
    while (asciiPairAtStart.size() < W + 10) {
        asciiPairAtStart += "\xc3\xa9";
    }

    const SizeCase cases[] = {
        {"window", std::string(W, 'x'), {W}},
        {"window + 1", std::string(W + 1, 'x'), {W, 1}},
        {"three windows", std::string(3 * W, 'x'), {W, W, W}},
        {"two-byte character across the cut", twoByteAtCut, {W - 2, W, 2}},
        // The only place with ASCII on both sides is after the first byte; the next window ends
        // inside a two-byte character.
        {"ASCII pair at the start only", asciiPairAtStart, {1, W - 1, asciiPairAtStart.size() - W}},
    };
    for (const auto& c : cases) {
        const auto chunks = rpc::splitIntoChunks(c.text, "abc");
        EXPECT_EQ(pieceSizes(chunks), c.sizes) << c.name;
        EXPECT_EQ(checkAndJoin(chunks, "abc"), c.text) << c.name;
    }
}

TEST(SplitIntoChunks, TextWithoutAsciiPairsIsCutAtCharacterBoundaries) {
    // "a" followed by three-byte characters: no two neighbouring ASCII bytes anywhere, and the
    // window ends inside a character. Cutting there would leave two pieces of invalid UTF-8.
    std::string text = "a";
    while (text.size() < 5 * W) {
        text += "\xe2\x82\xac";
    }
    const auto chunks = rpc::splitIntoChunks(text, "x");
    EXPECT_EQ(checkAndJoin(chunks, "x"), text);
    EXPECT_EQ(chunks.size(), 6u);
    for (const auto& chunk : chunks) {
        const std::string& piece = chunk.value()["chunk"].get_ref<const std::string&>();
        EXPECT_TRUE(kvl::isValidUtf8(piece));
        if (&chunk != &chunks.back()) {
            EXPECT_GT(piece.size(), W - 4);
        }
    }
}

// Random texts of ASCII and of two-, three- and four-byte characters in varying mixtures, around
// one and two windows: the pieces always join to the text and each is valid UTF-8.
TEST(SplitIntoChunks, SplitThenJoinIsIdentity) {
    const std::string characters[] = {
        "a", "\"", "\\", "\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::mt19937 random(20261215);
    for (int round = 0; round < 60; ++round) {
        // The share of ASCII characters: none, rare, half, mostly.
        const int asciiPercent = std::vector<int>{0, 2, 50, 95}[round % 4];
        const std::size_t target = (round % 2 == 0 ? W : 2 * W) - 8 + random() % 17;
        std::string text;
        while (text.size() < target) {
            const bool ascii = static_cast<int>(random() % 100) < asciiPercent;
            text += ascii ? characters[random() % 4] : characters[4 + random() % 3];
        }
        const std::string id = "id" + std::to_string(round);
        const auto chunks = rpc::splitIntoChunks(text, id);
        ASSERT_EQ(checkAndJoin(chunks, id), text) << "round " << round;
        for (const auto& chunk : chunks) {
            ASSERT_TRUE(kvl::isValidUtf8(chunk.value()["chunk"].get_ref<const std::string&>()))
                << "round " << round;
            rpc::Result result;
            ASSERT_FALSE(chunk.dump(result).empty());
            ASSERT_TRUE(result.ok());
        }
        if (text.size() <= W) {
            EXPECT_EQ(chunks.size(), 1u);
        }
    }
}

// Cut one piece at a time from a text given in two parts, the chunks are those of the joined text,
// byte for byte as they serialise; also where a window ends in the tail, where a piece lies in the
// tail alone and where a character stands across the window's end.
TEST(SplitIntoChunks, OnePieceAtATimeFromTwoPartsGivesTheSameChunks) {
    const std::string tail = ",\"source\":\"wss:12\"}";
    std::string characterAtCut(W - 1, 'a');
    characterAtCut += "\xc3\xa9" + std::string(W, 'b');
    const struct {
        const char* name;
        std::string head;
        std::string tail;
    } cases[] = {
        {"window ends in the tail", std::string(W - 5, 'h'), tail},
        {"last piece is the tail alone", std::string(W, 'h'), tail},
        {"two windows and a bit", std::string(2 * W + 3, 'h'), tail},
        {"character across the window's end", characterAtCut, tail},
        {"no tail", std::string(W + 1, 'h'), ""},
    };
    for (const auto& c : cases) {
        const std::string joined = c.head + c.tail;
        const std::vector<Message> expected = rpc::splitIntoChunks(joined, "q\"1");
        const std::vector<std::size_t> ends = rpc::chunkEnds(c.head, c.tail);
        ASSERT_EQ(ends.size(), expected.size()) << c.name;
        std::size_t start = 0;
        for (std::size_t k = 0; k < ends.size(); ++k) {
            EXPECT_EQ(rpc::chunkText(c.head, c.tail, start, ends[k], k + 1, ends.size(), "q\"1"),
                      expected[k].toString())
                << c.name << ", chunk " << k + 1;
            start = ends[k];
        }
        EXPECT_EQ(start, joined.size()) << c.name;
    }
}

// A peer we did not write: python3's json module reads every chunk, checks the numbering, joins
// the pieces and parses the joined text, which must be the original byte for byte.
TEST(SplitIntoChunks, PythonJoinsTheChunks) {
    Message message;
    message.setMessage("R_CDR_VIEW");
    message.newId();
    json rows = json::array();
    for (int i = 0; i < 4000; ++i) {
        rows.push_back({{"n", i},
                        {"name", "M\xc3\xbcller \xe2\x82\xac\xf0\x9f\x98\x80 \"q\" \\ \t"},
                        {"note", std::string(37, 'x')}});
    }
    message.setMsgData({{"rows", rows}});
    const std::string text = message.toString();
    ASSERT_GT(text.size(), 3 * W);
    const auto chunks = rpc::splitIntoChunks(text, message.getId());
    ASSERT_GE(chunks.size(), 4u);

    const char* script =
        "import json, sys\n"
        "data = sys.stdin.buffer.read().split(b'\\n')\n"
        "expected = data[0]\n"
        "chunks = [json.loads(line.decode('utf-8')) for line in data[1:] if line]\n"
        "total = len(chunks)\n"
        "assert total >= 2\n"
        "for k, c in enumerate(chunks, 1):\n"
        "    assert c['message'] == 'C_KORVEL' and c['chunkNum'] == k, c['chunkNum']\n"
        "    assert c['chunksTotal'] == total and c['id'] == chunks[0]['id']\n"
        "    assert len(c['chunk'].encode('utf-8')) <= 98304\n"
        "joined = ''.join(c['chunk'] for c in chunks)\n"
        "assert joined.encode('utf-8') == expected, 'joined text differs'\n"
        "assert json.loads(joined)['id'] == chunks[0]['id']\n";
    const std::string command = "python3 -c \"$KVLT_CHUNK_SCRIPT\"";
    ASSERT_EQ(setenv("KVLT_CHUNK_SCRIPT", script, 1), 0);
    FILE* python = popen(command.c_str(), "w");
    ASSERT_NE(python, nullptr);
    // The original text first (it has no raw line breaks: JSON escapes them), then one chunk a
    // line.
    std::string input = text + "\n";
    for (const auto& chunk : chunks) {
        input += chunk.toString() + "\n";
    }
    EXPECT_EQ(fwrite(input.data(), 1, input.size(), python), input.size());
    const int status = pclose(python);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
