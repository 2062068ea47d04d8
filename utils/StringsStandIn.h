#pragma once

// TEMPORARY private stand-ins for the shared string helpers (utils/Strings.h), used by the platform
// files, folders, registry and product facts until that header lands; replace every use with the
// shared helper then and delete this file. Paths use the platform separator '/'.

#include <cstdint>
#include <string>
#include <vector>

namespace kvl::standin {

inline std::string toLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

inline std::string joinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + name;
    return folder + '/' + name;
}

inline std::vector<std::string> splitString(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

inline std::string formatDuration(std::int64_t ms) {
    static const struct {
        const char* name;
        std::int64_t length;
    } units[] = {{"milliseconds", 1}, {"seconds", 1000},  {"minutes", 60000},
                 {"hours", 3600000},  {"days", 86400000}, {"weeks", 604800000}};
    std::size_t unit = 0;
    while (unit + 1 < sizeof(units) / sizeof(units[0]) && ms / units[unit + 1].length >= 2)
        ++unit;
    return std::to_string(ms / units[unit].length) + " " + units[unit].name;
}

}  // namespace kvl::standin
