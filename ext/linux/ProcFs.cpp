#include "ext/linux/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ext/file/FileContent.h"

namespace ext::procfs {

std::vector<ProcessFolder> process_folders() {
    std::vector<ProcessFolder> result;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir)
        return result;
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0)
            result.push_back({static_cast<pid_t>(pid), static_cast<uint64_t>(entry->d_ino)});
    }
    std::sort(result.begin(), result.end(),
              [](const ProcessFolder& a, const ProcessFolder& b) { return a.pid < b.pid; });
    return result;
}

std::vector<pid_t> pids() {
    std::vector<pid_t> result;
    for (const ProcessFolder& folder : process_folders())
        result.push_back(folder.pid);
    return result;
}

std::optional<std::string> read_file(const std::string& path) {
    return ext::read_file(path);
}

std::optional<ProcessStatus> status(pid_t pid) {
    const auto text = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!text)
        return std::nullopt;
    // Read for every connection the dispatcher admits: the few fields are taken by hand.
    ProcessStatus result;
    const char* const end = text->c_str() + text->size();
    for (const char* line = text->c_str(); line < end;) {
        const char* next = static_cast<const char*>(std::memchr(line, '\n', end - line));
        next = next ? next + 1 : end;
        const auto field = [&](const char* key) -> const char* {
            const size_t length = std::strlen(key);
            return static_cast<size_t>(next - line) > length && std::memcmp(line, key, length) == 0
                       ? line + length
                       : nullptr;
        };
        char* after = nullptr;
        if (const char* name = field("Name:")) {
            name += std::strspn(name, " \t");
            result.name.assign(
                name, static_cast<size_t>(next - name) - (next > name && next[-1] == '\n' ? 1 : 0));
        } else if (const char* state = field("State:")) {
            state += std::strspn(state, " \t");
            result.state = state < next && *state != '\n' ? *state : '\0';
        } else if (const char* value = field("PPid:")) {
            result.ppid = static_cast<pid_t>(std::strtol(value, nullptr, 10));
        } else if (const char* tracer = field("TracerPid:")) {
            result.tracerPid = static_cast<pid_t>(std::strtol(tracer, nullptr, 10));
        } else if (const char* uids = field("Uid:")) {
            result.realUid = static_cast<uint32_t>(std::strtoul(uids, &after, 10));
            result.effectiveUid = static_cast<uint32_t>(std::strtoul(after, nullptr, 10));
        } else if (const char* gids = field("Gid:")) {
            result.realGid = static_cast<uint32_t>(std::strtoul(gids, nullptr, 10));
        } else if (const char* rss = field("VmRSS:")) {
            result.residentBytes = std::strtoll(rss, nullptr, 10) * 1024;
        }
        line = next;
    }
    return result;
}

std::string exe_path(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<size_t>(n));
    static constexpr const char kDeleted[] = " (deleted)";
    constexpr size_t kDeletedLength = sizeof kDeleted - 1;
    if (path.size() > kDeletedLength &&
        path.compare(path.size() - kDeletedLength, kDeletedLength, kDeleted) == 0)
        path.resize(path.size() - kDeletedLength);
    return path;
}

std::vector<std::string> arguments(pid_t pid) {
    std::vector<std::string> result;
    const auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!text || text->empty())
        return result;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\0', start);
        if (end == std::string::npos)
            end = text->size();
        result.emplace_back(*text, start, end - start);
        start = end + 1;
    }
    return result;
}

std::string user_name(uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found)
        return {};
    return found->pw_name;
}

}  // namespace ext::procfs
