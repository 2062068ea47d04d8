#pragma once

// Byte-wise case changes of ASCII letters for the message code; every other byte, and so every
// byte of a multi-byte UTF-8 character, is copied unchanged. Stand-in until the shared string
// helpers provide toLower and toUpper.

#include <string>
#include <string_view>

namespace rpc::detail {

inline std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

inline std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

}  // namespace rpc::detail
