#pragma once

// fmt formatting of wide strings (std::u16string, std::wstring and their pointers) in narrow
// output. fmt 9 refuses to mix character types at argument packing, so the wide argument is first
// mapped to kvl::WideText with kvl::fmtArg; the logging front end and ext::Exception do that for
// every argument, other code writes fmt::format("{}", kvl::fmtArg(wide)).
//
// The text is converted to UTF-8 (invalid sequences become U+FFFD) and then formatted exactly as a
// narrow string with the same format options: fill, alignment, width, precision and the types none,
// "s" and "?"; any other type fails with fmt's "invalid type specifier".

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logging/Strings.h"

namespace kvl {

// A non-owning view of a wide text, living only as long as the argument it was made from.
struct WideText {
    const char16_t* utf16 = nullptr;
    const wchar_t* wide = nullptr;
};

template <typename T>
inline const T& fmtArg(const T& value) {
    return value;
}
inline WideText fmtArg(const std::u16string& text) {
    return {text.c_str(), nullptr};
}
inline WideText fmtArg(const std::wstring& text) {
    return {nullptr, text.c_str()};
}
inline WideText fmtArg(const char16_t* text) {
    return {text, nullptr};
}
inline WideText fmtArg(const wchar_t* text) {
    return {nullptr, text};
}

}  // namespace kvl

template <>
struct fmt::formatter<kvl::WideText> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const kvl::WideText& text, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string utf8 = text.utf16 ? ext::to_utf8(text.utf16) : ext::to_utf8(text.wide);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(utf8), ctx);
    }
};
