#include "utils/rpc/JsonText.h"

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

}  // namespace

Result parseJson(std::string_view text, json& out) {
    const auto end = text.find('\0');
    if (end != std::string_view::npos) {
        text = text.substr(0, end);
    }
    json parsed;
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
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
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
