#include "common/FileWatcher.h"

#include <utility>

#include "utils/FsUtils.h"

namespace kvl {

namespace {

ext::FileIdentity identityOf(const std::string& path) {
    return ext::file_identity(path).value_or(ext::FileIdentity{});
}

}  // namespace

FileWatcher::FileWatcher(const std::string& path, std::int32_t periodMs, Callback callback_)
    : callback(std::move(callback_)) {
    folder = directoryOf(path);
    pattern = fileName(path);
    hasWildcard = pattern.find('*') != std::string::npos;
    changes = std::make_unique<ext::FolderChanges>(folder);
    for (const auto& entry : listFiles(folder)) {
        if (matches(entry))
            files[entry] = identityOf(entry);
    }
    interval = std::make_unique<IntervalStart>([this] { poll(); }, periodMs,
                                               IntervalStart::FixedDelay, "file_watcher");
}

FileWatcher::~FileWatcher() {
    running = false;
    changes->interrupt();
    interval.reset();
}

bool FileWatcher::matches(const std::string& path) const {
    const std::string name = fileName(path);
    if (hasWildcard)
        return fileExtension(name) == fileExtension(pattern);
    return name == pattern;
}

void FileWatcher::poll() {
    if (!running)
        return;
    // Sleeps until a matching entry changes; the listing below then also sees what changed while
    // the last one ran.
    if (!changes->wait([this](const std::string& name) { return matches(folder + name); }))
        return;
    for (auto it = files.begin(); it != files.end();) {
        if (pathExists(it->first)) {
            ++it;
            continue;
        }
        const std::string path = it->first;
        callback(path, Disappeared);
        it = files.erase(it);
    }
    for (const auto& entry : listFiles(folder)) {
        if (!matches(entry))
            continue;
        const ext::FileIdentity identity = identityOf(entry);
        const auto found = files.find(entry);
        if (found == files.end())
            callback(entry, Appeared);
        else if (found->second != identity)
            callback(entry, Changed);
        files[entry] = identity;
    }
}

}  // namespace kvl
