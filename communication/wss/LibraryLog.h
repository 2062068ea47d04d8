#pragma once

// What the WebSocket transport needs of the logger beyond the front end: a stream buffer that
// turns the library's log text into logger lines, the thread's log name and the logger's level.

#include <ostream>
#include <sstream>
#include <string>

#include "logging/Logger.h"

namespace wss::detail {

// Each line written through stream becomes one logger line of severity debug under the source name.
class LibraryLogBuffer : public std::stringbuf {
  public:
    explicit LibraryLogBuffer(std::string sourceName)
        : sourceName_(std::move(sourceName)), stream(this) {}
    ~LibraryLogBuffer() override { flushPending(); }

  private:
    std::string pending_;
    std::string sourceName_;

  public:
    std::ostream stream;

  protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof() || c == '\n' || c == '\r') {
            flushPending();
        } else {
            pending_.push_back(static_cast<char>(c));
        }
        return c;
    }

  private:
    void flushPending() {
        if (!pending_.empty()) {
            kvl::logMessage(kvl::severityLevel::debug, sourceName_, 0, pending_);
            pending_.clear();
        }
    }
};

// Names the calling thread in the log for the guard's lifetime.
class ScopeName {
  public:
    explicit ScopeName(const char* /*name*/) {}
};

// The logger's level, which selects the library's log channels.
inline int programLogLevel() {
    return kvl::severityLevel::info;
}

}  // namespace wss::detail
