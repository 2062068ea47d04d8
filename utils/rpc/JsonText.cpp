#include "utils/rpc/JsonText.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "utils/Utils.h"

namespace rpc {

namespace {

// Builds the value from the library's parser events, like the library's own tree builder, with
// two differences: nesting is bounded (the library's parser itself is iterative, but everything
// that later walks the value recurses), and every string the parser has collected is moved into
// the value rather than copied, so that a megabyte-long string costs no second buffer.
class BoundedTreeBuilder {
  public:
    explicit BoundedTreeBuilder(json& root) : root_(root) {}

    bool null() {
        place(nullptr);
        return true;
    }
    bool boolean(bool value) {
        place(value);
        return true;
    }
    bool number_integer(json::number_integer_t value) {
        place(value);
        return true;
    }
    bool number_unsigned(json::number_unsigned_t value) {
        place(value);
        return true;
    }
    bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
        place(value);
        return true;
    }
    bool string(json::string_t& value) {
        place(std::move(value));
        return true;
    }
    bool binary(json::binary_t& value) {
        place(std::move(value));
        return true;
    }
    bool start_object(std::size_t /*elements*/) {
        if (!enter())
            return false;
        open_.push_back(place(json::value_t::object));
        return true;
    }
    bool key(json::string_t& name) {
        member_ = &(*open_.back())[std::move(name)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t /*elements*/) {
        if (!enter())
            return false;
        open_.push_back(place(json::value_t::array));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    bool tooDeep() const noexcept { return tooDeep_; }

  private:
    bool enter() noexcept {
        if (open_.size() >= kMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    // Puts the value where the text has it: the root, the next element of the innermost array,
    // or the member whose name came last.
    template <class Value>
    json* place(Value&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<Value>(value));
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<Value>(value));
            return &parent.back();
        }
        *member_ = json(std::forward<Value>(value));
        return member_;
    }

    json& root_;
    std::vector<json*> open_;  // the arrays and objects not closed yet, innermost last
    json* member_ = nullptr;
    bool tooDeep_ = false;
};

// The parser quotes the token it choked on, which may be a whole megabyte-long string of the
// payload with the offending bytes in it: the error text is shortened to a log line's size and
// kept valid UTF-8 for the logs and for replies that carry it.
std::string errorText(const char* what) {
    const std::string quoted =
        json(kvl::truncateMiddle(what)).dump(-1, ' ', false, json::error_handler_t::replace);
    return json::parse(quoted).get<std::string>();
}

using JsonLibraryWriter = nlohmann::detail::serializer<json>;

// How many bytes each byte of a string takes in the library's JSON text, when the string is
// well-formed UTF-8: 1 for printable ASCII and the bytes of UTF-8 sequences, 2 for the quotation
// mark, the backslash and the control characters with a short escape, 6 for the other control
// characters (\u00XX).
constexpr std::array<unsigned char, 256> kJsonEscapedLength = [] {
    std::array<unsigned char, 256> length{};
    for (int c = 0; c < 256; ++c)
        length[c] = c < 0x20 ? 6 : 1;
    for (int c : {'"', '\\', '\b', '\t', '\n', '\f', '\r'})
        length[c] = 2;
    return length;
}();

// The letter after the backslash of a short escape.
char jsonShortEscape(unsigned char c) {
    switch (c) {
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        default:
            return static_cast<char>(c);  // the quotation mark, the backslash
    }
}

// Length of the well-formed UTF-8 sequence whose lead byte (0x80 or above) is at `at`; 0 when the
// bytes there are none (a stray continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF, a sequence cut short).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    if (text.size() - at < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
    return length;
}

// The string's content escaped as the library escapes it (quotation mark, backslash and control
// characters; UTF-8 written as it stands): the length of the escaped text is counted first, so that
// it is written at once into its place (and a string without escapes is one copy). False, with
// nothing written, when the string is not well-formed UTF-8.
bool appendJsonEscaped(std::string_view string, std::string& text) {
    std::size_t length = 0;
    for (std::size_t at = 0; at < string.size();) {
        const auto c = static_cast<unsigned char>(string[at]);
        if (c < 0x80) {
            length += kJsonEscapedLength[c];
            ++at;
            continue;
        }
        const std::size_t sequence = utf8SequenceLength(string, at);
        if (sequence == 0)
            return false;
        length += sequence;
        at += sequence;
    }
    const std::size_t start = text.size();
    text.resize(start + length);
    char* out = text.data() + start;
    if (length == string.size()) {
        std::copy(string.begin(), string.end(), out);
        return true;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char byte : string) {
        const auto c = static_cast<unsigned char>(byte);
        switch (kJsonEscapedLength[c]) {
            case 1:
                *out++ = byte;
                break;
            case 2:
                *out++ = '\\';
                *out++ = jsonShortEscape(c);
                break;
            default:
                *out++ = '\\';
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = kHex[c >> 4];
                *out++ = kHex[c & 0xF];
                break;
        }
    }
    return true;
}

template <class Integer>
void appendJsonInteger(Integer number, std::string& text) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text.append(digits, static_cast<std::size_t>(end - digits));
}

// The library's shortest form that reads back as the same double ("0.1", "1e+300", "-0.0");
// null for what JSON cannot write (infinities, NaN).
void appendJsonDouble(double number, std::string& text) {
    if (!std::isfinite(number)) {
        text += "null";
        return;
    }
    char digits[64];
    const char* end = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
    text.append(digits, static_cast<std::size_t>(end - digits));
}

// The object's members in the library's order (ascending bytes of their names); `extraName`, when
// given, is written with `extraText` as its value in its place among them.
bool appendJsonObject(const json& object, const std::string_view* extraName,
                      std::string_view extraText, std::string& text) {
    bool valid = true;
    bool first = true;
    const auto member = [&](std::string_view name) {
        if (!first)
            text += ',';
        first = false;
        valid = appendJsonString(name, text) && valid;
        text += ':';
    };
    text += '{';
    for (const auto& [name, value] : *object.get_ptr<const json::object_t*>()) {
        if (extraName && std::string_view(name) > *extraName) {
            member(*extraName);
            text += extraText;
            extraName = nullptr;
        }
        member(name);
        valid = appendJson(value, text) && valid;
    }
    if (extraName) {
        member(*extraName);
        text += extraText;
    }
    text += '}';
    return valid;
}

}  // namespace

Result parseJson(std::string_view text, json& out) {
    const auto end = text.find('\0');
    if (end != std::string_view::npos) {
        text = text.substr(0, end);
    }
    json parsed;
    BoundedTreeBuilder builder(parsed);
    try {
        const char* first = text.data();
        const char* last = first + text.size();
        if (!json::sax_parse(first, last, &builder, json::input_format_t::json, true, false)) {
            if (builder.tooDeep()) {
                return Result::error("json nesting is deeper than " +
                                     std::to_string(kMaxJsonDepth) + " levels");
            }
            return Result::error("json parsing stopped");
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return Result::error(errorText(e.what()));
    }
    out = std::move(parsed);
    return Result::success();
}

std::string dumpJson(const json& value) {
    std::string text;
    dumpJson(value, text);
    return text;
}

void dumpJson(const json& value, std::string& text) {
    text.clear();
    if (!appendJson(value, text))
        warnReplacedUtf8();
}

void dumpJsonWithMember(const json& object, std::string_view name, std::string_view valueText,
                        std::string& text) {
    text.clear();
    // Room for the other members too: a long value is copied once, not again when the text grows
    // past it by the few bytes that follow.
    text.reserve(valueText.size() + kMembersBesideTextValue);
    if (!appendJsonObject(object, &name, valueText, text))
        warnReplacedUtf8();
}

bool appendJson(const json& value, std::string& text) {
    switch (value.type()) {
        case json::value_t::null:
            text += "null";
            return true;
        case json::value_t::boolean:
            text += value.get<bool>() ? "true" : "false";
            return true;
        case json::value_t::number_integer:
            appendJsonInteger(value.get<json::number_integer_t>(), text);
            return true;
        case json::value_t::number_unsigned:
            appendJsonInteger(value.get<json::number_unsigned_t>(), text);
            return true;
        case json::value_t::number_float:
            appendJsonDouble(value.get<json::number_float_t>(), text);
            return true;
        case json::value_t::string:
            return appendJsonString(*value.get_ptr<const json::string_t*>(), text);
        case json::value_t::object:
            return appendJsonObject(value, nullptr, {}, text);
        case json::value_t::array: {
            bool valid = true;
            text += '[';
            bool first = true;
            for (const json& element : *value.get_ptr<const json::array_t*>()) {
                if (!first)
                    text += ',';
                first = false;
                valid = appendJson(element, text) && valid;
            }
            text += ']';
            return valid;
        }
        default:
            // Binary and discarded values hold no strings; the library writes them its own way.
            JsonLibraryWriter(nlohmann::detail::output_adapter<char>(text), ' ',
                              json::error_handler_t::strict)
                .dump(value, false, false, 0);
            return true;
    }
}

void warnReplacedUtf8() {
    KLOG_WARN("json text holds invalid UTF-8; replaced by U+FFFD");
}

bool appendJsonString(std::string_view string, std::string& text) {
    const std::size_t start = text.size();
    text += '"';
    if (appendJsonEscaped(string, text)) {
        text += '"';
        return true;
    }
    // Where a sequence is bad and how much of it U+FFFD replaces is the library's rule.
    text.resize(start);
    JsonLibraryWriter(nlohmann::detail::output_adapter<char>(text), ' ',
                      json::error_handler_t::replace)
        .dump(json(std::string(string)), false, false, 0);
    return false;
}

}  // namespace rpc
