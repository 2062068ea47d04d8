#pragma once

// Test helpers for the logger: capture of the console sink (std::cout) and reading of log files.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Command.h"
#include "support/Poll.h"

namespace kvlt {

// Redirects std::cout, which the console sink writes to, into a buffer for the capture's life.
// Collects what is written to std::cout. Threads under test may log while the test reads, so the
// collected text is guarded by a lock of its own; and since such a thread may still be writing
// when the capture ends (or at the process's exit), the buffer outlives the capture.
class CoutCapture {
  public:
    CoutCapture() : buffer_(newBuffer()), old_(std::cout.rdbuf(&buffer_)) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }

    std::string text() const { return buffer_.text(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

  private:
    class LockedBuffer : public std::streambuf {
      public:
        std::string text() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return text_;
        }

      protected:
        int_type overflow(int_type c) override {
            if (traits_type::eq_int_type(c, traits_type::eof()))
                return traits_type::not_eof(c);
            std::lock_guard<std::mutex> lock(mutex_);
            text_.push_back(traits_type::to_char_type(c));
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override {
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(s, static_cast<std::size_t>(n));
            return n;
        }

      private:
        mutable std::mutex mutex_;
        std::string text_;
    };

    // Buffers are kept for the life of the process (reachable, so not reported as leaks).
    static LockedBuffer& newBuffer() {
        static auto* mutex = new std::mutex();
        static auto* buffers = new std::vector<std::unique_ptr<LockedBuffer>>();
        std::lock_guard<std::mutex> lock(*mutex);
        buffers->push_back(std::make_unique<LockedBuffer>());
        return *buffers->back();
    }

    LockedBuffer& buffer_;
    std::streambuf* old_;
};

inline std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The parts of a line "time|thread|severity|file(scope) message".
struct LineParts {
    std::string time, thread, severity, file, scope, message;
};

inline bool splitLine(const std::string& line, LineParts& p) {
    const auto b1 = line.find('|');
    const auto b2 = line.find('|', b1 + 1);
    const auto b3 = line.find('|', b2 + 1);
    if (b1 == std::string::npos || b2 == std::string::npos || b3 == std::string::npos)
        return false;
    const auto open = line.find('(', b3 + 1);
    const auto close = line.find(") ", open);
    if (open == std::string::npos || close == std::string::npos)
        return false;
    p.time = line.substr(0, b1);
    p.thread = line.substr(b1 + 1, b2 - b1 - 1);
    p.severity = line.substr(b2 + 1, b3 - b2 - 1);
    p.file = line.substr(b3 + 1, open - b3 - 1);
    p.scope = line.substr(open + 1, close - open - 1);
    p.message = line.substr(close + 2);
    return true;
}

}  // namespace kvlt
