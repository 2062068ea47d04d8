// kvlt_isolate: runs one test program in namespaces of its own, so that test programs that take
// what is otherwise machine-wide can run side by side:
//   - a network namespace with only its loopback interface (up): the product's fixed ports
//     8888..8890, abstract Unix sockets and the TCP table are the test's own;
//   - a PID namespace with /proc mounted for it (in a mount namespace of its own): the test sees
//     only its own processes, so the program's view of the running instances and of the users'
//     sessions (users with processes) holds only what the test started;
//   - /dev/shm of its own: POSIX shared memory and semaphores of fixed names;
//   - /tmp of its own: a fresh folder of the machine's /tmp mounted there, removed with all it
//     holds once the test has ended (what a program of the test left behind, a killed one's
//     files too), so that the X servers' lock files and sockets, and with them the display
//     numbers, are the test's own as well;
//   - the X servers' folder of compiled keymaps (/var/lib/xkb) of its own, in the test's /tmp: a
//     server names the keymap it compiles there by its display number, so servers of two tests on
//     the same number would overwrite each other's keymap while it is compiled and read (a
//     server that then fails to start, a layout change that fails, or one that loads the other
//     server's layout).
// A test program, or the folder it runs in, below the machine's /tmp (a checkout there) stays
// where it is: the folder of the machine's /tmp that holds it is mounted at the same place in the
// test's /tmp.
// The rest of the file system and the users stay shared; tests keep to folders (through the
// program's overrides) and user names of their own.
//
//   kvlt_isolate --probe             exit status 0 when isolation works here (root), 1 otherwise
//   kvlt_isolate <program> [args]    runs the program isolated, with its exit status
//
// Inside, the first process of the PID namespace reaps what the test leaves orphaned and, once the
// test program has ended, takes every process still left with it (the kernel ends them when it
// ends). Without the permission to isolate the program runs as it is.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <string>
#include <system_error>

namespace {

volatile pid_t forwardTo = -1;

void forward(int signal) {
    if (forwardTo > 0)
        ::kill(forwardTo, signal);
}

// Termination requests for this process go on to the child.
void forwardSignals(pid_t child) {
    forwardTo = child;
    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
}

// The status of the child as an exit status of this process: its code, or 128 + its signal.
int exitStatusOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

enum class Entered { yes, notAllowed, broken };

// Enters new network, mount and PID namespaces (the PID namespace is that of the next child).
// notAllowed (errno set) when this process may not, broken when it entered them but could not
// make them usable.
Entered enterNamespaces() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) != 0)
        return Entered::notAllowed;
    // Mounts made inside stay inside. In a chroot whose root is no mount point of its own, the
    // mounts under which this process mounts (/proc and /dev, mounted into any usable root) are
    // made private instead.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        const bool chroot = errno == EINVAL;
        for (const char* path : {"/proc", "/dev"}) {
            if (!chroot || ::mount(nullptr, path, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                std::fprintf(stderr, "kvlt_isolate: making the mounts private: %s\n",
                             std::strerror(errno));
                return Entered::broken;
            }
        }
    }
    // POSIX shared memory and semaphores (named machine-wide by the programs) of the test's own.
    if (::access("/dev/shm", F_OK) == 0 &&
        ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        std::fprintf(stderr, "kvlt_isolate: mounting /dev/shm: %s\n", std::strerror(errno));
        return Entered::broken;
    }
    if (!loopbackUp()) {
        std::fprintf(stderr, "kvlt_isolate: bringing up lo: %s\n", std::strerror(errno));
        return Entered::broken;
    }
    return Entered::yes;
}

// The folder right below the machine's /tmp that holds path ("tmp.X" for /tmp/tmp.X/a/b), empty
// when path is not below /tmp.
std::string folderBelowTmp(const std::string& path) {
    std::error_code error;
    const std::filesystem::path real = std::filesystem::weakly_canonical(path, error);
    auto part = real.begin();
    if (error || part == real.end() || *part != "/" || ++part == real.end() || *part != "tmp" ||
        ++part == real.end()) {
        return {};
    }
    return part->string();
}

// The folders of the machine's /tmp that stay visible in the test's: those of the program and of
// the folder it runs in.
std::set<std::string> keptFolders(const char* program) {
    std::set<std::string> kept;
    std::error_code error;
    for (const std::string& path :
         {std::string(program), std::filesystem::current_path(error).string()}) {
        const std::string name = folderBelowTmp(path);
        if (!name.empty())
            kept.insert(name);
    }
    return kept;
}

// Removes the test's /tmp folder (once it is no longer mounted on /tmp) with all it holds but the
// kept folders, which are mount points of the machine's own: each is unmounted and only then
// removed, and one that cannot be is left as it is, never entered. False when something is left.
bool removeTmpFolder(const std::string& folder, const std::set<std::string>& kept) {
    bool left = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (kept.count(entry.path().filename().string()) != 0) {
            ::umount2(entry.path().c_str(), MNT_DETACH);
            left = (::rmdir(entry.path().c_str()) != 0 && errno != ENOENT) || left;
            continue;
        }
        std::error_code removed;
        std::filesystem::remove_all(entry.path(), removed);
        left = left || removed;
    }
    return !error && !left && ::rmdir(folder.c_str()) == 0;
}

// The test's /tmp: a new folder of the machine's /tmp (as /tmp is, open to all with the sticky
// bit, with the X11 and ICE socket folders, and the kept folders mounted in it) mounted on /tmp
// in this mount namespace. Its path in the machine's /tmp, empty when it could not be made.
std::string mountPrivateTmp(const std::set<std::string>& kept) {
    char pattern[] = "/tmp/kvlt_tmp_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::fprintf(stderr, "kvlt_isolate: making the test's /tmp: %s\n", std::strerror(errno));
        return {};
    }
    const std::string folder = pattern;
    bool made = ::chmod(folder.c_str(), 01777) == 0;
    for (const char* socketFolder : {"/.X11-unix", "/.ICE-unix"}) {
        const std::string path = folder + socketFolder;
        made = made && ::mkdir(path.c_str(), 01777) == 0 && ::chmod(path.c_str(), 01777) == 0;
    }
    for (const std::string& name : kept) {
        const std::string path = folder + "/" + name;
        made = made && ::mkdir(path.c_str(), 0700) == 0 &&
               ::mount(("/tmp/" + name).c_str(), path.c_str(), nullptr, MS_BIND | MS_REC,
                       nullptr) == 0;
    }
    if (!made || ::mount(folder.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        std::fprintf(stderr, "kvlt_isolate: mounting the test's /tmp: %s\n", std::strerror(errno));
        removeTmpFolder(folder, kept);
        return {};
    }
    return folder;
}

// The X servers' compiled keymaps in a folder of the test's /tmp (see the top of the file). False
// when it could not be mounted; true when the machine has no such folder.
const char* const kKeymapFolder = "/var/lib/xkb";
bool mountPrivateKeymaps() {
    struct stat info {};
    if (::stat(kKeymapFolder, &info) != 0 || !S_ISDIR(info.st_mode))
        return true;
    const char* const folder = "/tmp/.kvlt-xkb";
    if (::mkdir(folder, 0755) != 0 ||
        ::mount(folder, kKeymapFolder, nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "kvlt_isolate: mounting the test's %s: %s\n", kKeymapFolder,
                     std::strerror(errno));
        return false;
    }
    return true;
}

// The test's /tmp and all it holds, once the test has ended; a process of the test that the
// kernel has not yet ended may still be writing into it, so a removal that left something is
// tried again for a while.
void removePrivateTmp(const std::string& folder, const std::set<std::string>& kept) {
    if (folder.empty())
        return;
    ::umount2(kKeymapFolder, MNT_DETACH);
    ::umount2("/tmp", MNT_DETACH);
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (removeTmpFolder(folder, kept) || ::access(folder.c_str(), F_OK) != 0)
            return;
        ::usleep(100 * 1000);
    }
    std::fprintf(stderr, "kvlt_isolate: %s could not be removed\n", folder.c_str());
}

// The first process of the PID namespace: /proc of the namespace, then the test program, then
// every orphan reaped until the program has ended.
[[noreturn]] void runAsInit(char** argv) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "kvlt_isolate: mounting /proc: %s\n", std::strerror(errno));
        std::_Exit(125);
    }
    const pid_t test = ::fork();
    if (test < 0) {
        std::fprintf(stderr, "kvlt_isolate: fork: %s\n", std::strerror(errno));
        std::_Exit(125);
    }
    if (test == 0) {
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "kvlt_isolate: %s: %s\n", argv[0], std::strerror(errno));
        std::_Exit(127);
    }
    forwardSignals(test);
    for (;;) {
        int status = 0;
        const pid_t ended = ::wait(&status);
        if (ended == test)
            std::_Exit(exitStatusOf(status));
        if (ended < 0 && errno != EINTR)
            std::_Exit(125);
    }
}

int probe() {
    const pid_t child = ::fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        if (enterNamespaces() != Entered::yes)
            std::_Exit(1);
        const pid_t init = ::fork();
        if (init < 0)
            std::_Exit(1);
        if (init == 0)
            std::_Exit(
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
                        ::getpid() == 1
                    ? 0
                    : 1);
        int status = 0;
        std::_Exit(::waitpid(init, &status, 0) == init && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0
                       ? 0
                       : 1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--probe") == 0)
        return probe();
    if (argc < 2) {
        std::fprintf(stderr, "usage: kvlt_isolate --probe | kvlt_isolate <program> [args...]\n");
        return 2;
    }
    char** command = argv + 1;
    const Entered entered = enterNamespaces();
    if (entered == Entered::broken)
        return 125;
    if (entered == Entered::notAllowed) {
        std::fprintf(stderr, "kvlt_isolate: cannot isolate (%s); running %s as it is\n",
                     std::strerror(errno), command[0]);
        ::execvp(command[0], command);
        std::fprintf(stderr, "kvlt_isolate: %s: %s\n", command[0], std::strerror(errno));
        return 127;
    }
    const std::set<std::string> kept = keptFolders(command[0]);
    const std::string privateTmp = mountPrivateTmp(kept);
    if (privateTmp.empty())
        return 125;
    if (!mountPrivateKeymaps()) {
        removePrivateTmp(privateTmp, kept);
        return 125;
    }
    const pid_t init = ::fork();
    if (init < 0) {
        std::fprintf(stderr, "kvlt_isolate: fork: %s\n", std::strerror(errno));
        removePrivateTmp(privateTmp, kept);
        return 125;
    }
    if (init == 0)
        runAsInit(command);
    forwardSignals(init);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0) {
        if (errno != EINTR) {
            removePrivateTmp(privateTmp, kept);
            return 125;
        }
    }
    removePrivateTmp(privateTmp, kept);
    const int code = exitStatusOf(status);
    // A test program killed by a signal shows as killed by it, as it would without isolation.
    if (code > 128 && code < 128 + NSIG) {
        ::signal(code - 128, SIG_DFL);
        ::raise(code - 128);
    }
    return code;
}
