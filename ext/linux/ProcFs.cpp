#include "ext/linux/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "ext/file/FileContent.h"

namespace ext::procfs {

std::vector<pid_t> pids() {
    std::vector<pid_t> result;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
    if (!dir)
        return result;
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0)
            result.push_back(static_cast<pid_t>(pid));
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::optional<std::string> read_file(const std::string& path) {
    return ext::read_file(path);
}

std::optional<ProcessStatus> status(pid_t pid) {
    const auto text = read_file("/proc/" + std::to_string(pid) + "/status");
    if (!text)
        return std::nullopt;
    ProcessStatus result;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "PPid:") {
            words >> result.ppid;
        } else if (key == "Uid:") {
            words >> result.realUid >> result.effectiveUid;
        } else if (key == "VmRSS:") {
            words >> result.residentBytes;
            result.residentBytes *= 1024;
        }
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
