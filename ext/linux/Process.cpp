#include "ext/proc/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "ext/linux/ChildReaper.h"
#include "ext/linux/ProcFs.h"
#include "ext/proc/ExitStatus.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "logging/Log.h"

extern char** environ;

namespace ext {
namespace {

constexpr int kSessionNotActive = stepFailed(1);
constexpr int kNoUserRights = stepFailed(2);
constexpr int kStartFailed = stepFailed(6);
constexpr int kProcessUnreadable = stepFailed(1);
constexpr int kNoCommandLine = stepFailed(7);
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

int exit_code_of(const siginfo_t& info) {
    return info.si_code == CLD_EXITED ? info.si_status : exit_status_of_signal(info.si_status);
}

// Reaps the child of a pidfd when it has ended; true then, with its exit code.
bool try_reap(int pidfd, int& exitCode) {
    siginfo_t info{};
    if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0 ||
        info.si_pid == 0)
        return false;
    exitCode = exit_code_of(info);
    return true;
}

// The identity a child takes on before it runs; empty groups and uid 0 mean "stay the caller".
struct Identity {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Everything the child needs, prepared before fork so that the child only makes async-signal-safe
// calls.
struct Launch {
    std::string program;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // empty: the caller's environment
    bool inheritEnvironment = true;
    std::string workdir;
    Identity identity;
    // Descriptors that the child gets as 3, 4, ... in this order, and the entry of env whose
    // digits after "LISTEN_PID=" the child writes (-1 for none); moved holds the child's copies
    // on their way there.
    std::vector<int> handOn;
    std::vector<int> moved;
    int pidEntry = -1;
};

[[noreturn]] void fail_in_child(int errorPipe, int step) {
    const int report[2] = {step, errno};
    if (write(errorPipe, report, sizeof report) < 0) {
        // Nothing is left to tell the parent with.
    }
    _exit(127);
}

constexpr int kFirstHandedFd = 3;  // SD_LISTEN_FDS_START of systemd's socket activation
constexpr const char* kListenPid = "LISTEN_PID=";
constexpr std::size_t kPidDigits = 20;

// Writes the pid's digits into text (room for kPidDigits and the NUL); async-signal-safe.
void write_pid(char* text, pid_t pid) {
    char digits[kPidDigits];
    std::size_t count = 0;
    auto rest = static_cast<unsigned long>(pid);
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0 && count < kPidDigits);
    for (std::size_t n = 0; n < count; ++n)
        text[n] = digits[count - 1 - n];
    text[count] = '\0';
}

// Places the descriptors to hand on at 3, 4, ...: first out of the way of those numbers (the
// error pipe too), then each to its place, where it stays open across exec. The error pipe as it
// is afterwards.
int hand_on_descriptors(Launch& launch, char* const* envp, int errorPipe) {
    const int count = static_cast<int>(launch.handOn.size());
    if (count == 0)
        return errorPipe;
    const int clear = kFirstHandedFd + count;
    const int pipe = fcntl(errorPipe, F_DUPFD_CLOEXEC, clear);
    if (pipe < 0)
        fail_in_child(errorPipe, 7);
    for (int n = 0; n < count; ++n) {
        launch.moved[n] = fcntl(launch.handOn[n], F_DUPFD_CLOEXEC, clear);
        if (launch.moved[n] < 0)
            fail_in_child(pipe, 7);
    }
    for (int n = 0; n < count; ++n)
        if (dup2(launch.moved[n], kFirstHandedFd + n) < 0)
            fail_in_child(pipe, 7);
    if (launch.pidEntry >= 0)
        write_pid(envp[launch.pidEntry] + std::strlen(kListenPid), getpid());
    return pipe;
}

[[noreturn]] void run_child(Launch& launch, char* const* argv, char* const* envp, int errorPipe) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &standard, nullptr);
    setsid();
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        dup2(devNull, STDIN_FILENO);
        if (devNull != STDIN_FILENO)
            close(devNull);
    }
    errorPipe = hand_on_descriptors(launch, envp, errorPipe);
    // No other descriptor of the caller outlives exec.
    const unsigned firstClosed = kFirstHandedFd + static_cast<unsigned>(launch.handOn.size());
    if (syscall(SYS_close_range, firstClosed, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = static_cast<int>(firstClosed); fd < 65536; ++fd)
            if (fd != errorPipe)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    const Identity& id = launch.identity;
    if (id.drop) {
        if (setgroups(id.groups.size(), id.groups.data()) != 0)
            fail_in_child(errorPipe, 1);
        if (setresgid(id.gid, id.gid, id.gid) != 0)
            fail_in_child(errorPipe, 2);
        if (setresuid(id.uid, id.uid, id.uid) != 0)
            fail_in_child(errorPipe, 3);
        // The drop must be final: a process that could become root again keeps root rights.
        if (id.uid != 0 && (setuid(0) == 0 || geteuid() == 0 || getegid() != id.gid))
            fail_in_child(errorPipe, 4);
    }
    if (!launch.workdir.empty() && chdir(launch.workdir.c_str()) != 0)
        fail_in_child(errorPipe, 5);
    execve(launch.program.c_str(), argv, envp);
    fail_in_child(errorPipe, 6);
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const auto& text : texts)
        result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// Starts the launch; the pidfd of the child on success, -10006 on failure.
int start(Launch& launch, pid_t& pid) {
    auto argv = pointers(launch.argv);
    auto envp = pointers(launch.env);
    char* const* environment = launch.inheritEnvironment ? environ : envp.data();
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        KLOG_DEBUG("couldn't create process, error {}", errno);
        return kStartFailed;
    }
    pid = fork();
    if (pid == 0)
        run_child(launch, argv.data(), environment, errorPipe[1]);
    close(errorPipe[1]);
    if (pid < 0) {
        KLOG_DEBUG("couldn't create process, error {}", errno);
        close(errorPipe[0]);
        return kStartFailed;
    }
    int report[2] = {0, 0};
    ssize_t n;
    do {
        n = read(errorPipe[0], report, sizeof report);
    } while (n < 0 && errno == EINTR);
    close(errorPipe[0]);
    if (n > 0) {
        waitpid(pid, nullptr, 0);
        KLOG_DEBUG("couldn't create process, error {} in step {}", report[1], report[0]);
        return kStartFailed;
    }
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        KLOG_DEBUG("couldn't open process {}, error {}", pid, errno);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return kStartFailed;
    }
    return pidfd;
}

// The runtime folder of a user, created as logind would when nobody else did.
void ensure_runtime_dir(const SessionUser& user) {
    if (geteuid() != 0 || access(user.runtimeDir.c_str(), F_OK) == 0)
        return;
    mkdir("/run/user", 0755);
    if (mkdir(user.runtimeDir.c_str(), 0700) != 0 ||
        chown(user.runtimeDir.c_str(), user.uid, user.gid) != 0)
        KLOG_DEBUG("couldn't create runtime folder '{}', error {}", user.runtimeDir, errno);
}

// The environment of a process in a user's session, the caller's entries on top.
std::vector<std::string> session_environment(const SessionUser& user,
                                             const std::vector<std::string>& extra) {
    std::map<std::string, std::string> variables{
        {"HOME", user.home},   {"USER", user.name},    {"LOGNAME", user.name},
        {"SHELL", user.shell}, {"PATH", kDefaultPath}, {"XDG_RUNTIME_DIR", user.runtimeDir}};
    if (!user.display.empty())
        variables["DISPLAY"] = user.display;
    if (!user.xauthority.empty())
        variables["XAUTHORITY"] = user.xauthority;
    if (!user.sessionType.empty())
        variables["XDG_SESSION_TYPE"] = user.sessionType;
    if (!user.waylandDisplay.empty())
        variables["WAYLAND_DISPLAY"] = user.waylandDisplay;
    for (const auto& entry : extra) {
        const size_t eq = entry.find('=');
        variables[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

std::string shorten_for_log(const std::string& text) {
    if (text.size() <= 64)
        return text;
    return text.substr(0, 30) + "..." + text.substr(text.size() - 31);
}

}  // namespace

std::vector<std::string> split_environment(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != ';') {
            current += text[i];
            continue;
        }
        // A ";" separates only when an "=" comes before the next ";" (or the end).
        const size_t nextSemicolon = text.find(';', i + 1);
        const size_t nextEquals = text.find('=', i + 1);
        if (nextEquals != std::string::npos && nextEquals < nextSemicolon) {
            if (!current.empty())
                entries.push_back(current);
            current.clear();
        } else if (i + 1 < text.size()) {
            current += ';';
        }
    }
    if (!current.empty())
        entries.push_back(current);
    return entries;
}

std::size_t utf16_length(const std::string& text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80)
            units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool expand_environment(const std::string& text, std::size_t maxUtf16Units, std::string& out) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        const size_t open = text.find('%', i);
        if (open == std::string::npos) {
            result.append(text, i, std::string::npos);
            break;
        }
        result.append(text, i, open - i);
        const size_t close = text.find('%', open + 1);
        if (close == std::string::npos) {
            result.append(text, open, std::string::npos);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : getenv(name.c_str());
        if (value) {
            result += value;
            i = close + 1;
        } else {
            // Not a variable: the first '%' is plain text and the second may open a reference.
            result += '%';
            i = open + 1;
        }
    }
    if (utf16_length(result) > maxUtf16Units)
        return false;
    out = std::move(result);
    return true;
}

bool split_arguments(const std::string& text, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
        } else if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1]))
                word += text[++i];
            else
                word += c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            inWord = true;
            if (c == '\'' || c == '"')
                quote = c;
            else if (c == '\\' && i + 1 < text.size())
                word += text[++i];
            else
                word += c;
        }
    }
    if (inWord)
        words.push_back(word);
    return quote == 0;
}

std::string find_in_path(const std::string& name) {
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

int spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t* pid) {
    if (argv.empty() || argv[0].empty())
        return EINVAL;
    auto args = pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::pair<int, int> standard[] = {{STDOUT_FILENO, options.output},
                                            {STDERR_FILENO, options.error}};
    for (const auto& [fd, source] : standard) {
        if (source == SpawnOptions::kNull)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        else if (source >= 0)
            posix_spawn_file_actions_adddup2(&actions, source, fd);
    }
    if (!options.workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
    if (options.closeOthers)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    const int failure =
        options.searchPath ? posix_spawnp(pid, args[0], &actions, &attributes, args.data(), environ)
                           : posix_spawn(pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failure;
}

int spawn_detached(const std::vector<std::string>& argv, int* error) {
    if (argv.empty() || argv[0].empty())
        return kBadArguments;
    // The child gets a session of its own, default signal handling, nothing on standard input and
    // no descriptor of the caller beyond the standard three.
    SpawnOptions options;
    options.output = SpawnOptions::kInherit;
    options.error = SpawnOptions::kInherit;
    options.ownSession = true;
    options.closeOthers = true;
    pid_t pid = 0;
    const int failure = spawn_child(argv, options, &pid);
    if (failure != 0) {
        KLOG_DEBUG("couldn't create process, error {}", failure);
        if (error)
            *error = failure;
        return kStartFailed;
    }
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int openError = errno;
        KLOG_DEBUG("couldn't open process {}, error {}", pid, openError);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (error)
            *error = openError;
        return kStartFailed;
    }
    KLOG_DEBUG("started '{}' as process {}", argv[0], pid);
    reap_later(pidfd);
    return kOk;
}

std::vector<std::string> process_arguments(int64_t pid) {
    if (pid <= 0)
        return {};
    return procfs::arguments(static_cast<pid_t>(pid));
}

int64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int64_t>::max()
                                           : static_cast<int64_t>(limit.rlim_cur);
}

void release_free_memory() {
    ::malloc_trim(0);
}

std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::size_t(std::max(1, CPU_COUNT(&set)));
}

bool tracer_attached() {
    const auto status = procfs::status(::getpid());
    if (!status)
        throw Exception("/proc/self/status can't be read");
    if (status->tracerPid < 0)
        throw Exception("TracerPid not found in /proc/self/status");
    return status->tracerPid > 0;
}

}  // namespace ext

ProcessEntry::ProcessEntry(const ExtProcessInfo& info)
    : pid(static_cast<int64_t>(info.pid)),
      sessionId(info.sessionId),
      name(info.name ? info.name : ""),
      user(info.user ? info.user : ""),
      ppid(static_cast<int64_t>(info.ppid)),
      uid(info.uid),
      owner(info.owner ? info.owner : ""),
      imagePath(info.path ? info.path : "") {}

namespace ext {
namespace {

// Account names by uid, each read once per walk.
class UserNames {
  public:
    const std::string& of(uint32_t uid) {
        auto found = names_.find(uid);
        if (found == names_.end())
            found = names_.emplace(uid, procfs::user_name(uid)).first;
        return found->second;
    }

  private:
    std::map<uint32_t, std::string> names_;
};

// The file name of the process's executable (path: its link, empty when unreadable), or the
// kernel's short name where the link is unreadable (another user's process) and the process has
// arguments; arguments receives the argument vector when it is read for that.
std::string executable_name(pid_t pid, const std::string& path,
                            std::vector<std::string>& arguments) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty()) {
        arguments = procfs::arguments(pid);
        if (!arguments.empty()) {
            const auto comm = procfs::read_file("/proc/" + std::to_string(pid) + "/comm");
            if (comm)
                name = comm->substr(0, comm->find('\n'));
        }
    }
    return name;
}

// Calls use(info) with what /proc tells of the process and returns its result; nullopt when the
// process has ended (or never ran).
template <typename Use>
auto with_process_info(pid_t pid, UserNames& names, Use use)
    -> std::optional<decltype(use(std::declval<ExtProcessInfo&>()))> {
    const auto status = procfs::status(pid);
    if (!status)
        return std::nullopt;
    const std::string path = procfs::exe_path(pid);
    std::vector<std::string> arguments;
    std::string name = executable_name(pid, path, arguments);
    const int64_t session = session_of_process(pid, status->realUid);
    const std::string user =
        session > 0 ? names.of(static_cast<uint32_t>(session) + kSessionUidOffset) : "";
    std::string owner = names.of(status->effectiveUid);
    if (owner.empty())
        owner = std::to_string(status->effectiveUid);
    name.resize(std::min<size_t>(name.size(), 127));
    ExtProcessInfo info{static_cast<uint64_t>(pid),
                        session,
                        name.c_str(),
                        user.c_str(),
                        static_cast<uint64_t>(status->ppid),
                        status->effectiveUid,
                        owner.c_str(),
                        path.c_str()};
    return use(info);
}

// The launch as the user of the session: the user's identity (when this process may take it),
// environment and home as the working folder where none is given. kOk, or why it cannot be.
int placeInSession(int64_t session, const std::vector<std::string>& extra, Launch& launch) {
    SessionUser user;
    if (session < 0 || !session_user(static_cast<uint32_t>(session), user)) {
        KLOG_DEBUG("session {} '{}' is not currently active", session, user.name);
        return kSessionNotActive;
    }
    if (geteuid() != 0 && geteuid() != user.uid) {
        KLOG_DEBUG("couldn't get user token for session {} '{}', error {}", session, user.name,
                   EPERM);
        return kNoUserRights;
    }
    if (geteuid() == 0) {
        launch.identity.drop = true;
        launch.identity.uid = user.uid;
        launch.identity.gid = user.gid;
        int count = 64;
        launch.identity.groups.resize(count);
        while (getgrouplist(user.name.c_str(), user.gid, launch.identity.groups.data(), &count) < 0)
            launch.identity.groups.resize(count);
        launch.identity.groups.resize(count);
    }
    ensure_runtime_dir(user);
    launch.inheritEnvironment = false;
    launch.env = session_environment(user, extra);
    if (launch.workdir.empty())
        launch.workdir = user.home;
    return kOk;
}

}  // namespace

std::vector<ProcessEntry> process_list() {
    std::vector<ProcessEntry> processes;
    const int rc = ext_enumproc(
        [](ExtProcessInfo* process, void* context) -> int32_t {
            static_cast<std::vector<ProcessEntry>*>(context)->emplace_back(*process);
            return 0;
        },
        &processes);
    if (rc != kOk)
        throw Exception("ext_enumproc() returned {}", rc);
    return processes;
}

std::vector<ProcessNames> process_names() {
    const auto pids = procfs::pids();
    if (pids.empty())
        throw Exception("ext_enumproc() returned {}", stepFailed(2));
    std::vector<ProcessNames> processes;
    processes.reserve(pids.size());
    for (const pid_t pid : pids) {
        ProcessNames process;
        process.pid = pid;
        process.name = executable_name(pid, procfs::exe_path(pid), process.arguments);
        if (!process.name.empty() && process.arguments.empty())
            process.arguments = procfs::arguments(pid);
        if (!process.name.empty() || !process.arguments.empty())
            processes.push_back(std::move(process));
    }
    return processes;
}

std::vector<ProcessEntry> processes_named(const std::string& imageName) {
    std::vector<ProcessEntry> named = process_list();
    named.erase(std::remove_if(named.begin(), named.end(),
                               [&](const ProcessEntry& process) {
                                   return image_name(process.name) != imageName;
                               }),
                named.end());
    return named;
}

std::optional<ProcessEntry> find_process(int64_t pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return std::nullopt;
    UserNames names;
    return with_process_info(static_cast<pid_t>(pid), names,
                             [](const ExtProcessInfo& info) { return ProcessEntry(info); });
}

std::string image_name(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

std::string own_image_name() {
    return image_name(procfs::exe_path(getpid()));
}

}  // namespace ext

int ext_enumproc(ExtProcessCallback callback, void* context) {
    if (!callback)
        return ext::kBadArguments;
    const auto pids = ext::procfs::pids();
    if (pids.empty()) {
        KLOG_DEBUG("couldn't get all processes");
        return ext::stepFailed(2);
    }
    ext::UserNames names;
    for (const pid_t pid : pids) {
        try {
            const auto go = ext::with_process_info(
                pid, names, [&](ExtProcessInfo& info) { return callback(&info, context) >= 0; });
            if (go && !*go)
                break;
        } catch (const std::exception& e) {
            KLOG_DEBUG("user callback throwed exception: {}", e.what());
            break;
        }
    }
    return ext::kOk;
}

namespace ext {
namespace {

// The caller's environment without the variables of socket activation, with those that hand the
// launch's descriptors on: LISTEN_FDS, and LISTEN_PID with room for the digits the child writes.
void hand_on_environment(Launch& launch) {
    if (launch.inheritEnvironment) {
        launch.env.clear();
        for (char** entry = environ; *entry; ++entry)
            launch.env.emplace_back(*entry);
        launch.inheritEnvironment = false;
    }
    launch.env.erase(
        std::remove_if(launch.env.begin(), launch.env.end(),
                       [](const std::string& entry) { return entry.rfind("LISTEN_", 0) == 0; }),
        launch.env.end());
    launch.env.push_back("LISTEN_FDS=" + std::to_string(launch.handOn.size()));
    launch.pidEntry = static_cast<int>(launch.env.size());
    launch.env.push_back(kListenPid + std::string(kPidDigits, '0'));
    launch.moved.assign(launch.handOn.size(), -1);
}

int popen_launch(const char* path, const char* arguments, const char* workdir, const char* env,
                 int64_t session, const std::vector<int>& handOn, ExtWinProcess** process) {
    if (!path || !*path || !arguments || !process)
        return ext::kBadArguments;
    *process = nullptr;
    ext::Launch launch;
    launch.program = path;
    if (!ext::split_arguments(arguments, launch.argv)) {
        KLOG_DEBUG("unbalanced quotes in arguments '{}'", arguments);
        return ext::kBadArguments;
    }
    launch.argv.insert(launch.argv.begin(), path);
    launch.workdir = workdir ? workdir : "";
    const std::string envText = env ? env : "";
    const auto extra = ext::split_environment(envText);
    if (session == -1) {
        launch.inheritEnvironment = extra.empty();
        launch.env = extra;
    } else if (const int rc = ext::placeInSession(session, extra, launch); rc != ext::kOk) {
        return rc;
    }
    launch.handOn = handOn;
    if (!handOn.empty())
        hand_on_environment(launch);
    std::string envLog;
    for (const auto& entry : launch.env)
        envLog += entry + ";";
    KLOG_DEBUG("calling execve('{}', '{}', '{}', '{}') in session {}", path, arguments,
               ext::shorten_for_log(envLog), launch.workdir, session);
    pid_t pid = 0;
    const int pidfd = ext::start(launch, pid);
    if (pidfd < 0)
        return pidfd;
    auto* record = new ExtWinProcess;
    record->pid = static_cast<uint32_t>(pid);
    record->handle = pidfd;
    KLOG_TRACE("new ExtWinProcess {:#x}", reinterpret_cast<uintptr_t>(record));
    *process = record;
    return ext::kOk;
}

}  // namespace

int popen_with_listeners(const char* path, const char* arguments, const char* workdir,
                         const std::vector<int>& listeners, ExtWinProcess** process) {
    return popen_launch(path, arguments, workdir, "", -1, listeners, process);
}

}  // namespace ext

int ext_popensid(const char* path, const char* arguments, const char* workdir, const char* env,
                 int64_t session, ExtWinProcess** process) {
    return ext::popen_launch(path, arguments, workdir, env, session, {}, process);
}

int ext_popen(const char* path, const char* arguments, const char* workdir, const char* env,
              ExtWinProcess** process) {
    return ext_popensid(path, arguments, workdir, env, -1, process);
}

int ext_pclose(ExtWinProcess* process, int keepRunning) {
    if (!process)
        return ext::kBadArguments;
    KLOG_TRACE("close ExtWinProcess {:#x}", reinterpret_cast<uintptr_t>(process));
    uint32_t pid;
    int pidfd;
    bool reaped;
    {
        std::lock_guard<std::mutex> lock(process->mutex);
        pid = process->pid;
        pidfd = process->handle;
        reaped = process->reaped;
        process->pid = 0;
        process->handle = -1;
    }
    KLOG_TRACE("delete ExtWinProcess {:#x}", reinterpret_cast<uintptr_t>(process));
    delete process;
    if (pidfd < 0)
        return ext::kOk;
    if (reaped) {
        close(pidfd);
        return ext::kOk;
    }
    if (!keepRunning) {
        KLOG_DEBUG("terminating process {}", pid);
        ext::pidfd_send_signal(pidfd, SIGKILL);
    }
    int exitCode = 0;
    if (ext::try_reap(pidfd, exitCode)) {
        close(pidfd);
        return ext::kOk;
    }
    if (!keepRunning)
        KLOG_DEBUG("process {} is still running", pid);
    ext::reap_later(pidfd);
    return ext::kOk;
}

int ext_pwait(ExtWinProcess* process, int timeoutMs, int* exitCode) {
    return ext_pwait_or(process, timeoutMs, nullptr, 0, exitCode);
}

int ext_pwait_or(ExtWinProcess* process, int timeoutMs, const int* wakeFds, int wakeCount,
                 int* exitCode) {
    if (!process || !exitCode || wakeCount < 0 || (wakeCount > 0 && !wakeFds))
        return ext::kBadArguments;
    int pidfd;
    {
        std::lock_guard<std::mutex> lock(process->mutex);
        if (process->handle < 0)
            return ext::kBadArguments;
        if (process->reaped) {
            *exitCode = process->exitCode;
            return ext::kOk;
        }
        pidfd = process->handle;
    }
    std::vector<pollfd> fds{{pidfd, POLLIN, 0}};
    for (int i = 0; i < wakeCount; ++i)
        fds.push_back({wakeFds[i], POLLIN, 0});
    int ready;
    do {
        ready = poll(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        KLOG_DEBUG("couldn't wait for process {} to finish, error {}", process->pid, errno);
        return ext::kSystemCallFailed;
    }
    if (ready == 0)
        return 1;
    if (fds[0].revents == 0)
        return 2;
    std::lock_guard<std::mutex> lock(process->mutex);
    if (!process->reaped) {
        if (!ext::try_reap(pidfd, process->exitCode)) {
            KLOG_DEBUG("couldn't get process {} exit code, error {}", process->pid, errno);
            return ext::kSystemCallFailed;
        }
        process->reaped = true;
    }
    *exitCode = process->exitCode;
    return ext::kOk;
}

int ext_pstatus(ExtWinProcess* process) {
    int exitCode = 0;
    return ext_pwait(process, 0, &exitCode);
}

int ext_pkill(ExtWinProcess* process) {
    if (!process)
        return ext::kBadArguments;
    std::lock_guard<std::mutex> lock(process->mutex);
    if (process->handle < 0)
        return ext::kBadArguments;
    if (process->reaped)
        return ext::kOk;
    if (ext::pidfd_send_signal(process->handle, SIGKILL) != 0) {
        KLOG_DEBUG("kill({}) failed with error {}", process->pid, errno);
        return ext::kSystemCallFailed;
    }
    return ext::kOk;
}

int64_t ext_pmemusage(ExtWinProcess* process) {
    if (!process)
        throw ext::Exception("ext_pmemusage() returned {}", ext::kBadArguments);
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(process->mutex);
        pid = static_cast<pid_t>(process->pid);
    }
    const auto status = ext::procfs::status(pid);
    if (!status) {
        KLOG_DEBUG("couldn't get process {} memory usage, error {}", pid, errno);
        return 0;
    }
    return status->residentBytes;
}

int ext_pcmdid(int64_t pid, char* buffer, int* size) {
    if (pid < 0 || !buffer || !size || *size <= 0)
        return ext::kBadArguments;
    KLOG_TRACE("get command line of pid {}", pid);
    buffer[0] = '\0';
    const auto raw = ext::procfs::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw) {
        KLOG_DEBUG("couldn't open process {}, error {}", pid, errno);
        return ext::kProcessUnreadable;
    }
    const auto arguments = ext::procfs::arguments(static_cast<pid_t>(pid));
    if (arguments.empty()) {
        KLOG_DEBUG("PEB command line is NULL");
        return ext::kNoCommandLine;
    }
    std::string text;
    for (const auto& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    const int needed = static_cast<int>(text.size()) + 1;
    if (*size < needed) {
        *size = needed;
        return ext::kBufferTooSmall;
    }
    std::memcpy(buffer, text.c_str(), static_cast<size_t>(needed));
    return ext::kOk;
}

void ext_pkillid(int64_t pid) {
    KLOG_TRACE("kill pid {}", pid);
    const int pidfd = pid > 0 ? ext::pidfd_open(static_cast<pid_t>(pid)) : -1;
    if (pidfd < 0) {
        KLOG_DEBUG("couldn't open process {}, error {}", pid, errno);
        throw ext::Exception("ext_pkillid() returned {}", ext::stepFailed(1));
    }
    const int rc = ext::pidfd_send_signal(pidfd, SIGKILL);
    const int error = errno;
    close(pidfd);
    if (rc != 0) {
        KLOG_DEBUG("couldn't terminate process {}, error {}", pid, error);
        throw ext::Exception("ext_pkillid() returned {}", ext::stepFailed(2));
    }
}

std::string processCommandLine(int64_t pid) {
    std::vector<char> buffer(1024, '\0');
    int size = static_cast<int>(buffer.size());
    int rc = ext_pcmdid(pid, buffer.data(), &size);
    if (rc == ext::kBufferTooSmall) {
        buffer.assign(static_cast<size_t>(size), '\0');
        rc = ext_pcmdid(pid, buffer.data(), &size);
    }
    if (rc < 0)
        throw ext::Exception("ext_pcmdid() returned {}", rc);
    return buffer.data();
}
