#include "utils/rpc/JsonText.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "logging/Log.h"
#include "utils/Utils.h"

namespace rpc {

namespace {

// The library's own tree builder, with a bound on nesting: the library's parser itself is
// iterative, but everything that later walks the value recurses.
class BoundedDomParser : public nlohmann::detail::json_sax_dom_parser<json> {
  public:
    explicit BoundedDomParser(json& root) : json_sax_dom_parser<json>(root, true) {}

    bool start_object(std::size_t elements) {
        return enter() && json_sax_dom_parser<json>::start_object(elements);
    }
    bool start_array(std::size_t elements) {
        return enter() && json_sax_dom_parser<json>::start_array(elements);
    }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser<json>::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser<json>::end_array();
    }

    bool tooDeep() const noexcept { return tooDeep_; }

  private:
    bool enter() noexcept {
        if (++depth_ > kMaxJsonDepth) {
            tooDeep_ = true;
            return false;
        }
        return true;
    }

    std::size_t depth_ = 0;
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

// Eight bytes at a time: whether any of them ends or escapes a string, is a control character or
// starts a multi-byte sequence.
bool anyNotPlain(std::uint64_t eight) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t quote = eight ^ (ones * '"');
    const std::uint64_t backslash = eight ^ (ones * '\\');
    const std::uint64_t zeroQuote = (quote - ones) & ~quote;
    const std::uint64_t zeroBackslash = (backslash - ones) & ~backslash;
    const std::uint64_t control = (eight - ones * 0x20) & ~eight;
    return ((zeroQuote | zeroBackslash | control) & highs) != 0 || (eight & highs) != 0;
}

// A byte that a string may hold as it is, in the text and in the serialised form alike.
bool plainByte(unsigned char c) noexcept {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The length of the run of plain bytes at the start of [p, end).
std::size_t plainRun(const char* p, const char* end) noexcept {
    const char* start = p;
    while (end - p >= 8) {
        std::uint64_t eight;
        std::memcpy(&eight, p, sizeof eight);
        if (anyNotPlain(eight))
            break;
        p += 8;
    }
    while (p < end && plainByte(static_cast<unsigned char>(*p)))
        ++p;
    return static_cast<std::size_t>(p - start);
}

// The direct reader of a text in the shape most messages have. Long strings of plain characters
// are copied whole instead of a character at a time; other numbers than short integers, strings
// with escapes or multi-byte characters are each handed to the library's own parser, so every value
// comes out as the library makes it. Anything it does not take as it stands (any error, a byte
// order mark, too deep a nesting) makes it give up, and the library then parses the whole text and
// reports it.
class DirectReader {
  public:
    // It recurses once per level: deeper texts are left to the library's iterative parser.
    static constexpr std::size_t kDirectDepth = 64;

    explicit DirectReader(std::string_view text)
        : p_(text.data()), end_(text.data() + text.size()) {}

    bool read(json& out) {
        if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF)
            return false;  // a byte order mark, which the library skips
        if (!value(out, 0))
            return false;
        skipSpace();
        return p_ == end_;
    }

  private:
    void skipSpace() noexcept {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool literal(std::string_view word) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    bool value(json& out, std::size_t depth) {
        skipSpace();
        if (p_ == end_)
            return false;
        switch (*p_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                std::string text;
                if (!string(text))
                    return false;
                out = std::move(text);
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default:
                return number(out);
        }
    }

    bool object(json& out, std::size_t depth) {
        if (depth > kDirectDepth)
            return false;
        ++p_;
        out = json::object();
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skipSpace();
            std::string key;
            if (p_ == end_ || *p_ != '"' || !string(key))
                return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':')
                return false;
            ++p_;
            // A repeated key keeps its place and takes the later value, as in the library.
            if (!value(out[key], depth))
                return false;
            skipSpace();
            if (p_ == end_)
                return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',')
                return false;
            ++p_;
        }
    }

    bool array(json& out, std::size_t depth) {
        if (depth > kDirectDepth)
            return false;
        ++p_;
        out = json::array();
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            out.push_back(json());
            if (!value(out.back(), depth))
                return false;
            skipSpace();
            if (p_ == end_)
                return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',')
                return false;
            ++p_;
        }
    }

    // At the opening quote.
    bool string(std::string& out) {
        const char* start = p_ + 1;
        const std::size_t run = plainRun(start, end_);
        if (start + run < end_ && start[run] == '"') {
            out.assign(start, run);
            p_ = start + run + 1;
            return true;
        }
        // Escapes or multi-byte characters: the token goes to the library whole.
        const char* q = start + run;
        while (q < end_ && *q != '"') {
            if (*q == '\\' && ++q == end_)
                return false;
            ++q;
        }
        if (q == end_)
            return false;
        json parsed = json::parse(p_, q + 1, nullptr, false);
        if (!parsed.is_string())
            return false;
        out = std::move(parsed.get_ref<std::string&>());
        p_ = q + 1;
        return true;
    }

    bool number(json& out) {
        const char* q = p_;
        while (q < end_ && ((*q >= '0' && *q <= '9') || *q == '-' || *q == '+' || *q == '.' ||
                            *q == 'e' || *q == 'E'))
            ++q;
        if (q == p_)
            return false;
        // Integers of up to 18 digits, which cannot overflow, are read here: the library makes
        // the negative ones signed and the others unsigned, and so does this.
        const bool negative = *p_ == '-';
        const char* digits = negative ? p_ + 1 : p_;
        const std::size_t count = static_cast<std::size_t>(q - digits);
        if (count >= 1 && count <= 18 && (count == 1 || *digits != '0') &&
            std::all_of(digits, q, [](char c) { return c >= '0' && c <= '9'; })) {
            std::uint64_t value = 0;
            for (const char* d = digits; d < q; ++d)
                value = value * 10 + static_cast<std::uint64_t>(*d - '0');
            if (negative)
                out = -static_cast<std::int64_t>(value);
            else
                out = value;
            p_ = q;
            return true;
        }
        out = json::parse(p_, q, nullptr, false);
        p_ = q;
        return out.is_number();
    }

    const char* p_;
    const char* end_;
};

// Serialises containers, integers, literals and strings of plain characters directly and every
// other value (fractional numbers, strings needing escapes or holding multi-byte characters)
// through the library, so the text is the library's to the byte. Throws what the library throws for
// invalid UTF-8.
class DirectWriter {
  public:
    explicit DirectWriter(std::string& out) : out_(out) {}

    void value(const json& v) {
        switch (v.type()) {
            case json::value_t::object: {
                out_.push_back('{');
                bool first = true;
                for (const auto& member : v.get_ref<const json::object_t&>()) {
                    if (!first)
                        out_.push_back(',');
                    first = false;
                    string(member.first);
                    out_.push_back(':');
                    value(member.second);
                }
                out_.push_back('}');
                return;
            }
            case json::value_t::array: {
                out_.push_back('[');
                bool first = true;
                for (const auto& element : v) {
                    if (!first)
                        out_.push_back(',');
                    first = false;
                    value(element);
                }
                out_.push_back(']');
                return;
            }
            case json::value_t::string:
                string(v.get_ref<const std::string&>());
                return;
            case json::value_t::number_integer:
                integer(v.get<std::int64_t>());
                return;
            case json::value_t::number_unsigned:
                integer(v.get<std::uint64_t>());
                return;
            case json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                return;
            case json::value_t::null:
                out_ += "null";
                return;
            default:
                out_ += v.dump(-1, ' ', false, json::error_handler_t::strict);
                return;
        }
    }

  private:
    template <typename Integer>
    void integer(Integer value) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out_.append(digits, end);
    }

    void string(const std::string& text) {
        if (plainRun(text.data(), text.data() + text.size()) == text.size()) {
            out_.push_back('"');
            out_ += text;
            out_.push_back('"');
        } else {
            out_ += json(text).dump(-1, ' ', false, json::error_handler_t::strict);
        }
    }

    std::string& out_;
};

// The bytes of the strings in a value: room enough, less the punctuation, for its text.
std::size_t textSize(const json& v) {
    switch (v.type()) {
        case json::value_t::object: {
            std::size_t size = 2;
            for (const auto& member : v.get_ref<const json::object_t&>())
                size += member.first.size() + 4 + textSize(member.second);
            return size;
        }
        case json::value_t::array: {
            std::size_t size = 2;
            for (const auto& element : v)
                size += 1 + textSize(element);
            return size;
        }
        case json::value_t::string:
            return v.get_ref<const std::string&>().size() + 2;
        default:
            return 8;
    }
}

}  // namespace

Result parseJson(std::string_view text, json& out) {
    const auto end = text.find('\0');
    if (end != std::string_view::npos) {
        text = text.substr(0, end);
    }
    json parsed;
    if (DirectReader(text).read(parsed)) {
        out = std::move(parsed);
        return Result::success();
    }
    parsed = json();
    BoundedDomParser builder(parsed);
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
    try {
        std::string text;
        text.reserve(textSize(value));
        DirectWriter(text).value(value);
        return text;
    } catch (const json::type_error& e) {
        // 316: a string is not valid UTF-8. Any other type error cannot come from dump.
        if (e.id != 316) {
            throw;
        }
    }
    KLOG_WARN("json text holds invalid UTF-8; replaced by U+FFFD");
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace rpc
