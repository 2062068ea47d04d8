#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "communication/wss/FrameCodec.h"

namespace {

using websocketpp::utf8_validator::validator;

// The masking of the protocol, one byte at a time: byte i of the payload XOR key byte (i % 4).
std::vector<unsigned char> maskReference(const std::vector<unsigned char>& in,
                                         const unsigned char key[4], std::size_t phase) {
    std::vector<unsigned char> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
        out[i] = static_cast<unsigned char>(in[i] ^ key[(i + phase) % 4]);
    return out;
}

TEST(FrameCodec, MaskingMatchesTheProtocolForEverySizeAndCarriesAcrossPieces) {
    const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
    websocketpp::frame::masking_key_type k;
    for (int i = 0; i < 4; ++i)
        k.c[i] = key[i];
    std::size_t prepared = websocketpp::frame::prepare_masking_key(k);
    for (std::size_t size = 0; size < 70; ++size) {
        std::vector<unsigned char> payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<unsigned char>(i * 7 + 1);
        std::vector<unsigned char> whole(size);
        wss::frames::maskCopy(payload.data(), whole.data(), size, prepared);
        EXPECT_EQ(whole, maskReference(payload, key, 0)) << "size " << size;
        // In place, in two pieces split at every point, as reads hand a frame over.
        for (std::size_t split = 0; split <= size; ++split) {
            std::vector<unsigned char> inPlace = payload;
            std::size_t next =
                wss::frames::maskCopy(inPlace.data(), inPlace.data(), split, prepared);
            wss::frames::maskCopy(inPlace.data() + split, inPlace.data() + split, size - split,
                                  next);
            ASSERT_EQ(inPlace, whole) << "size " << size << " split " << split;
        }
    }
}

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

std::string asciiWith(std::size_t length, std::size_t at, const std::string& inserted) {
    std::string text(length, 'a');
    return text.substr(0, at) + inserted + text.substr(at);
}

TEST(FrameCodec, Utf8CheckAgreesWithTheLibraryWholeAndSplitAtEveryByte) {
    const std::vector<Utf8Case> cases = {
        {"empty", "", true},
        {"ascii", std::string(100, 'x'), true},
        {"two three and four bytes", "a\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80z", true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true},
        {"after a long ascii run", asciiWith(96, 64, "\xe2\x82\xac"), true},
        {"overlong", asciiWith(40, 31, "\xc0\x80"), false},
        {"surrogate", asciiWith(40, 32, "\xed\xa0\x80"), false},
        {"above U+10FFFF", asciiWith(70, 33, "\xf4\x90\x80\x80"), false},
        {"lone continuation in an ascii block", asciiWith(64, 40, "\x80"), false},
        {"byte 0xff", asciiWith(64, 63, "\xff"), false},
        {"truncated at the end", asciiWith(33, 33, "\xe2\x82"), false},
        {"ascii after a truncated sequence", asciiWith(40, 5, "\xe2\x82"), false},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(wss::frames::isValidUtf8(c.text), c.valid) << c.name;
        EXPECT_EQ(websocketpp::utf8_validator::validate(c.text), c.valid) << c.name;
        for (std::size_t split = 0; split <= c.text.size(); ++split) {
            validator v;
            bool ok = wss::frames::validateUtf8(v, c.text.data(), split) &&
                      wss::frames::validateUtf8(v, c.text.data() + split, c.text.size() - split) &&
                      v.complete();
            ASSERT_EQ(ok, c.valid) << c.name << " split at " << split;
        }
    }
}

}  // namespace
