#include "utils/LogRedaction.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "logging/Strings.h"
#include "utils/Utils.h"

namespace kvl {

namespace {

using json = nlohmann::json;

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// Where a parameter's name may start: at the text's start, after a query's or form's separator,
// or after white space.
bool startsParameter(std::string_view text, std::size_t at) {
    if (at == 0)
        return true;
    const char before = text[at - 1];
    return before == '?' || before == '&' || before == ';' || before == ',' ||
           std::isspace(static_cast<unsigned char>(before));
}

// Where a parameter's value, a URL or its authority ends.
bool endsValue(char c) {
    return c == '&' || c == ';' || c == ',' || c == '#' || c == '"' || c == '\'' || c == '<' ||
           c == '>' || std::isspace(static_cast<unsigned char>(c));
}

// "Name: value" with a secret's name: the name and "<redacted>".
bool redactHeaderLine(std::string_view text, std::string& out) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos)
        return false;
    const std::string_view name = text.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isNameChar) || !isSecretKey(name))
        return false;
    out.assign(name.data(), name.size());
    out += ": ";
    out += kRedacted;
    return true;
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

// The value of every "name=value" whose name is a secret's.
std::string redactParameters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!isNameChar(text[i]) || !startsParameter(text, i)) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t nameEnd = i;
        while (nameEnd < text.size() && isNameChar(text[nameEnd]))
            ++nameEnd;
        out.append(text.substr(i, nameEnd - i));
        if (nameEnd < text.size() && text[nameEnd] == '=' &&
            isSecretKey(text.substr(i, nameEnd - i))) {
            std::size_t valueEnd = nameEnd + 1;
            while (valueEnd < text.size() && !endsValue(text[valueEnd]))
                ++valueEnd;
            out += '=';
            out += kRedacted;
            nameEnd = valueEnd;
        }
        i = nameEnd;
    }
    return out;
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

// Every text of the value redacted, and every member that holds a secret replaced (keep) or
// removed.
void redactInPlace(json& value, bool keepSecretMembers) {
    if (value.is_string()) {
        std::string text = redactText(value.get_ref<const std::string&>());
        if (text != value.get_ref<const std::string&>())
            value = std::move(text);
    } else if (value.is_object()) {
        const bool isChunk = isNamed(value, "message", "c_korvel");
        for (auto it = value.begin(); it != value.end();) {
            if (isSecretKey(it.key())) {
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
        for (json& element : value)
            redactInPlace(element, keepSecretMembers);
    }
}

}  // namespace

bool isSecretKey(std::string_view key) {
    std::string name;
    name.reserve(key.size());
    for (const char c : key)
        if (c != '_' && c != '-' && c != '.')
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (const char* word : {"pass", "secret", "token", "auth", "cookie", "credential", "apikey",
                             "privatekey", "ptrn", "room"}) {
        if (name.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string redactText(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && (text[first] == '{' || text[first] == '[')) {
        json value = json::parse(text.begin(), text.end(), nullptr, false);
        if (!value.is_discarded())
            return redactSecrets(value).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    std::string out;
    if (redactHeaderLine(text, out))
        return out;
    if (text.find('@') != std::string_view::npos && text.find("://") != std::string_view::npos)
        return redactParameters(redactUserInfo(text));
    return text.find('=') == std::string_view::npos ? std::string(text) : redactParameters(text);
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
