#pragma once

// Text helpers shared by the whole program. Strings are UTF-8 inside the program; the UTF-16 side
// of a conversion is std::u16string. Case changes touch ASCII letters only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvl {

// The parts between occurrences of the separator; an empty text gives one empty part.
std::vector<std::string> splitString(const std::string& text, char separator);

// The fields of one line of delimited text; double quotes group a field (the separator inside
// quotes is kept) and a doubled quote inside quotes stands for one quote.
std::vector<std::string> splitQuoted(const std::string& text, char separator);

// The file name without folder and extension: "/a/b/name.ext" gives "name", ".hidden" gives "".
std::string fileStem(const std::string& path);

// Folder and name with exactly one '/' between them (added unless the folder already ends in one).
std::string joinPath(const std::string& folder, const std::string& name);

// Paths are cut at '/' only. fileName: the text after the last '/', the whole text when there is
// none ("/a/" gives ""). directoryOf: the text up to and including the last '/', the whole text
// when there is none. parentFolder: the folder holding the path, trailing '/'s aside: "/a/b" and
// "/a/b/" give "/a", "/a" and "/" give "/", "name" gives ".", "" gives "" (nothing is known).
std::string fileName(const std::string& path);
std::string directoryOf(const std::string& path);
std::string parentFolder(const std::string& path);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);

// Shortens a text for a log line: a text of more than limit bytes becomes its first
// (limit - 3) / 2 bytes, "..." and as many of its last bytes as make up limit (counted in bytes,
// not characters): 512 gives 254 + 3 + 255.
std::string truncateMiddle(const std::string& text, std::size_t limit = 512);

// Whether the text holds a character that escapeForLog writes in another form.
bool needsLogEscape(std::string_view text);

// The text as one log line may carry it, whatever a peer put into it: control characters (below
// U+0020, U+007F and the C1 controls U+0080..U+009F, with NEL) and the line and paragraph
// separators U+2028 and U+2029 are written as escapes ("\n", "\r", "\t", "\x1b", "\u0085",
// "\u2028"), so that no text can end a log line and make up the next one. Everything else,
// invalid UTF-8 included, stays as it is.
std::string escapeForLog(std::string_view text);

// The bytes in lower-case hex, two digits each.
std::string hexText(const void* bytes, std::size_t length);

std::string toLower(std::string text);
std::string toUpper(std::string text);

// The value of a hex digit (either case); -1 for any other character.
int hexDigitValue(char c);

// Every "%XX" of two hex digits replaced by its byte ("%00" too); a '%' without two hex digits
// after it and '+' stay as they are.
std::string percentDecode(std::string_view text);

// A duration in words with the largest unit that counts at least 2 of it: "1999 milliseconds",
// "2 seconds", "2 weeks".
std::string formatDuration(std::int64_t milliseconds);

// Standard base64 (RFC 4648) without line breaks.
std::string base64Encode(const void* bytes, std::size_t length);
std::string base64EncodeBytes(const std::vector<std::uint8_t>& bytes);

// "0x" and the number in lower-case hex, at least four digits: 0x047f.
std::string toHexString(std::uint64_t number);

// Whether the text, up to its first NUL byte, is well-formed UTF-8 (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const char* text);
bool isValidUtf8(const std::string& text);

// A four-number version, compared component by component.
struct Version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t build = 0;
    std::int32_t revision = 0;
};

bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);
bool operator<(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);

// Reads up to four numbers from the first digit on, any one character between them; a text without
// a full stop, or a number that can't be read, leaves the rest 0.
Version parseVersion(const std::string& text);
std::string versionToString(const Version& version);
bool versionLessOrEqual(const Version& first, const Version& second);
// Range texts: "1.0-2.0" (inclusive bounds), ">1.0", "<1.0" or an exact version.
bool versionInRange(const Version& version, const std::string& range);
// The part of the file's name in front of the marker, or "0.0.0.0" when the marker is missing.
std::string versionFromFileName(const std::string& path, const std::string& marker);

}  // namespace kvl

namespace ext {

// UTF-16 to UTF-8 and back. The input ends at its first NUL; a null or empty text gives an empty
// string; invalid sequences (lone surrogates, malformed UTF-8) become U+FFFD.
std::string to_utf8(const char16_t* text);
std::string to_utf8(const std::u16string& text);
std::u16string to_wide(const char* text);
std::u16string to_wide(const std::string& text);

// The same for wchar_t texts (UTF-32 on this platform); code points that are not Unicode scalar
// values become U+FFFD.
std::string to_utf8(const wchar_t* text);
std::string to_utf8(const std::wstring& text);

}  // namespace ext
