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
// warning) instead of failing. Throws only what allocation throws. The text is byte for byte the
// JSON library's own compact serialisation (with its replacing error handler); only strings are
// written faster, since long ones (chunks of other messages' texts, call-record rows) dominate.
std::string dumpJson(const json& value);
// The same text written into `text`, which is emptied first and keeps its capacity: a caller that
// writes long texts one after the other reuses one buffer.
void dumpJson(const json& value, std::string& text);
// The same for an object with one more member, `name`, whose value is given as its compact text,
// which is written as it stands in its place in the member order. The object must not have a
// member of that name. The text is given room for the value and kMembersBesideTextValue bytes
// more at once.
constexpr std::size_t kMembersBesideTextValue = 1024;
void dumpJsonWithMember(const json& object, std::string_view name, std::string_view valueText,
                        std::string& text);

// Pieces of that text, for callers that write a long text straight from their own data: each
// appends to `text` exactly what dumpJson writes for the value, and gives false when a string held
// invalid UTF-8 (written with U+FFFD; not logged, so that the caller logs once per text).
bool appendJson(const json& value, std::string& text);
bool appendJsonString(std::string_view string, std::string& text);
// The warning dumpJson logs when it wrote U+FFFD, for such a caller.
void warnReplacedUtf8();

}  // namespace rpc
