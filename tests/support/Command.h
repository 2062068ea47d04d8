#pragma once

// Helpers for tests that compare with system tools: the output of a command and a file's content.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kvlt {

// What the command (run by /bin/sh) printed on its standard output; empty when it cannot run.
inline std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kvlt
