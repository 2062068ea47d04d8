#include "logging/Strings.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/algorithm/hex.hpp>

namespace kvl {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from s[i..n) and advances i. A malformed sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte), as the Unicode standard recommends.
char32_t decodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i, bool& valid) {
    const unsigned char b0 = s[i++];
    valid = true;
    if (b0 < 0x80)
        return b0;
    int extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // shortest form
        if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // shortest form
        if (b0 == 0xF4)
            hi = 0x8F;  // not above U+10FFFF
    } else {
        valid = false;
        return kReplacement;
    }
    for (int k = 0; k < extra; ++k) {
        if (i >= n || s[i] < lo || s[i] > hi) {
            valid = false;
            return kReplacement;
        }
        cp = (cp << 6) | (s[i++] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

}  // namespace

std::vector<std::string> splitString(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = text.find(separator, start);
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::vector<std::string> splitQuoted(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!quoted) {
            if (c == '"') {
                quoted = true;
            } else if (c == separator) {
                parts.push_back(std::move(current));
                current.clear();
            } else {
                current += c;
            }
        } else if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                current += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else {
            current += c;
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

std::string fileStem(const std::string& path) {
    if (path.empty())
        return {};
    const std::size_t slash = path.find_last_of("\\/");
    const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
    std::size_t end = path.rfind('.');
    if (end == std::string::npos || end < begin)
        end = path.size();
    return path.substr(begin, end - begin);
}

std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + '/' + name;
}

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(0, slash + 1);
}

std::string parentFolder(const std::string& path) {
    if (path.empty())
        return {};
    const auto last = path.find_last_not_of('/');
    if (last == std::string::npos)
        return "/";
    const auto slash = path.rfind('/', last);
    if (slash == std::string::npos)
        return ".";
    const auto end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string truncateMiddle(const std::string& text, std::size_t limit) {
    if (text.size() <= limit || limit < 3)
        return text;
    const std::size_t head = (limit - 3) / 2;
    return text.substr(0, head) + "..." + text.substr(text.size() - (limit - 3 - head));
}

namespace {

// The length of the escaped character at text[i] (1 for a single byte, 2 for an encoded C1
// control, 3 for U+2028/U+2029), or 0 when it stays as it is.
std::size_t escapedLength(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f)
        return 1;
    if (byte == 0xc2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        return next >= 0x80 && next <= 0x9f ? 2 : 0;
    }
    if (byte == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
        const auto last = static_cast<unsigned char>(text[i + 2]);
        return last == 0xa8 || last == 0xa9 ? 3 : 0;
    }
    return 0;
}

}  // namespace

bool needsLogEscape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (escapedLength(text, i) != 0)
            return true;
    return false;
}

std::string escapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t length = escapedLength(text, i);
        const auto byte = static_cast<unsigned char>(text[i]);
        if (length == 0) {
            out.push_back(text[i]);
        } else if (length == 1) {
            switch (byte) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\x";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0xf]);
            }
        } else {
            // U+0080..U+009F from its second byte, U+2028/U+2029 from its third.
            const unsigned code = length == 2
                                      ? static_cast<unsigned char>(text[i + 1])
                                      : 0x2000u + static_cast<unsigned char>(text[i + 2]) - 0x80u;
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(kHex[(code >> shift) & 0xf]);
            i += length - 1;
        }
    }
    return out;
}

std::string hexText(const void* bytes, std::size_t length) {
    const auto* begin = static_cast<const unsigned char*>(bytes);
    std::string hex;
    boost::algorithm::hex_lower(begin, begin + length, std::back_inserter(hex));
    return hex;
}

std::string toLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string toUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int high = text[i] == '%' && i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
        if (low >= 0) {
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string formatDuration(std::int64_t milliseconds) {
    struct Unit {
        const char* name;
        std::int64_t length;
    };
    static constexpr Unit units[] = {{"milliseconds", 1}, {"seconds", 1000},  {"minutes", 60000},
                                     {"hours", 3600000},  {"days", 86400000}, {"weeks", 604800000}};
    std::size_t u = 0;
    while (u + 1 < std::size(units) && milliseconds / units[u + 1].length >= 2)
        ++u;
    return fmt::format("{} {}", milliseconds / units[u].length, units[u].name);
}

std::string base64Encode(const void* bytes, std::size_t length) {
    std::string out;
    if (!bytes || length == 0)
        return out;
    out.reserve((length + 2) / 3 * 4);
    const auto* in = static_cast<const unsigned char*>(bytes);
    // EVP_EncodeBlock takes an int length: encode in chunks of whole three-byte groups.
    constexpr std::size_t kChunk = 3 * 1024 * 1024;
    std::vector<unsigned char> encoded(std::min(length, kChunk) / 3 * 4 + 5);
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min(length - done, kChunk);
        const int written = EVP_EncodeBlock(encoded.data(), in + done, static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(encoded.data()),
                   static_cast<std::size_t>(written));
        done += n;
    }
    return out;
}

std::string base64EncodeBytes(const std::vector<std::uint8_t>& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

std::string toHexString(std::uint64_t number) {
    return fmt::format("0x{:04x}", number);
}

bool isValidUtf8(const char* text) {
    if (!text)
        return true;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = std::char_traits<char>::length(text);
    for (std::size_t i = 0; i < n;) {
        bool valid = true;
        decodeUtf8(s, n, i, valid);
        if (!valid)
            return false;
    }
    return true;
}

bool isValidUtf8(const std::string& text) {
    return isValidUtf8(text.c_str());
}

bool operator==(const Version& a, const Version& b) {
    return a.major == b.major && a.minor == b.minor && a.build == b.build &&
           a.revision == b.revision;
}
bool operator!=(const Version& a, const Version& b) {
    return !(a == b);
}
bool operator<(const Version& a, const Version& b) {
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    if (a.build != b.build)
        return a.build < b.build;
    return a.revision < b.revision;
}
bool operator>(const Version& a, const Version& b) {
    return b < a;
}

Version parseVersion(const std::string& text) {
    Version v;
    if (text.find('.') == std::string::npos)
        return v;
    std::istringstream in(text);
    while (in && !(in.peek() >= '0' && in.peek() <= '9'))
        in.get();
    std::int32_t* fields[] = {&v.major, &v.minor, &v.build, &v.revision};
    for (std::size_t k = 0; k < 4 && in; ++k) {
        if (k > 0)
            in.get();  // the separator, whatever it is
        std::int32_t value = 0;
        if (!(in >> value))
            break;  // an unreadable number (also an overflowing one) stays 0, and so do the rest
        *fields[k] = value;
    }
    return v;
}

std::string versionToString(const Version& version) {
    return fmt::format("{}.{}.{}.{}", version.major, version.minor, version.build,
                       version.revision);
}

bool versionLessOrEqual(const Version& first, const Version& second) {
    return !(second < first);
}

bool versionInRange(const Version& version, const std::string& range) {
    if (range.empty())
        return false;
    const auto bounds = splitString(range, '-');
    if (bounds.size() == 2) {
        const Version lower = parseVersion(bounds[0]);
        const Version upper = parseVersion(bounds[1]);
        if (!(version < lower) && !(version > upper))
            return true;
    }
    const Version reference = parseVersion(range);
    switch (range.front()) {
        case '>':
            return version > reference;
        case '<':
            return version < reference;
        default:
            return version == reference;
    }
}

std::string versionFromFileName(const std::string& path, const std::string& marker) {
    const std::string name = fileName(path);
    const std::size_t pos = name.find(marker);
    if (pos == std::string::npos)
        return "0.0.0.0";
    return name.substr(0, pos);
}

}  // namespace kvl

namespace ext {

std::string to_utf8(const char16_t* text) {
    std::string out;
    if (!text)
        return out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (kvl::isSurrogate(c)) {
            c = kvl::kReplacement;
        }
        kvl::appendUtf8(out, c);
    }
    return out;
}

std::string to_utf8(const std::u16string& text) {
    return to_utf8(text.c_str());
}

std::u16string to_wide(const char* text) {
    std::u16string out;
    if (!text)
        return out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = std::char_traits<char>::length(text);
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        bool valid = true;
        const char32_t cp = kvl::decodeUtf8(s, n, i, valid);
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::u16string to_wide(const std::string& text) {
    return to_wide(text.c_str());
}

std::string to_utf8(const wchar_t* text) {
    std::string out;
    if (!text)
        return out;
    for (std::size_t i = 0; text[i] != 0; ++i) {
        auto c = static_cast<char32_t>(text[i]);
        if (kvl::isSurrogate(c) || c > 0x10FFFF)
            c = kvl::kReplacement;
        kvl::appendUtf8(out, c);
    }
    return out;
}

std::string to_utf8(const std::wstring& text) {
    return to_utf8(text.c_str());
}

}  // namespace ext
