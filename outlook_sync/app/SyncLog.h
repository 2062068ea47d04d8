#pragma once

// The synchronisation program's log statements: the library's default logger, each record with
// the source file, line and function it comes from, fmt "{}" placeholders.

#include <spdlog/spdlog.h>

#define SYNC_LOG(level, ...)                                                                     \
    ::spdlog::default_logger_raw()->log(                                                         \
        ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__PRETTY_FUNCTION__)}, \
        level, __VA_ARGS__)
#define SYNC_TRACE(...) SYNC_LOG(::spdlog::level::trace, __VA_ARGS__)
#define SYNC_DEBUG(...) SYNC_LOG(::spdlog::level::debug, __VA_ARGS__)
#define SYNC_INFO(...) SYNC_LOG(::spdlog::level::info, __VA_ARGS__)
#define SYNC_WARN(...) SYNC_LOG(::spdlog::level::warn, __VA_ARGS__)
#define SYNC_ERROR(...) SYNC_LOG(::spdlog::level::err, __VA_ARGS__)
#define SYNC_CRITICAL(...) SYNC_LOG(::spdlog::level::critical, __VA_ARGS__)
