#pragma once

// Single-block DES (FIPS 46-3) as the VNC family of programs uses it for its challenge and
// response: standard DES except that the bits of each key byte are taken from the least
// significant bit on, so the result equals standard DES keyed with every key byte's bit order
// reversed (and each byte's most significant bit, not its least, is left out). One 8-byte block
// per call, no chaining; callers run longer data block by block.
//
// The key schedule lives in the caller's context, so callers on different threads never share
// one.

#include <cstdint>

namespace ss {

enum DesDirection : int { kDesEncrypt = 0, kDesDecrypt = 1 };

struct DesContext {
    // The 16 round keys (48 bits each), in the order the rounds use them.
    std::uint64_t roundKeys[16] = {};
};

// Builds the key schedule of the 8-byte key for encryption (0) or decryption (1).
void desSetKey(DesContext& context, const std::uint8_t key[8], int direction);

// Encrypts or decrypts one 8-byte block (two big-endian 32-bit halves) with the context's key
// schedule; input and output may be the same block.
void desCryptBlock(const DesContext& context, const std::uint8_t input[8], std::uint8_t output[8]);

}  // namespace ss
