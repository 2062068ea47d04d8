#include "utils/rpc/JsonFields.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "logging/Strings.h"

namespace rpc {

namespace {

using value_t = json::value_t;

std::string fieldError(std::string_view name, std::string_view tail) {
    std::string text = "couldn't get 'message' field: ";
    text += name;
    text += tail;
    return text;
}

// The member named, or nullptr with the reason in result.
const json* findMember(const json& object, std::string_view name, Result& result) {
    if (!object.is_object()) {
        result.setError(fieldError(name, ", message is not an object"));
        return nullptr;
    }
    const auto it = object.find(name);
    if (it == object.end()) {
        result.setError(fieldError(name, ", message has no such field"));
        return nullptr;
    }
    return &*it;
}

// Looks the member up, converts it and reports the outcome; `out` changes only on success.
template <typename T, typename Convert>
void readMember(const json& object, std::string_view name, T& out, Result& result,
                Convert convert) {
    const json* member = findMember(object, name, result);
    if (member == nullptr) {
        return;
    }
    try {
        T value = convert(*member);
        out = std::move(value);
    } catch (const std::exception& e) {
        result.setError(fieldError(name, std::string(": ") + e.what()));
        return;
    } catch (...) {
        result.setError(fieldError(name, ""));
        return;
    }
    result.setOk();
}

template <typename Int>
const char* integerName() {
    return sizeof(Int) == 4 ? "a signed 32-bit integer" : "a signed 64-bit integer";
}

template <typename Int>
[[noreturn]] void throwOutOfRange(const json& value) {
    throw std::out_of_range("number " + value.dump() + " is out of range of " + integerName<Int>());
}

// A double already rounded or truncated to a whole number, checked against the range of Int.
template <typename Int>
bool wholeFits(double whole) {
    // The lowest value of a signed type is a power of two and so exact as a double; the highest
    // is one less than its negation.
    const double low = static_cast<double>(std::numeric_limits<Int>::min());
    return whole >= low && whole < -low;
}

// Integer members as the reporting readers read them: numbers range-checked, everything else
// converted (or refused with a type error) by the library.
template <typename Int>
Int toCheckedInteger(const json& value) {
    static_assert(std::is_signed_v<Int>, "signed targets only");
    switch (value.type()) {
        case value_t::number_integer: {
            const auto n = value.get<json::number_integer_t>();
            if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
                throwOutOfRange<Int>(value);
            }
            return static_cast<Int>(n);
        }
        case value_t::number_unsigned: {
            const auto n = value.get<json::number_unsigned_t>();
            if (n > static_cast<json::number_unsigned_t>(std::numeric_limits<Int>::max())) {
                throwOutOfRange<Int>(value);
            }
            return static_cast<Int>(n);
        }
        case value_t::number_float: {
            const double whole = std::trunc(value.get<json::number_float_t>());
            if (!wholeFits<Int>(whole)) {
                throwOutOfRange<Int>(value);
            }
            return static_cast<Int>(whole);
        }
        default:
            return value.get<Int>();
    }
}

std::int32_t lowBits32(std::uint64_t n) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(n & 0xFFFFFFFFu));
}

// Stream extraction of a signed 32-bit integer, hexadecimal when the text contains "0x"; 0 when
// no number can be read or it does not fit.
std::int32_t textToInt(const std::string& text) {
    const std::string lower = kvl::toLower(text);
    std::istringstream in(lower);
    in.imbue(std::locale::classic());
    if (lower.find("0x") != std::string::npos) {
        in >> std::hex;
    }
    std::int32_t n = 0;
    in >> n;
    return in.fail() ? 0 : n;
}

}  // namespace

json asObject(const json& value) {
    return value.is_object() ? value : json::object();
}

std::string getStringValue(const json& object, std::string_view name) {
    const json& member = fieldOrNull(object, name);
    return member.is_string() ? member.get_ref<const std::string&>() : std::string();
}

JsonMap getObjectValue(const json& object, std::string_view name) {
    const json& member = fieldOrNull(object, name);
    return member.is_object() ? member.get<JsonMap>() : JsonMap();
}

JsonList getStringListValue(const json& object, std::string_view name) {
    const json& member = fieldOrNull(object, name);
    return member.is_array() ? member.get<JsonList>() : JsonList();
}

const json& fieldOrNull(const json& object, std::string_view name) {
    static const json null;
    if (!object.is_object()) {
        return null;
    }
    const auto it = object.find(name);
    return it == object.end() ? null : *it;
}

Result readString(const json& object, std::string_view name, std::string& out) {
    Result result;
    readMember(object, name, out, result, [](const json& v) { return v.get<std::string>(); });
    return result;
}

Result readInt(const json& object, std::string_view name, std::int32_t& out) {
    Result result;
    readMember(object, name, out, result, toCheckedInteger<std::int32_t>);
    return result;
}

Result readInt64(const json& object, std::string_view name, std::int64_t& out) {
    Result result;
    readMember(object, name, out, result, toCheckedInteger<std::int64_t>);
    return result;
}

Result readObject(const json& object, std::string_view name, JsonMap& out) {
    Result result;
    readMember(object, name, out, result, [](const json& v) { return v.get<JsonMap>(); });
    return result;
}

std::string readString(const json& object, std::string_view name, Result& result) {
    std::string out;
    result = readString(object, name, out);
    return out;
}

std::int32_t readInt(const json& object, std::string_view name, Result& result) {
    std::int32_t out = 0;
    result = readInt(object, name, out);
    return out;
}

std::int64_t readInt64(const json& object, std::string_view name, Result& result) {
    std::int64_t out = 0;
    result = readInt64(object, name, out);
    return out;
}

JsonMap readObject(const json& object, std::string_view name, Result& result) {
    JsonMap out;
    result = readObject(object, name, out);
    return out;
}

const json& readField(const json& object, std::string_view name, Result& result) {
    static const json null;
    const json* member = findMember(object, name, result);
    if (member == nullptr) {
        return null;
    }
    result.setOk();
    return *member;
}

}  // namespace rpc

std::string jsonToString(const nlohmann::json& value) {
    return value.is_string() ? value.get_ref<const std::string&>() : std::string();
}

std::int32_t jsonToInt(const nlohmann::json& value) {
    using rpc::value_t;
    try {
        switch (value.type()) {
            case value_t::number_integer:
                return rpc::lowBits32(static_cast<std::uint64_t>(value.get<std::int64_t>()));
            case value_t::number_unsigned:
                return rpc::lowBits32(value.get<std::uint64_t>());
            case value_t::number_float: {
                const double whole = std::round(value.get<double>());
                return rpc::wholeFits<std::int32_t>(whole) ? static_cast<std::int32_t>(whole) : 0;
            }
            case value_t::string:
                return rpc::textToInt(value.get_ref<const std::string&>());
            default:
                return 0;
        }
    } catch (...) {
        return 0;
    }
}

bool jsonToBool(const nlohmann::json& value) {
    using rpc::value_t;
    try {
        switch (value.type()) {
            case value_t::boolean:
                return value.get<bool>();
            case value_t::number_integer:
                return rpc::lowBits32(static_cast<std::uint64_t>(value.get<std::int64_t>())) != 0;
            case value_t::number_unsigned:
                return rpc::lowBits32(value.get<std::uint64_t>()) != 0;
            case value_t::number_float: {
                const double d = value.get<double>();
                return d > 0.99 || d < -0.99;
            }
            case value_t::string: {
                const std::string& text = value.get_ref<const std::string&>();
                if (kvl::toLower(text) == "true") {
                    return true;
                }
                return std::strtol(text.c_str(), nullptr, 10) != 0;
            }
            default:
                return false;
        }
    } catch (...) {
        return false;
    }
}

std::int64_t jsonMemberInt(const nlohmann::json& object, std::string_view name) {
    const nlohmann::json& member = rpc::fieldOrNull(object, name);
    if (!member.is_number()) {
        return 0;
    }
    try {
        return rpc::toCheckedInteger<std::int64_t>(member);
    } catch (...) {
        return 0;
    }
}
