#include "platform/HostsFile.h"

#include <boost/algorithm/string.hpp>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "ext/file/FileHandle.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace platform {
namespace {

// A hosts line split into its address and names, the comment left out.
struct HostsLine {
    std::string address;
    std::vector<std::string> names;
};

HostsLine parseLine(const std::string& line) {
    std::string content = line.substr(0, line.find('#'));
    boost::algorithm::trim(content);
    std::vector<std::string> fields;
    if (!content.empty())
        boost::algorithm::split(fields, content, boost::algorithm::is_any_of(" \t\r\v\f"),
                                boost::algorithm::token_compress_on);
    HostsLine result;
    if (fields.size() >= 2) {
        result.address = fields[0];
        result.names.assign(fields.begin() + 1, fields.end());
    }
    return result;
}

bool names(const HostsLine& line, const std::string& host) {
    for (const auto& name : line.names) {
        if (boost::algorithm::iequals(name, host))
            return true;
    }
    return false;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Replaces the file's content: through a temporary file and rename where possible (a new file is
// readable by all, an existing one keeps its mode), in place when the file cannot be renamed over
// (a hosts file bind-mounted into a container).
bool replaceContent(const std::string& path, const std::string& text) {
    try {
        ext::write_file_atomic(path, text, 0644);
        return true;
    } catch (const ext::Exception&) {
    }
    try {
        ext::write_file(path, text);
        return true;
    } catch (const ext::Exception& e) {
        KLOG_ERROR("couldn't write host line to file, exception: {}", e.what());
        return false;
    }
}

// A hosts text with host taken out of every line that names it (a line left without names is
// dropped) and the entry in the place of the first of them; replaced tells whether there was one.
struct HostsRewrite {
    std::string text;
    bool replaced = false;
};

HostsRewrite replaceHostLines(const std::string& text, const std::string& host,
                              const std::string& entry) {
    HostsRewrite result;
    for (const auto& line : splitLines(text)) {
        const HostsLine parsed = parseLine(line);
        if (!names(parsed, host)) {
            result.text += line + "\n";
            continue;
        }
        KLOG_INFO("Replacing hosts line: {}", boost::algorithm::trim_copy(line));
        if (!result.replaced)
            result.text += entry + "\n";
        result.replaced = true;
        std::string others;
        for (const auto& name : parsed.names) {
            if (!boost::algorithm::iequals(name, host))
                others += " " + name;
        }
        const size_t comment = line.find('#');
        if (!others.empty())
            result.text += parsed.address + others +
                           (comment == std::string::npos ? "" : " " + line.substr(comment)) + "\n";
    }
    return result;
}

// Appends the entry to the file on a line of its own; false (logged) when it cannot be written.
bool appendEntry(const std::string& path, const std::string& entry) {
    KLOG_INFO("Adding hosts line: {}", entry);
    // The line feed before the entry ends a last line written without one; after a last line that
    // has one, it leaves an empty line.
    const std::string line = "\n" + entry + "\n";
    try {
        ext::FileHandle(path, 2).write(line);
        return true;
    } catch (const ext::Exception& e) {
        KLOG_ERROR("couldn't write host line to file, exception: {}", e.what());
        return false;
    }
}

}  // namespace

std::string hostsFilePath() {
    const char* path = std::getenv("KORVEL_HOSTS_FILE");
    if (path && *path)
        return path;
    return kvl::joinPath(ext::known_folder_path(ExtKnownFolder::System), "hosts");
}

std::string findHostsEntry(const std::string& text, const std::string& address,
                           const std::string& host) {
    for (const auto& line : splitLines(text)) {
        const HostsLine parsed = parseLine(line);
        if (parsed.address == address && names(parsed, host))
            return boost::algorithm::trim_copy(line);
    }
    return {};
}

HostsEntryResult ensureHostsEntry(const std::string& path, const std::string& address,
                                  const std::string& host, const std::string& separator) {
    const std::optional<std::string> text = ext::read_file(path);
    if (!text) {
        KLOG_ERROR("Couldn't open hosts file for reading: {}", path);
        return HostsEntryResult::failed;
    }
    const std::string found = findHostsEntry(*text, address, host);
    if (!found.empty()) {
        KLOG_DEBUG("Found hosts line: {}", found);
        return HostsEntryResult::present;
    }
    const std::string entry = address + separator + host;
    const HostsRewrite rewrite = replaceHostLines(*text, host, entry);
    const bool ok =
        rewrite.replaced ? replaceContent(path, rewrite.text) : appendEntry(path, entry);
    if (!ok) {
        KLOG_ERROR("Couldn't open hosts file for writing: {}", path);
        return HostsEntryResult::failed;
    }
    return HostsEntryResult::written;
}

}  // namespace platform
