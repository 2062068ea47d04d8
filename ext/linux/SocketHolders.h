#pragma once

// Which process holds a socket: the processes' descriptors (/proc/PID/fd) are read where the
// socket can be, and what they held is remembered, so that finding the holder of a new socket
// costs the descriptors of the processes likely to hold it instead of those of the machine.
//
// Only a process running as the socket's owner (its real or effective uid) is taken for its
// holder: the owner of a socket is the user that made it, and a process of another user that
// holds it was handed it. Each answer is read afresh from the process it names (the descriptor
// that holds the socket and the process's uid); what is remembered only orders the search:
//   1. the process and descriptor that held the socket when it was last seen;
//   2. the owner's processes that held a socket asked for before, the latest first;
//   3. the owner's processes that started since the machine's processes were last listed;
//   4. the owner's other processes.
// Within a process the descriptor of its latest answer is read first, then those not seen before
// (all of them, so that the sockets it opened at once are known from then on), then the others.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ext {

class SocketHolders {
  public:
    // The pid of a process running as uid that holds a descriptor of the socket inode; 0 when
    // none does, or when the caller may not read the descriptors of the one that does. Any
    // thread.
    int64_t holderOf(uint64_t inode, uint32_t uid);

    // The one of the process.
    static SocketHolders& instance();

  private:
    struct Process {
        uint64_t folderInode = 0;  // of /proc/PID: another one means another process
        uint32_t realUid = 0;
        uint32_t effectiveUid = 0;
        bool scanned = false;    // its descriptors were read at least once
        uint64_t lastFound = 0;  // ordinal of its latest answer; 0: never one
        int lastFd = -1;         // the descriptor of its latest answer
        std::unordered_map<int, uint64_t> descriptors;  // fd -> socket inode, 0 for no socket
    };
    struct Place {
        pid_t pid = 0;
        int fd = -1;
    };

    bool runsAs(const Process& process, uint32_t uid) const;
    // Remembers that the descriptor of the process holds the socket inode (0: no socket).
    void note(pid_t pid, Process& process, int fd, uint64_t inode);
    // Reads the descriptors of the process (those not seen before, or those seen before) and
    // remembers them; true when one holds the inode.
    bool scan(pid_t pid, Process& process, uint64_t inode, bool seenBefore);
    // Whether the process at pid holds the inode at fd now.
    bool holdsNow(pid_t pid, int fd, uint64_t inode) const;
    // Brings the processes up to the machine's; the pids that are new.
    std::vector<pid_t> refresh();
    void forget(pid_t pid);
    // Whether the process holds the inode and, read now, runs as uid; remembers its answer.
    bool answers(pid_t pid, uint64_t inode, uint32_t uid);
    // Looks for the inode among the process's descriptors; true when it holds it and answers.
    bool search(pid_t pid, uint64_t inode, uint32_t uid);
    // The search's steps 2 and 4: the uid's processes that answered before, the latest first,
    // and those that never did, leaving out the pids searched already.
    std::vector<pid_t> latestHolders(uint32_t uid) const;
    std::vector<pid_t> otherProcesses(uint32_t uid, const std::vector<pid_t>& searched) const;

    std::mutex mutex_;
    std::unordered_map<pid_t, Process> processes_;
    std::unordered_map<uint64_t, Place> places_;  // socket inode -> where it was last seen
    uint64_t answers_ = 0;
};

}  // namespace ext
