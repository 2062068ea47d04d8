#pragma once

// Reading members of JSON objects, in two manners:
// - tolerant getters never fail: a member that is missing, of the wrong kind or out of range
//   gives a default (empty text, 0, false, an empty list or map, a null value);
// - reporting readers give the value and an rpc::Result whose fixed text says why the member
//   could not be read: "couldn't get 'message' field: <name>" followed by ", message is not an
//   object", ", message has no such field" or ": <conversion error>".
// All of them work on any JSON value the caller holds and are re-entrant.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/rpc/Result.h"

namespace rpc {

using json = nlohmann::json;
using JsonMap = std::map<std::string, json>;
using JsonList = std::vector<json>;

// A copy of the value, or an empty object when the value is not an object.
json asObject(const json& value);

// Tolerant getters.
std::string getStringValue(const json& object, std::string_view name);
JsonMap getObjectValue(const json& object, std::string_view name);
// Every element of an array member, whatever its kind; callers take the elements they can use.
JsonList getStringListValue(const json& object, std::string_view name);
// The member, or a process-wide null value (only ever read) when there is none.
const json& fieldOrNull(const json& object, std::string_view name);

// Reporting readers. Each comes in two forms: the value into an output argument with the outcome
// returned, or the outcome into the caller's result with the value returned (empty or 0 on
// failure). On failure the output argument is left untouched.
//
// Integers: a boolean reads as 0 or 1 for readInt but is a type error for readInt64; a double is
// truncated towards zero; a number outside the range of the requested type is an error.
Result readString(const json& object, std::string_view name, std::string& out);
std::string readString(const json& object, std::string_view name, Result& result);
Result readInt(const json& object, std::string_view name, std::int32_t& out);
std::int32_t readInt(const json& object, std::string_view name, Result& result);
Result readInt64(const json& object, std::string_view name, std::int64_t& out);
std::int64_t readInt64(const json& object, std::string_view name, Result& result);
Result readObject(const json& object, std::string_view name, JsonMap& out);
JsonMap readObject(const json& object, std::string_view name, Result& result);
// The member itself, or a process-wide null value (only ever read) with the error in result.
const json& readField(const json& object, std::string_view name, Result& result);

}  // namespace rpc

// Converters of one JSON value; none of them throws.

// The text of a string; an empty text for every other kind.
std::string jsonToString(const nlohmann::json& value);

// A signed 32-bit integer: integers as they are, doubles rounded to the nearest (halves away from
// zero), texts read as a decimal number or, when they contain "0x", as a hexadecimal one (leading
// white space and a sign allowed, reading stops at the first character that does not belong).
// 0 for null, booleans, objects, arrays, texts without a number in front and numbers outside the
// 32-bit range.
std::int32_t jsonToInt(const nlohmann::json& value);

// A boolean: booleans as they are, integers true when their low 32 bits are not zero, doubles
// true beyond +-0.99, texts true when they are "true" in any case or start with a non-zero
// decimal number; false for everything else.
bool jsonToBool(const nlohmann::json& value);

// The member as a signed 64-bit integer (doubles truncated towards zero); 0 when the value is not
// an object, has no such member, or the member is not a number within the 64-bit range.
std::int64_t jsonMemberInt(const nlohmann::json& object, std::string_view name);
