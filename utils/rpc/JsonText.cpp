#include "utils/rpc/JsonText.h"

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
    using Writer = nlohmann::detail::serializer<json>;
    text.clear();
    try {
        Writer(nlohmann::detail::output_adapter<char>(text), ' ', json::error_handler_t::strict)
            .dump(value, false, false, 0);
        return;
    } catch (const json::type_error& e) {
        // 316: a string is not valid UTF-8. Any other type error cannot come from dump.
        if (e.id != 316) {
            throw;
        }
    }
    KLOG_WARN("json text holds invalid UTF-8; replaced by U+FFFD");
    text.clear();
    Writer(nlohmann::detail::output_adapter<char>(text), ' ', json::error_handler_t::replace)
        .dump(value, false, false, 0);
}

}  // namespace rpc
