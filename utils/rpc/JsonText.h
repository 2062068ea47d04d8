#pragma once

// Bounded parsing and never-failing serialisation of JSON texts that come from or go to the
// outside: the message object and everyone else who reads a foreign JSON document use these, so
// that no text can exhaust the stack or make a reply vanish.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/rpc/Result.h"

namespace rpc {

using json = nlohmann::json;

// Deepest nesting of arrays and objects that parseJson accepts. Serialising, copying and
// comparing JSON values recurse once per level, so a foreign text must not nest without bound.
constexpr std::size_t kMaxJsonDepth = 512;

// Parses the text strictly as one JSON value: no comments, nothing but white space after the
// value, invalid UTF-8 in strings is an error, a NUL byte ends the input, and nesting deeper than
// kMaxJsonDepth is an error. On success `out` receives the value and the result is ok; on failure
// `out` is untouched and the result text is the parser's error text. Never throws except
// std::bad_alloc.
Result parseJson(std::string_view text, json& out);

// Compact serialisation: no indentation, no spaces, characters above U+007F written as UTF-8.
// Strings holding invalid UTF-8 are written with U+FFFD in place of each bad sequence (logged as a
// warning) instead of failing. Throws only what allocation throws.
std::string dumpJson(const json& value);
// The same text written into `text`, which is emptied first and keeps its capacity: a caller that
// writes long texts one after the other reuses one buffer.
void dumpJson(const json& value, std::string& text);

}  // namespace rpc
