// DES with the VNC key bit order against standard DES with every key byte's bits reversed: the
// published vectors, OpenSSL's single DES (the legacy provider, in process and through the
// openssl command), libvncserver's VNC authentication on 16-byte challenges, the round trip, the
// ignored top bits and two threads with their own key schedules.

#include <openssl/evp.h>
#include <openssl/provider.h>
// libvncserver declares its C functions without C++ linkage.
extern "C" {
#include <rfb/rfbproto.h>
}

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integrations/screen-sharing/ext-vnc/Des.h"
#include "support/Command.h"
#include "support/Poll.h"

namespace {

using Block = std::array<std::uint8_t, 8>;

Block fromHex(const std::string& hex) {
    Block b{};
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return b;
}

std::string toHex(const std::uint8_t* bytes, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

Block reversedKey(const Block& key) {
    Block out{};
    for (int i = 0; i < 8; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (key[i] & (1u << bit))
                out[i] |= static_cast<std::uint8_t>(0x80u >> bit);
    return out;
}

Block crypt(const Block& key, int direction, const Block& in) {
    ss::DesContext context;
    ss::desSetKey(context, key.data(), direction);
    Block out{};
    ss::desCryptBlock(context, in.data(), out.data());
    return out;
}

Block randomBlock(std::mt19937& random) {
    Block b{};
    for (auto& byte : b)
        byte = static_cast<std::uint8_t>(random());
    return b;
}

// Standard single DES of OpenSSL's legacy provider.
class StandardDes {
  public:
    StandardDes()
        : legacy_(OSSL_PROVIDER_load(nullptr, "legacy")),
          default_(OSSL_PROVIDER_load(nullptr, "default")),
          cipher_(EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr)) {}
    ~StandardDes() {
        EVP_CIPHER_free(cipher_);
        if (default_)
            OSSL_PROVIDER_unload(default_);
        if (legacy_)
            OSSL_PROVIDER_unload(legacy_);
    }
    bool available() const { return cipher_ != nullptr; }
    Block encrypt(const Block& key, const Block& in) const {
        Block out{};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_EncryptInit_ex2(ctx, cipher_, key.data(), nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 8);
        EVP_CIPHER_CTX_free(ctx);
        return out;
    }

  private:
    OSSL_PROVIDER* legacy_;
    OSSL_PROVIDER* default_;
    EVP_CIPHER* cipher_;
};

TEST(Des, PublishedVectorsWithBitReversedKeys) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } vectors[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    };
    for (const auto& v : vectors) {
        const Block key = reversedKey(fromHex(v.key));
        const Block out = crypt(key, ss::kDesEncrypt, fromHex(v.plain));
        EXPECT_EQ(toHex(out.data(), 8), v.cipher) << v.key;
        const Block back = crypt(key, ss::kDesDecrypt, fromHex(v.cipher));
        EXPECT_EQ(toHex(back.data(), 8), v.plain) << v.key;
    }
}

TEST(Des, AgreesWithOpensslOnRandomKeysAndBlocks) {
    StandardDes standard;
    ASSERT_TRUE(standard.available()) << "OpenSSL's legacy provider is missing";
    std::mt19937 random(20261215);
    for (int i = 0; i < 1000; ++i) {
        const Block key = randomBlock(random);
        const Block in = randomBlock(random);
        const Block expected = standard.encrypt(reversedKey(key), in);
        ASSERT_EQ(crypt(key, ss::kDesEncrypt, in), expected) << i;
        ASSERT_EQ(crypt(key, ss::kDesDecrypt, expected), in) << i;
    }
    // A few through the openssl command itself.
    kvlt::TempDir dir("kvlt_des_");
    for (int i = 0; i < 20; ++i) {
        const Block key = randomBlock(random);
        const Block in = randomBlock(random);
        const std::string input = dir.path + "/block";
        std::FILE* f = std::fopen(input.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(in.data(), 1, 8, f);
        std::fclose(f);
        const Block reversed = reversedKey(key);
        const std::string out = kvlt::commandOutput(
            "openssl enc -des-ecb -provider legacy -provider default -nopad -K " +
            toHex(reversed.data(), 8) + " -in " + input);
        ASSERT_EQ(out.size(), 8u);
        const Block ours = crypt(key, ss::kDesEncrypt, in);
        EXPECT_EQ(toHex(ours.data(), 8),
                  toHex(reinterpret_cast<const std::uint8_t*>(out.data()), 8));
    }
}

TEST(Des, AgreesWithVncAuthenticationOnChallenges) {
    std::mt19937 random(39);
    for (int i = 0; i < 1000; ++i) {
        // rfbEncryptBytes takes a password text: eight non-zero bytes and a terminator.
        char password[9] = {};
        Block key{};
        for (int k = 0; k < 8; ++k) {
            key[k] = static_cast<std::uint8_t>(1 + random() % 255);
            password[k] = static_cast<char>(key[k]);
        }
        std::uint8_t challenge[16];
        for (auto& byte : challenge)
            byte = static_cast<std::uint8_t>(random());
        std::uint8_t expected[16];
        std::copy(challenge, challenge + 16, expected);
        rfbEncryptBytes(expected, password);

        ss::DesContext context;
        ss::desSetKey(context, key.data(), ss::kDesEncrypt);
        std::uint8_t ours[16];
        ss::desCryptBlock(context, challenge, ours);
        ss::desCryptBlock(context, challenge + 8, ours + 8);
        ASSERT_EQ(toHex(ours, 16), toHex(expected, 16)) << i;
    }
}

TEST(Des, TopBitOfEachKeyByteIsLeftOutAndInPlaceWorks) {
    std::mt19937 random(7);
    for (int i = 0; i < 100; ++i) {
        const Block key = randomBlock(random);
        Block flipped = key;
        for (auto& byte : flipped)
            byte ^= 0x80;
        Block lowFlipped = key;
        lowFlipped[i % 8] ^= 0x01;
        const Block in = randomBlock(random);
        EXPECT_EQ(crypt(key, ss::kDesEncrypt, in), crypt(flipped, ss::kDesEncrypt, in));
        EXPECT_NE(crypt(key, ss::kDesEncrypt, in), crypt(lowFlipped, ss::kDesEncrypt, in));

        ss::DesContext context;
        ss::desSetKey(context, key.data(), ss::kDesEncrypt);
        Block block = in;
        ss::desCryptBlock(context, block.data(), block.data());
        EXPECT_EQ(block, crypt(key, ss::kDesEncrypt, in));
    }
}

TEST(Des, TwoThreadsWithTheirOwnKeysAtOnce) {
    std::mt19937 random(11);
    const Block keys[2] = {randomBlock(random), randomBlock(random)};
    const Block in = randomBlock(random);
    const Block expected[2] = {crypt(keys[0], ss::kDesEncrypt, in),
                               crypt(keys[1], ss::kDesEncrypt, in)};
    ASSERT_NE(expected[0], expected[1]);
    int wrong[2] = {0, 0};
    auto run = [&](int which) {
        for (int i = 0; i < 2000; ++i) {
            ss::DesContext context;
            ss::desSetKey(context, keys[which].data(), i % 2);
            Block out{};
            if (i % 2 == 0) {
                ss::desCryptBlock(context, in.data(), out.data());
                wrong[which] += out != expected[which];
            } else {
                ss::desCryptBlock(context, expected[which].data(), out.data());
                wrong[which] += out != in;
            }
        }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

}  // namespace
