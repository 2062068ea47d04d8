#include "ext/linux/SocketHolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "ext/linux/ProcFs.h"

namespace ext {
namespace {

// The socket inode of a descriptor link "socket:[12345]", 0 for anything else.
uint64_t socketInode(const char* link) {
    unsigned long long inode = 0;
    return std::sscanf(link, "socket:[%llu]", &inode) == 1 ? inode : 0;
}

// The socket inode behind the descriptor, 0 when it is no socket or cannot be read.
uint64_t readDescriptor(int folder, const char* name) {
    char link[64];
    const ssize_t n = ::readlinkat(folder, name, link, sizeof link - 1);
    if (n <= 0)
        return 0;
    link[n] = '\0';
    return socketInode(link);
}

std::string descriptorFolder(pid_t pid) {
    return "/proc/" + std::to_string(pid) + "/fd";
}

}  // namespace

SocketHolders& SocketHolders::instance() {
    static SocketHolders holders;
    return holders;
}

bool SocketHolders::runsAs(const Process& process, uint32_t uid) const {
    return process.realUid == uid || process.effectiveUid == uid;
}

void SocketHolders::forget(pid_t pid) {
    const auto process = processes_.find(pid);
    if (process == processes_.end())
        return;
    for (const auto& [fd, inode] : process->second.descriptors) {
        const auto place = places_.find(inode);
        if (inode != 0 && place != places_.end() && place->second.pid == pid)
            places_.erase(place);
    }
    processes_.erase(process);
}

void SocketHolders::note(pid_t pid, Process& process, int fd, uint64_t inode) {
    uint64_t& remembered = process.descriptors[fd];
    if (remembered != inode) {
        const auto place = places_.find(remembered);
        if (remembered != 0 && place != places_.end() && place->second.pid == pid &&
            place->second.fd == fd)
            places_.erase(place);
        remembered = inode;
    }
    if (inode != 0)
        places_[inode] = {pid, fd};
}

bool SocketHolders::scan(pid_t pid, Process& process, uint64_t inode, bool seenBefore) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(descriptorFolder(pid).c_str()), closedir);
    if (!dir)
        return false;
    process.scanned = true;
    const int folder = dirfd(dir.get());
    std::unordered_set<int> open;
    bool hit = false;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        open.insert(fd);
        if ((process.descriptors.count(fd) != 0) != seenBefore)
            continue;
        const uint64_t now = readDescriptor(folder, entry->d_name);
        note(pid, process, fd, now);
        hit = hit || now == inode;
        // The descriptors not seen before are all read, so that the sockets a process opened at
        // once are found without listing its descriptors again; those seen before only until the
        // socket shows.
        if (hit && seenBefore)
            return true;
    }
    if (!seenBefore) {
        // The whole folder was listed: the descriptors not in it were closed.
        for (auto descriptor = process.descriptors.begin();
             descriptor != process.descriptors.end();) {
            if (open.count(descriptor->first) != 0) {
                ++descriptor;
                continue;
            }
            const auto place = places_.find(descriptor->second);
            if (descriptor->second != 0 && place != places_.end() && place->second.pid == pid)
                places_.erase(place);
            descriptor = process.descriptors.erase(descriptor);
        }
    }
    return hit;
}

bool SocketHolders::holdsNow(pid_t pid, int fd, uint64_t inode) const {
    const std::string link = descriptorFolder(pid) + "/" + std::to_string(fd);
    return readDescriptor(AT_FDCWD, link.c_str()) == inode;
}

std::vector<pid_t> SocketHolders::refresh() {
    std::vector<pid_t> started;
    std::unordered_set<pid_t> running;
    for (const procfs::ProcessFolder& folder : procfs::process_folders()) {
        running.insert(folder.pid);
        const auto known = processes_.find(folder.pid);
        if (known != processes_.end() && known->second.folderInode == folder.inode)
            continue;
        forget(folder.pid);
        const auto status = procfs::status(folder.pid);
        if (!status)
            continue;
        Process& process = processes_[folder.pid];
        process.folderInode = folder.inode;
        process.realUid = status->realUid;
        process.effectiveUid = status->effectiveUid;
        started.push_back(folder.pid);
    }
    std::vector<pid_t> ended;
    for (const auto& [pid, process] : processes_) {
        if (running.count(pid) == 0)
            ended.push_back(pid);
    }
    for (const pid_t pid : ended)
        forget(pid);
    return started;
}

// A process answers when it holds the inode and, read now, runs as uid; one whose uid changed since
// it was listed is taken as it is now.
bool SocketHolders::answers(pid_t pid, uint64_t inode, uint32_t uid) {
    const auto status = procfs::status(pid);
    Process& process = processes_[pid];
    if (status) {
        process.realUid = status->realUid;
        process.effectiveUid = status->effectiveUid;
    }
    if (!status || !runsAs(process, uid))
        return false;
    process.lastFound = ++answers_;
    process.lastFd = places_[inode].fd;
    return true;
}

bool SocketHolders::search(pid_t pid, uint64_t inode, uint32_t uid) {
    Process& process = processes_[pid];
    // A program that opens one connection after another gets the number of the descriptor it
    // closed last, often the one of its latest answer.
    if (process.lastFd >= 0) {
        const std::string link = descriptorFolder(pid) + "/" + std::to_string(process.lastFd);
        const uint64_t now = readDescriptor(AT_FDCWD, link.c_str());
        if (now != 0)
            note(pid, process, process.lastFd, now);
        if (now == inode)
            return answers(pid, inode, uid);
    }
    const bool scannedBefore = process.scanned;
    return (scan(pid, process, inode, false) ||
            (scannedBefore && scan(pid, process, inode, true))) &&
           answers(pid, inode, uid);
}

std::vector<pid_t> SocketHolders::latestHolders(uint32_t uid) const {
    std::vector<std::pair<uint64_t, pid_t>> latest;
    for (const auto& [pid, process] : processes_) {
        if (process.lastFound != 0 && runsAs(process, uid))
            latest.emplace_back(process.lastFound, pid);
    }
    std::sort(latest.rbegin(), latest.rend());
    std::vector<pid_t> pids;
    for (const auto& [ordinal, pid] : latest)
        pids.push_back(pid);
    return pids;
}

std::vector<pid_t> SocketHolders::otherProcesses(uint32_t uid,
                                                 const std::vector<pid_t>& searched) const {
    const std::unordered_set<pid_t> skipped(searched.begin(), searched.end());
    std::vector<pid_t> others;
    for (const auto& [pid, process] : processes_) {
        if (process.lastFound == 0 && runsAs(process, uid) && skipped.count(pid) == 0)
            others.push_back(pid);
    }
    std::sort(others.begin(), others.end());
    return others;
}

int64_t SocketHolders::holderOf(uint64_t inode, uint32_t uid) {
    if (inode == 0)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto place = places_.find(inode);
    if (place != places_.end()) {
        const Place at = place->second;
        if (holdsNow(at.pid, at.fd, inode) && answers(at.pid, inode, uid))
            return at.pid;
    }
    for (const pid_t pid : latestHolders(uid)) {
        if (search(pid, inode, uid))
            return pid;
    }
    const std::vector<pid_t> started = refresh();
    for (const pid_t pid : started) {
        if (runsAs(processes_[pid], uid) && search(pid, inode, uid))
            return pid;
    }
    for (const pid_t pid : otherProcesses(uid, started)) {
        if (search(pid, inode, uid))
            return pid;
    }
    return 0;
}

}  // namespace ext
