#pragma once

// Test helpers for the logger: capture of the console sink (std::cout) and reading of log files.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Poll.h"

namespace kvlt {

// Redirects std::cout, which the console sink writes to, into a buffer for the capture's life.
class CoutCapture {
  public:
    CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(old_); }

    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

  private:
    std::stringstream buffer_;
    std::streambuf* old_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
