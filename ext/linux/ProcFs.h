#pragma once

// Readers of /proc shared by the Linux code: the process, session and TCP-owner functions, the core
// writer and the control of the print spooler.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ext::procfs {

// The ids of all processes, ascending.
std::vector<pid_t> pids();

// A process as the listing of /proc names it: its id and the inode of its folder there. A process
// keeps its inode while it runs; a process that took the id of an ended one gets another (and the
// same process may be given another one when the kernel dropped the folder from its cache).
struct ProcessFolder {
    pid_t pid = 0;
    uint64_t inode = 0;
};

// The folders of all processes, ascending by id.
std::vector<ProcessFolder> process_folders();

// The whole content of a file (pseudo files report no size, so this reads to the end);
// std::nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

struct ProcessStatus {
    std::string name;   // the kernel's short name (comm, at most 15 bytes)
    char state = '\0';  // R running, S sleeping, Z zombie, ...
    pid_t ppid = 0;
    pid_t tracerPid = -1;  // the process tracing it (a debugger), 0 for none, -1 when not told
    uint32_t realUid = 0;
    uint32_t effectiveUid = 0;
    uint32_t realGid = 0;
    int64_t residentBytes = 0;
};

// The parsed /proc/PID/status; std::nullopt when the process is gone.
std::optional<ProcessStatus> status(pid_t pid);

// The target of /proc/PID/exe without a " (deleted)" suffix; empty when unreadable.
std::string exe_path(pid_t pid);

// The arguments of /proc/PID/cmdline.
std::vector<std::string> arguments(pid_t pid);

// The account name of a user id, empty when it has none.
std::string user_name(uint32_t uid);

}  // namespace ext::procfs
