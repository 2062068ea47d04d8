// Processes and sessions against the system's own view: ps for the process list, a user created
// here for starts in a user's session, /proc for zombies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "ext/Result.h"
#include "ext/linux/ProcFs.h"
#include "ext/proc/ExitStatus.h"
#include "ext/proc/Process.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "support/Command.h"
#include "support/PeerProcess.h"
#include "support/Poll.h"
#include "support/Processes.h"
#include "support/TestShell.h"
#include "support/XvfbServer.h"

namespace {

// ps shows control characters of a command line as blanks or "?": compare texts that way.
std::string psVisible(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '?')
            c = ' ';
    }
    return text;
}

std::map<int64_t, ProcessEntry> enumerate() {
    std::map<int64_t, ProcessEntry> processes;
    EXPECT_EQ(0, ext_enumproc(
                     [](ExtProcessInfo* info, void* context) -> int32_t {
                         static_cast<std::map<int64_t, ProcessEntry>*>(context)->emplace(
                             static_cast<int64_t>(info->pid), ProcessEntry(*info));
                         return 0;
                     },
                     &processes));
    return processes;
}

// Every process's command line now ("" when it cannot be read).
std::map<int64_t, std::string> commandLines(const std::map<int64_t, ProcessEntry>& processes) {
    std::map<int64_t, std::string> lines;
    for (const auto& entry : processes) {
        try {
            lines[entry.first] = processCommandLine(entry.first);
        } catch (const ext::Exception&) {
            lines[entry.first] = "";
        }
    }
    return lines;
}

std::vector<pid_t> zombieChildren() {
    std::vector<pid_t> zombies;
    for (const pid_t pid : ext::procfs::pids()) {
        const auto stat = ext::procfs::read_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat)
            continue;
        // pid (comm) state ppid ...
        std::istringstream rest(stat->substr(stat->rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == getpid())
            zombies.push_back(pid);
    }
    return zombies;
}

struct Started {
    ExtWinProcess* process = nullptr;
    ~Started() {
        if (process)
            ext_pclose(process, 0);
    }
};

int waitExit(ExtWinProcess* process) {
    int code = -1;
    EXPECT_EQ(0, ext_pwait(process, 30000, &code));
    return code;
}

TEST(ExtProcess, EnumerationAgreesWithPs) {
    // Processes that outlive the ps run, for a comparison also where little else runs (a test
    // alone in a namespace of its own).
    std::vector<std::unique_ptr<kvlt::Peer>> sleepers;
    for (int i = 0; i < 4; ++i)
        sleepers.push_back(std::make_unique<kvlt::Peer>(std::vector<std::string>{"sleep", "60"}));
    const auto before = enumerate();
    const auto linesBefore = commandLines(before);
    const std::string ps = kvlt::commandOutput("ps -eo pid=,ppid=,user:64=,args=");
    const auto after = enumerate();
    const auto linesAfter = commandLines(after);
    std::istringstream lines(ps);
    std::string line;
    int compared = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int64_t pid = 0, ppid = 0;
        std::string user;
        words >> pid >> ppid >> user;
        std::string args;
        std::getline(words, args);
        args.erase(0, args.find_first_not_of(' '));
        const auto a = before.find(pid);
        const auto b = after.find(pid);
        if (a == before.end() || b == after.end() || a->second.owner != b->second.owner ||
            a->second.ppid != b->second.ppid)
            continue;  // started, ended or changed around the ps run
        ++compared;
        EXPECT_EQ(ppid, b->second.ppid) << line;
        EXPECT_EQ(user, b->second.owner) << line;
        if (args.empty() || args.front() == '[')
            continue;  // kernel threads have no command line
        const auto lineBefore = linesBefore.find(pid);
        const auto lineAfter = linesAfter.find(pid);
        if (lineBefore == linesBefore.end() || lineAfter == linesAfter.end() ||
            lineBefore->second != lineAfter->second || lineAfter->second.empty())
            continue;  // executed another program or ended around the ps run
        EXPECT_EQ(psVisible(args), psVisible(lineAfter->second)) << line;
    }
    EXPECT_GT(compared, 3);
    const auto self = after.find(getpid());
    ASSERT_NE(self, after.end());
    const std::string exe = ext::procfs::exe_path(getpid());
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), self->second.name);
    EXPECT_EQ(static_cast<int64_t>(ext_getsid()), self->second.sessionId);
}

TEST(ExtProcess, ImageNameIsNotCutLikeComm) {
    kvlt::ShellDir folder;
    const std::string program = folder.path("kvl_sleeper_with_a_long_image_name");
    ASSERT_EQ(0, system(("cp /bin/sleep " + program).c_str()));
    Started child;
    ASSERT_EQ(0, ext_popen(program.c_str(), "30", nullptr, nullptr, &child.process));
    ASSERT_TRUE(
        kvlt::eventually([&] { return ext::procfs::exe_path(child.process->pid) == program; }));
    const auto processes = enumerate();
    const auto entry = processes.find(child.process->pid);
    ASSERT_NE(entry, processes.end());
    EXPECT_EQ("kvl_sleeper_with_a_long_image_name", entry->second.name);
    EXPECT_EQ(getpid(), entry->second.ppid);
    // A replaced executable keeps its name (the kernel marks the link " (deleted)").
    ASSERT_EQ(0, unlink(program.c_str()));
    EXPECT_EQ(program, ext::procfs::exe_path(child.process->pid));
    ext_pclose(child.process, 0);
    child.process = nullptr;
}

TEST(ExtProcess, CallbackStopsEnumeration) {
    int calls = 0;
    EXPECT_EQ(0, ext_enumproc(
                     [](ExtProcessInfo*, void* context) -> int32_t {
                         return ++*static_cast<int*>(context) == 2 ? -1 : 0;
                     },
                     &calls));
    EXPECT_EQ(2, calls);
    calls = 0;
    EXPECT_EQ(0, ext_enumproc(
                     [](ExtProcessInfo*, void* context) -> int32_t {
                         ++*static_cast<int*>(context);
                         throw std::runtime_error("stop");
                     },
                     &calls));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(ext::kBadArguments, ext_enumproc(nullptr, nullptr));
    EXPECT_EQ(ext::kBadArguments, ext_enumsid(nullptr, nullptr));
}

TEST(ExtProcess, WaitTimesOutThenReportsKill) {
    Started child;
    ASSERT_EQ(0, ext_popen("/bin/sleep", "30", nullptr, nullptr, &child.process));
    int code = 0;
    EXPECT_EQ(1, ext_pwait(child.process, 50, &code));
    EXPECT_EQ(1, ext_pstatus(child.process));
    EXPECT_GT(ext_pmemusage(child.process), 0);
    EXPECT_EQ(0, ext_pkill(child.process));
    EXPECT_EQ(ext::exit_status_of_signal(SIGKILL), waitExit(child.process));
    EXPECT_EQ(ext::exit_status_of_signal(SIGKILL), waitExit(child.process));  // kept
    EXPECT_EQ(0, ext_pstatus(child.process));
    EXPECT_EQ(ext::kBadArguments, ext_pstatus(nullptr));
}

TEST(ExtProcess, ExitStatusesAreEightBit) {
    struct Case {
        const char* script;
        int expected;
    } cases[] = {{"-c 'exit 0'", 0},
                 {"-c 'exit 777'", ext::kExitAlreadyRunning},
                 {"-c 'exit 255'", ext::kExitFailure}};
    for (const auto& c : cases) {
        Started child;
        ASSERT_EQ(0, ext_popen("/bin/sh", c.script, nullptr, nullptr, &child.process)) << c.script;
        EXPECT_EQ(c.expected, waitExit(child.process)) << c.script;
    }
    EXPECT_EQ(9, ext::kExitAlreadyRunning);
    EXPECT_EQ(255, ext::kExitFailure);
}

TEST(ExtProcess, EnvironmentTextAndArguments) {
    struct Case {
        const char* text;
        std::vector<std::string> entries;
    } cases[] = {{"A=1;PATH=C:\\x;C:\\y;B=2", {"A=1", "PATH=C:\\x;C:\\y", "B=2"}},
                 {"X=a;b;Y=c", {"X=a;b", "Y=c"}},
                 {"A=1;", {"A=1"}},
                 {"X=a;;b;Y=c", {"X=a;;b", "Y=c"}},
                 {"", {}}};
    for (const auto& c : cases)
        EXPECT_EQ(c.entries, ext::split_environment(c.text)) << c.text;

    struct Split {
        const char* text;
        std::vector<std::string> words;
    } splits[] = {{"", {}},
                  {"  a\tb  ", {"a", "b"}},
                  {"a '' b", {"a", "", "b"}},
                  {"-c 'a \"b c\"' d", {"-c", "a \"b c\"", "d"}},
                  {"\"x \\\" \\n\" y\\ z", {"x \" \\n", "y z"}},
                  {"--delay=5", {"--delay=5"}}};
    for (const auto& c : splits) {
        std::vector<std::string> words;
        EXPECT_TRUE(ext::split_arguments(c.text, words)) << c.text;
        EXPECT_EQ(c.words, words) << c.text;
    }
    std::vector<std::string> words;
    EXPECT_FALSE(ext::split_arguments("'open", words));

    kvlt::ShellDir dir;
    const char* folder = dir.root().c_str();
    const std::string out = dir.path("env");
    // The child gets exactly the given variable, the quoted argument as one word, and the folder.
    Started child;
    const std::string args = "-c 'xargs -0 -n1 </proc/$$/environ >" + out + "; pwd >>" + out +
                             "; echo \"$0|$1\" >>" + out + "' 'two words' x";
    ASSERT_EQ(0, ext_popen("/bin/sh", args.c_str(), folder, "A=1;B=x;y", &child.process));
    EXPECT_EQ(0, waitExit(child.process));
    EXPECT_EQ("A=1\nB=x;y\n" + std::string(folder) + "\ntwo words|x\n", kvlt::readFile(out));
}

TEST(ExtProcess, StartFailuresLeaveNothing) {
    ExtWinProcess* process = reinterpret_cast<ExtWinProcess*>(1);
    EXPECT_EQ(ext::stepFailed(6),
              ext_popen("/nonexistent/program", "", nullptr, nullptr, &process));
    EXPECT_EQ(nullptr, process);
    EXPECT_EQ(ext::stepFailed(6),
              ext_popen("/bin/true", "", "/nonexistent/folder", nullptr, &process));
    EXPECT_EQ(ext::kBadArguments, ext_popen("", "", nullptr, nullptr, &process));
    EXPECT_EQ(ext::kBadArguments, ext_popen("/bin/true", nullptr, nullptr, nullptr, &process));
    EXPECT_EQ(ext::kBadArguments, ext_popen("/bin/true", "'x", nullptr, nullptr, &process));
    EXPECT_EQ(ext::kBadArguments, ext_pclose(nullptr, 0));
    EXPECT_TRUE(zombieChildren().empty());
}

TEST(ExtProcess, DetachedStartReportsTheSystemError) {
    int error = 0;
    EXPECT_EQ(ext::stepFailed(6), ext::spawn_detached({"kvlt-no-such-program"}, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(0, ext::spawn_detached({"true"}, &error));
}

TEST(ExtProcess, EnvironmentReferencesExpandWithoutCutting) {
    ::setenv("KVLT_PROC_A", "alpha", 1);
    ::setenv("KVLT_PROC_EMPTY", "", 1);
    ::unsetenv("KVLT_PROC_UNSET");
    const struct {
        std::string text;
        std::string expanded;
    } cases[] = {
        {"%KVLT_PROC_A%/bin", "alpha/bin"},
        {"x%KVLT_PROC_EMPTY%y", "xy"},
        {"%KVLT_PROC_UNSET%", "%KVLT_PROC_UNSET%"},
        {"%KVLT_PROC_UNSET%KVLT_PROC_A%", "%KVLT_PROC_UNSETalpha"},
        {"100% sure", "100% sure"},
        {"%%", "%%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_TRUE(ext::expand_environment(c.text, 4095, out)) << c.text;
        EXPECT_EQ(out, c.expanded) << c.text;
    }
    std::string out = "untouched";
    EXPECT_TRUE(ext::expand_environment("%KVLT_PROC_A%", 5, out));
    EXPECT_FALSE(ext::expand_environment("%KVLT_PROC_A%!", 5, out));
    EXPECT_EQ(out, "alpha");
    // The euro sign is one UTF-16 unit, a character beyond the BMP two.
    EXPECT_EQ(ext::utf16_length("a\u20ac"), 2u);
    EXPECT_EQ(ext::utf16_length("\xf0\x9f\x98\x80"), 2u);
    EXPECT_FALSE(ext::expand_environment("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3, out));
}

TEST(ExtProcess, CommandLineBufferAndKillById) {
    Started child;
    ASSERT_EQ(0, ext_popen("/bin/sleep", "30", nullptr, nullptr, &child.process));
    const int64_t pid = child.process->pid;
    ASSERT_TRUE(kvlt::eventually([&] { return ext::procfs::exe_path(pid) == "/usr/bin/sleep"; }));
    char small[4];
    int size = sizeof small;
    EXPECT_EQ(ext::kBufferTooSmall, ext_pcmdid(pid, small, &size));
    EXPECT_EQ(static_cast<int>(sizeof "/bin/sleep 30"), size);
    EXPECT_EQ("/bin/sleep 30", processCommandLine(pid));
    ext_pkillid(pid);
    EXPECT_EQ(ext::exit_status_of_signal(SIGKILL), waitExit(child.process));
    // Reaped: the id names no process any more.
    try {
        ext_pkillid(pid);
        FAIL() << "killing an ended process succeeded";
    } catch (const ext::Exception& e) {
        EXPECT_STREQ("ext_pkillid() returned -10001", e.what());
    }
    EXPECT_EQ(ext::stepFailed(1), ext_pcmdid(pid, small, &size));
}

TEST(ExtProcess, NoZombiesAfterChildrenExit) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        ExtWinProcess* process = nullptr;
        ASSERT_EQ(0, ext_popen("/bin/sh", i % 2 ? "-c 'exit 3'" : "-c 'sleep 0.3'", nullptr,
                               nullptr, &process));
        pids.push_back(static_cast<pid_t>(process->pid));
        ASSERT_EQ(0, ext_pclose(process, 1));  // left running, nobody waits
    }
    ExtWinProcess* killed = nullptr;
    ASSERT_EQ(0, ext_popen("/bin/sleep", "30", nullptr, nullptr, &killed));
    pids.push_back(static_cast<pid_t>(killed->pid));
    ASSERT_EQ(0, ext_pclose(killed, 0));
    ASSERT_EQ(0, ext::spawn_detached({"true"}));
    EXPECT_TRUE(kvlt::eventually([&] {
        for (const pid_t pid : pids) {
            if (access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
                return false;
        }
        return zombieChildren().empty();
    }));
}

// A user made for this test, with a process of its own so that it has a session, and a
// supplementary group.
class UserSession : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create users";
        char folder[] = "/tmp/kvl_proc_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(folder));
        folder_ = folder;
        chmod(folder, 0755);
        home_ = folder_ + "/home";
        account_ = std::make_unique<kvlt::TestUser>("kvlt_proc_1", home_, "-s /bin/sh");
        ASSERT_TRUE(account_->made);
        user_ = account_->name;
        uid_ = static_cast<int>(account_->uid);
        gid_ = static_cast<int>(account_->gid);
        ASSERT_EQ(0, ::mkdir(home_.c_str(), 0755));
        ASSERT_EQ(0, ::chown(home_.c_str(), uid_, gid_));
        // The group is the test's own: made and removed while the account's lock is held.
        group_ = "kvlt_proc_g1";
        removeGroup();
        ASSERT_EQ(0, kvlt::runAccountTool(std::string("groupadd ") + group_));
        ASSERT_EQ(0, kvlt::runAccountTool("usermod -a -G " + group_ + " " + user_));
        groupId_ = std::stoi(
            kvlt::commandOutput(std::string("getent group ") + group_ + " | cut -d: -f3"));
        ASSERT_GE(uid_, 1000);
        session_ = uid_ - 999;
    }

    void TearDown() override {
        if (sleeper_)
            ext_pclose(sleeper_, 0);
        if (account_) {
            system((std::string("pkill -KILL -u ") + user_ + " 2>/dev/null").c_str());
            removeGroup();
            account_.reset();
        }
        if (!folder_.empty())
            system(("rm -rf " + folder_).c_str());
    }

    void removeGroup() { kvlt::runAccountTool(std::string("groupdel ") + group_ + " 2>/dev/null"); }

    // Gives the user a running process with a display in its environment: its session, a Wayland
    // one with XWayland's display.
    void startSleeper() {
        const std::string args = std::string("-u ") + user_ +
                                 " -- env DISPLAY=:77 XDG_SESSION_TYPE=wayland"
                                 " WAYLAND_DISPLAY=wayland-7 sleep 120";
        ASSERT_EQ(0, ext_popen("/usr/sbin/runuser", args.c_str(), nullptr, nullptr, &sleeper_));
        ASSERT_TRUE(kvlt::eventually([&] {
            ext::SessionUser user;
            return ext::session_user(static_cast<uint32_t>(session_), user) &&
                   user.display == ":77";
        }));
    }

    std::unique_ptr<kvlt::TestUser> account_;
    std::string user_, group_;
    std::string folder_, home_;
    int uid_ = 0, gid_ = 0, groupId_ = 0;
    int64_t session_ = 0;
    ExtWinProcess* sleeper_ = nullptr;
};

TEST(ExtSession, InactiveSessionsAreRefused) {
    // Session 0 is the system side and a uid nobody has has no session.
    for (const int64_t session : {int64_t{0}, int64_t{-2}, int64_t{58000}}) {
        ExtWinProcess* process = nullptr;
        EXPECT_EQ(ext::stepFailed(1),
                  ext_popensid("/bin/true", "", nullptr, nullptr, session, &process));
        EXPECT_EQ(nullptr, process);
    }
}

// Only root is the system side; the other accounts below the first user's uid, and nobody, run
// daemons that are no one's session, not the system side's.
TEST(ExtSession, OnlyRootIsSessionZeroAndDaemonAccountsHaveNoSession) {
    const struct {
        uint32_t uid;
        int64_t session;
    } cases[] = {{0, 0},    {1, -1},     {7, -1},        {999, -1},
                 {1000, 1}, {1500, 501}, {65533, 64534}, {65534, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.session, ext::session_of_uid(c.uid)) << c.uid;

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as nobody";
    ExtWinProcess* nobody = nullptr;
    ASSERT_EQ(0, ext_popen("/usr/bin/setpriv",
                           "--reuid=nobody --regid=nogroup --clear-groups /bin/sleep 30", nullptr,
                           nullptr, &nobody));
    const int64_t pid = nobody->pid;
    ASSERT_TRUE(kvlt::eventually([&] {
        const auto process = ext::find_process(pid);
        return process && process->uid == 65534 && process->name == "sleep";
    }));
    EXPECT_EQ(-1, ext::session_of_pid(pid));
    EXPECT_EQ(-1, ext::find_process(pid)->sessionId);
    EXPECT_EQ("", ext::find_process(pid)->user);
    ext_pclose(nobody, 0);
    EXPECT_EQ(0, ext::session_of_pid(getpid()));
}

TEST_F(UserSession, ChildRunsAsTheUserOnly) {
    startSleeper();

    std::vector<ExtSessionInfo> sessions;
    ASSERT_EQ(0, ext_enumsid(
                     [](ExtSessionInfo* info, void* context) -> int32_t {
                         static_cast<std::vector<ExtSessionInfo>*>(context)->push_back(*info);
                         return 0;
                     },
                     &sessions));
    bool listed = false;
    for (const auto& s : sessions)
        listed |= s.sessionId == static_cast<uint64_t>(session_) && std::string(s.user) == user_;
    EXPECT_TRUE(listed);

    const std::string out = home_ + "/report";
    const std::string script =
        "-c 'exec >" + out +
        "; id -u; id -g; id -G; pwd; grep -E \"^(Uid|Gid|CapEff):\" /proc/self/status;"
        " env | grep -E \"^(HOME|USER|LOGNAME|XDG_RUNTIME_DIR|DISPLAY|EXTRA|XDG_SESSION_TYPE|"
        "WAYLAND_DISPLAY)=\" | sort'";
    ExtWinProcess* process = nullptr;
    ASSERT_EQ(0, ext_popensid("/bin/sh", script.c_str(), nullptr, "EXTRA=1", session_, &process));
    int code = -1;
    EXPECT_EQ(0, ext_pwait(process, 30000, &code));
    EXPECT_EQ(0, code);
    ext_pclose(process, 0);

    const std::string uid = std::to_string(uid_), gid = std::to_string(gid_);
    std::vector<std::string> groups{gid, std::to_string(groupId_)};
    std::sort(groups.begin(), groups.end());
    const std::string expected =
        uid + "\n" + gid + "\n" + groups[0] + " " + groups[1] + "\n" + home_ + "\n" + "Uid:\t" +
        uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n" + "Gid:\t" + gid + "\t" + gid + "\t" +
        gid + "\t" + gid + "\n" + "CapEff:\t0000000000000000\n" +
        "DISPLAY=:77\nEXTRA=1\nHOME=" + home_ + "\nLOGNAME=" + user_ + "\nUSER=" + user_ +
        "\nWAYLAND_DISPLAY=wayland-7" + "\nXDG_RUNTIME_DIR=/run/user/" + uid +
        "\nXDG_SESSION_TYPE=wayland\n";
    std::string report = kvlt::readFile(out);
    // id -G lists the primary group first; put both in order for the comparison.
    std::istringstream lines(report);
    std::string l1, l2, l3, rest;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, rest, '\0');
    std::istringstream groupWords(l3);
    std::vector<std::string> reported{std::istream_iterator<std::string>(groupWords), {}};
    std::sort(reported.begin(), reported.end());
    std::string sortedGroups;
    for (const auto& g : reported)
        sortedGroups += (sortedGroups.empty() ? "" : " ") + g;
    EXPECT_EQ(expected, l1 + "\n" + l2 + "\n" + sortedGroups + "\n" + rest);

    struct stat runtime {};
    ASSERT_EQ(0, stat(("/run/user/" + uid).c_str(), &runtime));
    EXPECT_EQ(static_cast<uid_t>(uid_), runtime.st_uid);
    EXPECT_EQ(0700u, runtime.st_mode & 0777);
    system(("rm -rf /run/user/" + uid).c_str());
}

}  // namespace

// The C++ face agrees with the walk: the list, one process by id, and image names.
TEST(ExtProcessList, ListFindAndImageNames) {
    const std::string exe = ext::procfs::exe_path(getpid());
    const auto processes = ext::process_list();
    ASSERT_FALSE(processes.empty());
    EXPECT_TRUE(
        std::is_sorted(processes.begin(), processes.end(),
                       [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; }));
    const auto self = ext::find_process(getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(exe, self->imagePath);
    EXPECT_EQ(static_cast<int64_t>(getppid()), self->ppid);
    EXPECT_EQ(geteuid(), self->uid);
    const auto listed = std::find_if(processes.begin(), processes.end(),
                                     [](const ProcessEntry& p) { return p.pid == getpid(); });
    ASSERT_NE(processes.end(), listed);
    EXPECT_EQ(self->name, listed->name);
    EXPECT_EQ(self->owner, listed->owner);
    EXPECT_EQ(self->sessionId, listed->sessionId);
    EXPECT_EQ(exe, listed->imagePath);
    EXPECT_FALSE(ext::find_process(-1).has_value());
    EXPECT_FALSE(ext::find_process(0).has_value());
    EXPECT_FALSE(ext::find_process(int64_t{1} << 40).has_value());

    EXPECT_EQ(ext::image_name(exe), ext::own_image_name());
    const auto named = ext::processes_named(ext::own_image_name());
    EXPECT_TRUE(std::any_of(named.begin(), named.end(),
                            [](const ProcessEntry& p) { return p.pid == getpid(); }));
    const struct {
        const char* path;
        const char* name;
    } cases[] = {{"/usr/bin/Korvel", "korvel"}, {"korvel", "korvel"}, {"/opt/x/", ""}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(c.name, ext::image_name(c.path)) << c.path;
}

// The walk of names only gives each process the name the full list gives it, with its arguments
// (a long image name whole, not cut like the kernel's short name), and leaves out kernel threads.
TEST(ExtProcessList, TheWalkOfNamesAgreesWithTheList) {
    kvlt::ShellDir folder;
    const std::string program = folder.path("kvl_sleeper_with_a_long_image_name");
    ASSERT_EQ(0, system(("cp /bin/sleep " + program).c_str()));
    Started child;
    ASSERT_EQ(0, ext_popen(program.c_str(), "30", nullptr, nullptr, &child.process));
    const auto pid = static_cast<std::int64_t>(child.process->pid);
    ASSERT_TRUE(kvlt::eventually([&] { return ext::procfs::exe_path(pid) == program; }));
    const auto names = ext::process_names();
    EXPECT_TRUE(std::is_sorted(
        names.begin(), names.end(),
        [](const ext::ProcessNames& a, const ext::ProcessNames& b) { return a.pid < b.pid; }));
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), [](const ext::ProcessNames& p) {
        return p.name.empty() && p.arguments.empty();
    }));
    const auto named = [&](std::int64_t id) {
        return std::find_if(names.begin(), names.end(),
                            [&](const ext::ProcessNames& p) { return p.pid == id; });
    };
    const auto sleeper = named(pid);
    ASSERT_NE(names.end(), sleeper);
    EXPECT_EQ("kvl_sleeper_with_a_long_image_name", sleeper->name);
    EXPECT_EQ((std::vector<std::string>{program, "30"}), sleeper->arguments);
    const auto self = named(getpid());
    ASSERT_NE(names.end(), self);
    EXPECT_EQ(ext::find_process(getpid())->name, self->name);
    EXPECT_EQ(ext::process_arguments(getpid()), self->arguments);
    // kthreadd, where the system shows it: no executable and no arguments.
    if (ext::procfs::exe_path(2).empty() && ext::process_arguments(2).empty() &&
        ext::find_process(2).has_value()) {
        EXPECT_EQ(names.end(), named(2));
    }
}

// What a process's status tells: its short name, its state (a child that ended and is not reaped
// yet is a zombie), the process tracing it and its ids.
TEST(ExtProcessList, StatusTellsNameStateTracerAndIds) {
    const auto self = ext::procfs::status(getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->tracerPid, 0);
    EXPECT_FALSE(ext::tracer_attached());
    EXPECT_EQ(self->realUid, getuid());
    EXPECT_EQ(self->realGid, getgid());
    EXPECT_EQ(self->ppid, getppid());

    pid_t child = 0;
    ASSERT_EQ(ext::spawn_child({"sleep", "600"}, ext::SpawnOptions(), &child), 0);
    const auto childStatus = [&] { return ext::procfs::status(child); };
    EXPECT_TRUE(kvlt::eventually([&] {
        const auto status = childStatus();
        return status && status->name == "sleep" && status->state == 'S';
    }));
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(childStatus()->tracerPid, getpid());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(kvlt::eventually([&] {
        const auto status = childStatus();
        return status && status->state == 'Z';
    }));
    EXPECT_EQ(childStatus()->name, "sleep");
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(childStatus().has_value());
}
