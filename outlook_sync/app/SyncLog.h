#pragma once

// The synchronisation program's log statements: the library's default logger, each record with
// the source file, line and function it comes from, fmt "{}" placeholders checked when the program
// is built. Text arguments are written with their control characters escaped (kvl::logArg), as in
// Korvel's own log, so that an item's subject or a peer's text cannot make up a line of its own.

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "logging/LogText.h"

namespace kvl {

template <typename... Args>
void syncLog(const spdlog::source_loc& where, spdlog::level::level_enum level,
             fmt::format_string<const Args&...> format, const Args&... args) {
    spdlog::logger* logger = spdlog::default_logger_raw();
    if (logger->should_log(level))
        logger->log(where, level, fmt::runtime(fmt::string_view(format)), logArg(args)...);
}

}  // namespace kvl

#define SYNC_LOG(level, ...)                                                                     \
    ::kvl::syncLog(                                                                              \
        ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__PRETTY_FUNCTION__)}, \
        level, __VA_ARGS__)
#define SYNC_TRACE(...) SYNC_LOG(::spdlog::level::trace, __VA_ARGS__)
#define SYNC_DEBUG(...) SYNC_LOG(::spdlog::level::debug, __VA_ARGS__)
#define SYNC_INFO(...) SYNC_LOG(::spdlog::level::info, __VA_ARGS__)
#define SYNC_WARN(...) SYNC_LOG(::spdlog::level::warn, __VA_ARGS__)
#define SYNC_ERROR(...) SYNC_LOG(::spdlog::level::err, __VA_ARGS__)
#define SYNC_CRITICAL(...) SYNC_LOG(::spdlog::level::critical, __VA_ARGS__)
