#pragma once

// Processes of the machine: enumeration from /proc, start as the calling user or in a user's
// session, wait, kill and command lines. A process started here is a child of the caller; every
// child is reaped (by its waiter or, once its record is closed, by a background reaper), so none
// stays a zombie.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct ExtProcessInfo {
    uint64_t pid;
    int64_t sessionId;  // -1 for a process of no session (an account neither root nor a user's)
    const char* name;   // basename of the executable, empty for kernel threads
    const char* user;   // user of the process's session (empty for session 0)
    uint64_t ppid;      // parent process id
    uint32_t uid;       // effective user id of the process
    const char* owner;  // account name of uid (its number when the account has no name)
    const char* path;   // full path of the executable, empty when it cannot be read
};

// A negative result stops the enumeration.
using ExtProcessCallback = int32_t (*)(ExtProcessInfo* process, void* context);

struct ExtWinProcess {
    uint32_t pid = 0;
    int handle = -1;   // pidfd of the child, owned by the record
    std::mutex mutex;  // guards pid, handle and the exit status below
    bool reaped = false;
    int exitCode = 0;
};

// One enumerated process, owned by the caller.
struct ProcessEntry {
    explicit ProcessEntry(const ExtProcessInfo& info);
    int64_t pid;
    int64_t sessionId;
    std::string name;
    std::string user;
    int64_t ppid;
    uint32_t uid;
    std::string owner;
    std::string imagePath;
};

// Calls the callback for every process of the machine in ascending pid order. 0 when done or
// stopped by the callback (also when it throws), -1 for a null callback, -10002 when /proc cannot
// be read.
int ext_enumproc(ExtProcessCallback callback, void* context);

// Starts path with arguments (split by split_arguments; no shell runs). session -1: as the calling
// user with the caller's environment, or exactly the entries of env when it is not empty. Any other
// session: as that session's user; a root caller drops fully to the user (gid, supplementary
// groups, uid) and the child never keeps root rights; it gets the user's HOME, USER, LOGNAME,
// SHELL, PATH, XDG_RUNTIME_DIR and the session's DISPLAY, the entries of env on top. env holds
// name=value entries separated by ";" (a ";" belongs to the value unless an "=" follows before the
// next ";"). 0 and *process set, or -1 bad arguments, -10001 session not active, -10002 the caller
// may not start processes as that user, -10006 the start failed; *process stays null after any
// failure.
int ext_popensid(const char* path, const char* arguments, const char* workdir, const char* env,
                 int64_t session, ExtWinProcess** process);
int ext_popen(const char* path, const char* arguments, const char* workdir, const char* env,
              ExtWinProcess** process);

// Frees the record; kills the process first unless keepRunning is non-zero. 0, or -1 for null.
int ext_pclose(ExtWinProcess* process, int keepRunning);

// Waits at most timeoutMs (negative: no limit) for the process to end. 0 with *exitCode set (a
// process ended by a signal reports 128 + the signal number), 1 when it still runs, -1 bad
// arguments, -10 when the wait fails.
int ext_pwait(ExtWinProcess* process, int timeoutMs, int* exitCode);
// ext_pwait that also ends, with 2, as soon as one of the wakeCount descriptors of wakeFds polls
// readable (an event of the caller's, such as a stop request).
int ext_pwait_or(ExtWinProcess* process, int timeoutMs, const int* wakeFds, int wakeCount,
                 int* exitCode);

// 1 while the process runs, 0 once it has ended, -1 bad arguments, -10 when it cannot be told.
int ext_pstatus(ExtWinProcess* process);

// SIGKILL to the process. 0, -1 for null, -10 when the signal cannot be sent.
int ext_pkill(ExtWinProcess* process);

// Resident memory of the process in bytes, 0 when it cannot be read.
int64_t ext_pmemusage(ExtWinProcess* process);

// The command line of a process, its arguments joined by blanks, as NUL-terminated UTF-8. 0; -1
// bad arguments; -2 with *size set to the needed size; -10001 the process cannot be read; -10007
// it has no command line (kernel threads, zombies).
int ext_pcmdid(int64_t pid, char* buffer, int* size);

// Kills a process by id; throws ext::Exception "ext_pkillid() returned {}" with -10001 when it
// cannot be opened (gone) or -10002 when it may not be signalled.
void ext_pkillid(int64_t pid);

// The throwing wrapper of ext_pcmdid.
std::string processCommandLine(int64_t pid);

namespace ext {

// The argument vector of a process (argv[0] first) as /proc holds it; empty when it cannot be read
// (gone, a kernel thread). Readable also for other users' processes.
std::vector<std::string> process_arguments(int64_t pid);

// Splits an argument text into words as a POSIX shell does, without any expansion: blanks separate,
// '...' is literal, "..." keeps blanks and takes \ before " \ $ `, a \ outside quotes takes the
// next character. False for an unterminated quote.
bool split_arguments(const std::string& text, std::vector<std::string>& words);

// The environment text split into its entries.
std::vector<std::string> split_environment(const std::string& text);

// Replaces each %NAME% of text by the value of the environment variable NAME; a reference to a
// variable that is not set, and a lone '%', stay as they are. False, with out untouched, when the
// result would need more than maxUtf16Units UTF-16 code units: a result is never cut.
bool expand_environment(const std::string& text, std::size_t maxUtf16Units, std::string& out);

// The number of UTF-16 code units of a UTF-8 text (a 4-byte sequence counts two).
std::size_t utf16_length(const std::string& text);

// Starts argv[0] (searched in PATH) with the argument vector through posix_spawnp (no shell), as
// the calling user, in a session of its own with default signal handling, detached from
// the caller: nothing is returned and the child is reaped by the background reaper. 0, -1 for an
// empty vector, -10006 when it cannot be started, with the system error (ENOENT for a missing
// program) in *error when error is given.
int spawn_detached(const std::vector<std::string>& argv, int* error = nullptr);

// ext_popen (as the calling user, with the caller's environment) handing listening sockets on:
// the child gets them as its descriptors 3, 4, ... in the order given, with LISTEN_FDS (their
// number) and LISTEN_PID (the child's pid) set, the protocol of systemd's socket activation that
// take_inherited_listeners reads; no other descriptor of the caller reaches it. The caller keeps
// its own descriptors. The results of ext_popen.
int popen_with_listeners(const char* path, const char* arguments, const char* workdir,
                         const std::vector<int>& listeners, ExtWinProcess** process);

// How spawn_child sets up a child. Standard input is always /dev/null, the signal mask empty and
// every signal at its default handling, whatever the caller uses.
struct SpawnOptions {
    static constexpr int kInherit = -1;  // the caller's own descriptor
    static constexpr int kNull = -2;     // /dev/null
    int output = kNull;      // standard output: a descriptor of the caller's, or the above
    int error = kNull;       // standard error: likewise
    std::string workingDir;  // empty: the caller's
    // A session of its own (no controlling terminal, detached from the caller's group); otherwise a
    // process group of its own, so that a signal to the group also reaches what the child started.
    bool ownSession = false;
    bool closeOthers = false;  // no descriptor of the caller's beyond the standard three
    bool searchPath = true;    // argv[0] looked up in PATH when it holds no '/'
};

// Starts argv (no shell) as set up by the options: 0 with the child's pid in *pid, or the system
// error of the failure (EINVAL for an empty vector). The caller reaps the child.
int spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t* pid);

// The full path of a program found in the directories of PATH (the name itself when it holds a
// '/'), the first that is an executable file; empty when there is none.
std::string find_in_path(const std::string& name);
// Raises the calling process's soft limit of open files (sockets included) to its hard limit, for
// a process that holds many connections. The soft limit that holds afterwards, -1 when the limits
// cannot be read.
int64_t raise_open_file_limit();

// Whether a tracer (a debugger) is attached to the calling process. Throws ext::Exception
// "/proc/self/status can't be read" when its status cannot be read and "TracerPid not found in
// /proc/self/status" when the status does not tell.
bool tracer_attached();

// The number of processors the calling thread may run on (its affinity, which threads started
// later inherit, so that `taskset` limits the whole process); at least 1.
std::size_t usable_processors();

// Gives the memory the calling process's allocator holds free back to the system (after a burst
// of connections has gone, their buffers leave much of the heap free but mapped).
void release_free_memory();

}  // namespace ext
