#include "utils/LogRedaction.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "logging/Strings.h"
#include "utils/Utils.h"

namespace kvl {

namespace {

using json = nlohmann::json;

// Parts that make a name a secret's wherever they stand in it (the name in lower case, without
// '_', '-' and '.'), and words that make it one only as a word of their own ("pin" in "userPin"
// and "PIN_CODE", not in "mapping" or "spinner"; "otp" not in "footprint").
constexpr const char* kSecretParts[] = {
    "pass",   "pwd",        "secret",    "token",      "auth",      "bearer", "jwt", "cookie",
    "apikey", "credential", "accesskey", "privatekey", "signature", "ptrn",   "room"};
constexpr const char* kSecretWords[] = {"pin", "otp"};
// Names that are secrets only as a URL's or a form's parameter: an OAuth authorization code
// ("?code=") next to the "code" of an error, which stays readable elsewhere.
constexpr const char* kSecretParameters[] = {"code"};

// The longest name the quoted-member scan looks at.
constexpr std::size_t kNameLimit = 128;

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// A parameter's name may be percent-encoded ("pass%77ord") or a form's nested name
// ("user[password]").
bool isParameterNameChar(char c) {
    return isNameChar(c) || c == '%' || c == '[' || c == ']';
}

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The name percent-decoded until nothing is left to decode (a doubly encoded name too).
std::string decodedName(std::string_view name) {
    std::string decoded(name);
    for (int round = 0; round < 3 && decoded.find('%') != std::string::npos; ++round) {
        std::string next = percentDecode(decoded);
        if (next == decoded)
            break;
        decoded = std::move(next);
    }
    return decoded;
}

// The words of a name in lower case: split at every character that is no letter or digit,
// between a lower-case letter and a capital ("userPin"), before the last capital of a run that a
// lower-case letter follows ("OTPCode") and between letters and digits ("pin2").
std::vector<std::string> nameWords(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!isLower(c) && !isUpper(c) && !isDigit(c)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
            continue;
        }
        if (!word.empty()) {
            const char before = name[i - 1];
            const bool lowerToUpper = (isLower(before) || isDigit(before)) && isUpper(c);
            const bool endOfCapitals =
                isUpper(before) && isUpper(c) && i + 1 < name.size() && isLower(name[i + 1]);
            const bool digitEdge = isDigit(before) != isDigit(c);
            if (lowerToUpper || endOfCapitals || digitEdge) {
                words.push_back(std::move(word));
                word.clear();
            }
        }
        word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

bool hasWord(std::string_view name, const char* const* begin, const char* const* end) {
    for (const std::string& word : nameWords(name))
        if (std::find_if(begin, end, [&](const char* w) { return word == w; }) != end)
            return true;
    return false;
}

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// Where a parameter's name may start: at the text's start, after a query's, fragment's or form's
// separator, or after white space.
bool startsParameter(std::string_view text, std::size_t at) {
    if (at == 0)
        return true;
    const char before = text[at - 1];
    return before == '?' || before == '#' || before == '&' || before == ';' || before == ',' ||
           std::isspace(static_cast<unsigned char>(before));
}

// Whether the parameter that starts there with that name holds a secret: a secret's name
// anywhere, a parameter-only secret as a URL's or form's parameter (at the text's start or
// after '?', '#' or '&').
bool isSecretParameter(std::string_view text, std::size_t at, std::string_view name) {
    if (isSecretKey(name))
        return true;
    const char before = at == 0 ? '&' : text[at - 1];
    if (before != '?' && before != '#' && before != '&')
        return false;
    const std::string decoded = decodedName(name);
    return std::any_of(std::begin(kSecretParameters), std::end(kSecretParameters),
                       [&](const char* p) { return equalsIgnoringCase(decoded, p); });
}

// Where a parameter's value, a URL or its authority ends.
bool endsValue(char c) {
    return c == '&' || c == ';' || c == ',' || c == '#' || c == '"' || c == '\'' || c == '<' ||
           c == '>' || std::isspace(static_cast<unsigned char>(c));
}

// Each line "Name: value" of a secret's name, with white space before and after the name (a
// header block's second line after CRLF too): the line up to the colon and ": <redacted>".
std::string redactHeaderLines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos)
            end = text.size();
        std::size_t lineEnd = end;
        if (lineEnd > start && text[lineEnd - 1] == '\r')
            --lineEnd;
        const std::string_view line = text.substr(start, lineEnd - start);
        const std::size_t lead = line.find_first_not_of(" \t");
        const std::size_t colon = line.find(':');
        bool redacted = false;
        if (lead != std::string_view::npos && colon != std::string_view::npos && colon > lead) {
            std::string_view name = line.substr(lead, colon - lead);
            name = name.substr(0, name.find_last_not_of(" \t") + 1);
            if (std::all_of(name.begin(), name.end(), isNameChar) && isSecretKey(name)) {
                out.append(line.substr(0, lead + name.size()));
                out += ": ";
                out += kRedacted;
                out.append(text.substr(lineEnd, next - lineEnd));
                redacted = true;
            }
        }
        if (!redacted)
            out.append(text.substr(start, next - start));
        start = next;
    }
    return out;
}

// The user and password of every "scheme://user:password@host" in the text.
std::string redactUserInfo(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos;
         mark = text.find("://", mark + 3)) {
        const std::size_t start = mark + 3;
        std::size_t end = start;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && !endsValue(text[end]))
            ++end;
        const std::size_t at = text.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos)
            continue;
        out.append(text.substr(copied, start - copied));
        out += kRedacted;
        copied = start + at;
    }
    out.append(text.substr(copied));
    return out;
}

// Whether a percent-encoded value (a form's JSON text, "data=%7B%22password%22...") carries a
// secret once decoded ('+' standing for a blank).
bool encodedValueHoldsSecret(std::string_view value) {
    if (value.find('%') == std::string_view::npos)
        return false;
    std::string decoded = percentDecode(value);
    std::replace(decoded.begin(), decoded.end(), '+', ' ');
    return decoded != value && redactText(decoded) != decoded;
}

// The value of every "name=value" whose name is a secret's, and every percent-encoded value that
// holds one.
std::string redactParameters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isParameterNameChar(text[i]) || !startsParameter(text, i)) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t nameEnd = i;
        while (nameEnd < text.size() && isParameterNameChar(text[nameEnd]))
            ++nameEnd;
        out.append(text.substr(i, nameEnd - i));
        if (nameEnd < text.size() && text[nameEnd] == '=') {
            std::size_t valueEnd = nameEnd + 1;
            while (valueEnd < text.size() && !endsValue(text[valueEnd]))
                ++valueEnd;
            const std::string_view value = text.substr(nameEnd + 1, valueEnd - nameEnd - 1);
            if (isSecretParameter(text, i, text.substr(i, nameEnd - i)) ||
                encodedValueHoldsSecret(value)) {
                out += '=';
                out += kRedacted;
                nameEnd = valueEnd;
            }
        }
        i = nameEnd;
    }
    return out;
}

// The quote that opens a quoted name at the position: '"', '\'' or an escaped '\"' (a JSON text
// inside a JSON string); empty when none does.
std::string_view quoteAt(std::string_view text, std::size_t at) {
    if (text[at] == '"' || text[at] == '\'')
        return text.substr(at, 1);
    if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"')
        return text.substr(at, 2);
    return {};
}

// Where the quoted value that starts at the position ends (after its closing quote); a backslash
// escapes the character after it in a value in plain quotes.
std::size_t quotedValueEnd(std::string_view text, std::size_t at, std::string_view quote) {
    std::size_t i = at + quote.size();
    while (i < text.size()) {
        if (text.compare(i, quote.size(), quote) == 0)
            return i + quote.size();
        i += (quote.size() == 1 && text[i] == '\\') ? 2 : 1;
    }
    return text.size();
}

// The value of every quoted member of a secret's name in a text that is no JSON of its own (a
// JSON text inside a longer text, a form's "data={...}", an escaped one, a pair
// ["password","X"]): '"password": "x"' gives '"password": "<redacted>"'. After ':' any value
// but an object or array is redacted (their members are looked at on their own); after ',' a
// quoted one.
std::string redactQuotedMembers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::string_view quote = quoteAt(text, i);
        if (quote.empty()) {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t nameStart = i + quote.size();
        const std::size_t nameEnd = text.find(quote, nameStart);
        const std::string_view name = nameEnd == std::string_view::npos
                                          ? std::string_view()
                                          : text.substr(nameStart, nameEnd - nameStart);
        if (name.empty() || name.size() > kNameLimit ||
            !std::all_of(name.begin(), name.end(), isParameterNameChar)) {
            out.append(quote);
            i = nameStart;
            continue;
        }
        std::size_t at = nameEnd + quote.size();
        out.append(text.substr(i, at - i));
        i = at;
        if (!isSecretKey(name))
            continue;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at >= text.size() || (text[at] != ':' && text[at] != ','))
            continue;
        const bool pair = text[at] == ',';
        ++at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
            ++at;
        if (at >= text.size())
            continue;
        const std::string_view valueQuote = quoteAt(text, at);
        std::size_t valueEnd = at;
        if (!valueQuote.empty()) {
            valueEnd = quotedValueEnd(text, at, valueQuote);
        } else if (pair || text[at] == '{' || text[at] == '[') {
            continue;
        } else {
            while (valueEnd < text.size() && text[valueEnd] != ',' && text[valueEnd] != '}' &&
                   text[valueEnd] != ']' &&
                   !std::isspace(static_cast<unsigned char>(text[valueEnd])))
                ++valueEnd;
        }
        const std::string_view shownQuote = valueQuote.empty() ? quote : valueQuote;
        out.append(text.substr(i, at - i));
        out.append(shownQuote);
        out += kRedacted;
        out.append(shownQuote);
        i = valueEnd;
    }
    return out;
}

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '+' || c == '/' || c == '=';
}

// The token of every "Bearer <token>" (the scheme in any case), wherever it stands.
std::string redactBearerTokens(std::string_view text) {
    constexpr std::string_view scheme = "bearer";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const bool atWord = (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]))) &&
                            equalsIgnoringCase(text.substr(i, scheme.size()), scheme);
        std::size_t token = i + scheme.size();
        while (atWord && token < text.size() && (text[token] == ' ' || text[token] == '\t'))
            ++token;
        std::size_t tokenEnd = token;
        while (atWord && tokenEnd < text.size() && isTokenChar(text[tokenEnd]))
            ++tokenEnd;
        if (!atWord || token == i + scheme.size() || tokenEnd == token) {
            out.push_back(text[i++]);
            continue;
        }
        out.append(text.substr(i, token - i));
        out += kRedacted;
        i = tokenEnd;
    }
    return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view word) {
    return toLower(std::string(text)).find(word) != std::string::npos;
}

std::string lengthOnly(const json& value) {
    const std::size_t bytes =
        value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size();
    return fmt::format("<{} bytes>", bytes);
}

bool isNamed(const json& object, const char* key, const char* name) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && toLower(it->get<std::string>()) == name;
}

// A text that names a secret as a member would: ["password","X"], {"name":"password",...}.
bool namesSecret(const json& value) {
    if (!value.is_string())
        return false;
    const std::string& name = value.get_ref<const std::string&>();
    return !name.empty() && name.size() <= kNameLimit &&
           std::all_of(name.begin(), name.end(), isParameterNameChar) && isSecretKey(name);
}

// A name-and-value object whose name is a secret's ({"name":"password","value":"X"}, also with
// "key"): its "value" member.
json::iterator namedSecretValue(json& object) {
    for (const char* key : {"name", "key"}) {
        const auto name = object.find(key);
        if (name != object.end() && namesSecret(*name))
            return object.find("value");
    }
    return object.end();
}

void redactInPlace(json& value, bool keepSecretMembers);

// An array's elements redacted, and the element after a secret's name ["password","X"] replaced
// (keep) or removed with the name.
void redactArray(json& array, bool keepSecretMembers) {
    for (std::size_t i = 0; i < array.size();) {
        if (namesSecret(array[i]) && i + 1 < array.size()) {
            if (!keepSecretMembers) {
                const auto name = array.begin() + static_cast<std::ptrdiff_t>(i);
                array.erase(name, name + 2);
                continue;
            }
            array[i + 1] = kRedacted;
            i += 2;
            continue;
        }
        redactInPlace(array[i], keepSecretMembers);
        ++i;
    }
}

// Every text of the value redacted, and every member that holds a secret replaced (keep) or
// removed.
void redactInPlace(json& value, bool keepSecretMembers) {
    if (value.is_string()) {
        std::string text = redactText(value.get_ref<const std::string&>());
        if (text != value.get_ref<const std::string&>())
            value = std::move(text);
    } else if (value.is_object()) {
        const bool isChunk = isNamed(value, "message", "c_korvel");
        const auto namedValue = namedSecretValue(value);
        for (auto it = value.begin(); it != value.end();) {
            if (isSecretKey(it.key()) || it == namedValue) {
                if (!keepSecretMembers) {
                    it = value.erase(it);
                    continue;
                }
                it.value() = kRedacted;
            } else if ((isChunk && it.key() == "chunk") || it.key() == "responseData") {
                it.value() = lengthOnly(it.value());
            } else {
                redactInPlace(it.value(), keepSecretMembers);
            }
            ++it;
        }
    } else if (value.is_array()) {
        redactArray(value, keepSecretMembers);
    }
}

}  // namespace

bool isSecretKey(std::string_view key) {
    const std::string decoded = decodedName(key);
    std::string name;
    name.reserve(decoded.size());
    for (const char c : decoded)
        if (c != '_' && c != '-' && c != '.')
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const char* part : kSecretParts) {
        if (name.find(part) != std::string::npos)
            return true;
    }
    return hasWord(decoded, std::begin(kSecretWords), std::end(kSecretWords));
}

std::string redactText(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos &&
        (text[first] == '{' || text[first] == '[' || text[first] == '"')) {
        json value = json::parse(text.begin(), text.end(), nullptr, false);
        if (!value.is_discarded())
            return redactSecrets(value).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::string out(text);
    if (out.find(':') != std::string::npos)
        out = redactHeaderLines(out);
    if (out.find('@') != std::string::npos && out.find("://") != std::string::npos)
        out = redactUserInfo(out);
    if (out.find('=') != std::string::npos)
        out = redactParameters(out);
    if (out.find_first_of("\"'") != std::string::npos)
        out = redactQuotedMembers(out);
    if (containsIgnoringCase(out, "bearer"))
        out = redactBearerTokens(out);
    return out;
}

json redactSecrets(const json& value) {
    json copy = value;
    if (copy.is_object()) {
        auto msgdata = copy.find("msgdata");
        if (msgdata != copy.end() && msgdata->is_object() &&
            isNamed(*msgdata, "command", "authorize")) {
            auto auth = msgdata->find("msgdata");
            if (auth != msgdata->end()) {
                json kept = json::object();
                if (auth->is_object() && auth->contains("app"))
                    kept["app"] = (*auth)["app"];
                kept["data"] = kRedacted;
                *auth = kept;
            }
        }
    }
    redactInPlace(copy, true);
    return copy;
}

json withoutSecrets(const json& value) {
    json copy = value;
    redactInPlace(copy, false);
    return copy;
}

std::string redactedMessageText(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return fmt::format("<{} bytes, not JSON>", text.size());
    return redactSecrets(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string redactedLogText(const std::string& text) {
    return truncateMiddle(redactedMessageText(text));
}

}  // namespace kvl
