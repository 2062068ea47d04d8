#include "utils/Utils.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include "ext/proc/Process.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

bool isPhoneCharacter(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' ||
           c == '*' || c == '#' || c == '(' || c == ')';
}

constexpr const char* kBlanks = " \t\n\r\v\f";

std::string trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string::npos)
        return {};
    const std::size_t end = text.find_last_not_of(kBlanks);
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::string sanitizePhoneNumber(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\0' || c == '\n')
            break;
        if (isPhoneCharacter(static_cast<unsigned char>(c)))
            out += c;
    }
    return out;
}

std::string decodePhoneNumber(const std::string& text) {
    return sanitizePhoneNumber(percentDecode(text));
}

const std::unordered_map<std::string, std::int32_t>& keyNameTable() {
    static const std::unordered_map<std::string, std::int32_t> table = [] {
        std::unordered_map<std::string, std::int32_t> t = {
            {"CTRL", 0xFFE3},
            {"SHIFT", 0xFFE1},
            {"ALT", 0xFFE9},
            {"BACKSPACE", 0xFF08},
            {"TAB", 0xFF09},
            {"ENTER", 0xFF0D},
            {"PAUSE/BREAK", 0xFF13},
            {"CAPSLOCK", 0xFFE5},
            {"ESCAPE", 0xFF1B},
            {"PAGE_UP", 0xFF55},
            {"PAGE_DOWN", 0xFF56},
            {"END", 0xFF57},
            {"HOME", 0xFF50},
            {"LEFTARROW", 0xFF51},
            {"UPARROW", 0xFF52},
            {"RIGHTARROW", 0xFF53},
            {"DOWNARROW", 0xFF54},
            {"SELECT", 0xFF60},
            {"INSERT", 0xFF63},
            {"DELETE", 0xFFFF},
            {"HELP", 0xFF6A},
            {"MULTIPLY", 0xFFAA},
            {"ADD", 0xFFAB},
            {"SUBTRACT", 0xFFAD},
            {"DECIMALPOINT", 0xFFAE},
            {"DIVIDE", 0xFFAF},
            {"NUMLOCK", 0xFF7F},
            {"SCROLLLOCK", 0xFF14},
            {";", 0x3B},
            {"=", 0x2B},
            {",", 0x2C},
            {"-", 0x2D},
            {".", 0x2E},
            {"/", 0x2F},
            {"`", 0x7E},
            {"[", 0x5B},
            {"\\", 0x5C},
            {"]", 0x5D},
            {"'", 0x27},
        };
        for (int i = 0; i <= 9; ++i) {
            t.emplace("NUMPAD" + std::to_string(i), 0xFFB0 + i);
            t.emplace(std::string(1, static_cast<char>('0' + i)), 0x30 + i);
        }
        for (int i = 1; i <= 24; ++i)
            t.emplace("F" + std::to_string(i), 0xFFBE + i - 1);
        for (char c = 'A'; c <= 'Z'; ++c)
            t.emplace(std::string(1, c), static_cast<std::int32_t>(c));
        return t;
    }();
    return table;
}

std::int32_t keyCodeByName(const std::string& name) {
    const auto& table = keyNameTable();
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

std::string keyNameByCode(std::int32_t code) {
    // Every code of the table has one name.
    for (const auto& [name, entryCode] : keyNameTable()) {
        if (entryCode == code)
            return name;
    }
    return {};
}

std::optional<std::string> findHostsLine(std::istream& hosts, const std::string& address,
                                         const std::string& hostName) {
    const std::string wantedHost = toLower(hostName);
    std::string line;
    while (hosts.good()) {
        if (!std::getline(hosts, line))
            break;
        const std::string trimmed = trim(line);
        std::istringstream fields(trimmed);  // >> splits at runs of blanks and tabs
        std::string first, second;
        if (!(fields >> first >> second))
            continue;
        if (trim(first) == address && toLower(trim(second)) == wantedHost)
            return trimmed;
    }
    return std::nullopt;
}

bool isOsVersionSupported(const std::string& productVersion) {
    const auto parts = splitString(productVersion, '.');
    if (parts.empty())
        return true;
    const long major = std::strtol(parts[0].c_str(), nullptr, 10);
    if (major <= 0)
        return true;
    if (major <= 5)
        return false;
    if (major == 6)
        return parts.size() < 2 || std::strtol(parts[1].c_str(), nullptr, 10) >= 0;
    return true;
}

bool isDebuggerAttached() {
    try {
        return ext::tracer_attached();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't check if debugger is attached: {}", e.what());
    } catch (...) {
        KLOG_ERROR("couldn't check if debugger is attached: UNKNOWN EXCEPTION");
    }
    return false;
}

}  // namespace kvl
