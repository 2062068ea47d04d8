#pragma once

// The text arguments of a log line. A log statement maps each of its arguments with kvl::logArg:
// narrow and wide texts become views that are written through escapeForLog when (and only when)
// the line is formatted, every other value is passed on as kvl::fmtArg passes it. So whatever a
// peer put into a text (a line feed and a made-up time stamp, a terminal escape) stays inside the
// one line that logs it. The views live only as long as the arguments they were made from.

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "logging/FormatWide.h"
#include "logging/Strings.h"

namespace kvl {

struct LogText {
    std::string_view text;
    bool null = false;  // a null character pointer, which fmt refuses
};

struct LogWideText {
    WideText wide;
};

template <typename T>
inline decltype(auto) logArg(const T& value) {
    if constexpr (std::is_same_v<decltype(fmtArg(value)), WideText>)
        return LogWideText{fmtArg(value)};
    else
        return fmtArg(value);
}
inline LogText logArg(const std::string& text) {
    return {text};
}
inline LogText logArg(std::string_view text) {
    return {text};
}
inline LogText logArg(const char* text) {
    return text ? LogText{text} : LogText{{}, true};
}
inline LogText logArg(char* text) {
    return logArg(static_cast<const char*>(text));
}

}  // namespace kvl

template <>
struct fmt::formatter<kvl::LogText> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const kvl::LogText& text, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (text.null)
            throw fmt::format_error("string pointer is null");
        if (!kvl::needsLogEscape(text.text))
            return fmt::formatter<fmt::string_view>::format(
                fmt::string_view(text.text.data(), text.text.size()), ctx);
        const std::string escaped = kvl::escapeForLog(text.text);
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(escaped), ctx);
    }
};

template <>
struct fmt::formatter<kvl::LogWideText> : fmt::formatter<fmt::string_view> {
    template <typename FormatContext>
    auto format(const kvl::LogWideText& text, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string escaped = kvl::escapeForLog(
            text.wide.utf16 ? ext::to_utf8(text.wide.utf16) : ext::to_utf8(text.wide.wide));
        return fmt::formatter<fmt::string_view>::format(fmt::string_view(escaped), ctx);
    }
};
