// The backend tavrinfax in a private cupsd: the device list names the monitor's port, a job
// printed with lp to a raw queue becomes one spool file in the printing user's own folder (the one
// the user's fax worker watches), byte for byte, and every job that cannot be written whole is
// held in the queue with nothing left in the folder.
#include <arpa/inet.h>
#include <cups/backend.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ext/proc/Session.h"
#include "ext/registry/RegistryStore.h"
#include "fakes/PclJobWriter.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "utils/Strings.h"
#include "utils/pcl/PclConverter.h"
#include "workers/fax/FaxWorker.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tavrin FaxPort";
constexpr const char* kQueue = "Tavrin_FaxPrinter";
constexpr const char* kDevice = "tavrinfax:/Tavrin%20FaxPort";

int freeLocalPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

// A cupsd of the test's own: configuration, spool and state in a temporary folder, listening on a
// free port of 127.0.0.1 and on a socket in that folder, with tavrinfax as its only own backend.
class PrivateCups {
  public:
    PrivateCups() {
        const std::string d = dir.path;
        for (const char* sub :
             {"conf", "spool", "tmp", "cache", "state", "log", "serverbin/backend", "system"})
            fs::create_directories(d + "/" + sub);
        ::chmod(system().c_str(), 0755);
        for (const char* sub : {"daemon", "filter", "notifier", "cgi-bin", "monitor", "driver"})
            if (fs::exists(std::string("/usr/lib/cups/") + sub))
                fs::create_directory_symlink(std::string("/usr/lib/cups/") + sub,
                                             d + "/serverbin/" + sub);
        // Installed as it is installed for real: a backend of mode 0700 runs as root.
        const std::string backend = d + "/serverbin/backend/tavrinfax";
        fs::copy_file(kvlt::binaryDir() + "/fax_printer/tavrinfax", backend);
        ::chmod(backend.c_str(), 0700);

        ext::RegistryStore hive(system() + "/registry.json", false);
        hive.setValue(kMonitorKey, "name", ext::RegValue::ofString("Tavrin FaxPort"));
        ext::RegValue driver =
            ext::RegValue::ofString(kvlt::binaryDir() + "/fax_printer/libmorsk.so");
        driver.type = ext::RegType::ExpandString;
        hive.setValue(kMonitorKey, "Driver", driver);

        socket = d + "/cups.sock";
        port = freeLocalPort();
        kvlt::writeText(d + "/conf/cupsd.conf",
                        "Listen 127.0.0.1:" + std::to_string(port) + "\nListen " + socket +
                            "\nLogLevel debug\nBrowsing Off\nWebInterface No\n"
                            "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                            "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                            "</Policy>\n");
        kvlt::writeText(d + "/conf/cups-files.conf",
                        "ServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nTempDir " + d +
                            "/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nServerBin " +
                            d + "/serverbin\nErrorLog " + d + "/log/error_log\nAccessLog " + d +
                            "/log/access_log\nPageLog " + d +
                            "/log/page_log\n"
                            "FileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n"
                            "SetEnv KORVEL_SYSTEM_DIR " +
                            system() + "\n");
        ::setenv("CUPS_SERVER", socket.c_str(), 1);

        pid = ::fork();
        if (pid == 0) {
            ::execlp("cupsd", "cupsd", "-f", "-c", (d + "/conf/cupsd.conf").c_str(), "-s",
                     (d + "/conf/cups-files.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        running = kvlt::eventually(
            [this] {
                return kvlt::commandOutput("lpstat -r 2>/dev/null") == "scheduler is running\n";
            },
            20000);
    }
    ~PrivateCups() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::unsetenv("CUPS_SERVER");
    }

    // ProgramData of the backend, as its cupsd hands it over.
    std::string system() const { return dir.path + "/system"; }
    std::string printing() const { return system() + "/Tavrin/FaxPrinter"; }

    bool addQueue(const std::string& name) const {
        return std::system(("lpadmin -p " + name + " -E -v '" + kDevice + "' -m raw 2>/dev/null")
                               .c_str()) == 0;
    }

    // Prints the file with lp as the user under the title; the job id, 0 when lp failed.
    int print(const std::string& queue, const std::string& user, const std::string& title,
              const std::string& file) const {
        const std::string out = kvlt::commandOutput("lp -d " + queue + " -U '" + user + "' -t '" +
                                                    title + "' '" + file + "' 2>&1");
        const std::smatch match = [&out] {
            std::smatch m;
            std::regex_search(out, m, std::regex("request id is [^ ]+-([0-9]+)"));
            return m;
        }();
        return match.empty() ? 0 : std::stoi(match[1]);
    }

    // The state of the job once it has left the pending and processing states (or the time-out).
    ipp_jstate_t finalState(int job) const {
        ipp_jstate_t state = IPP_JSTATE_PENDING;
        kvlt::eventually(
            [&] {
                cups_job_t* jobs = nullptr;
                const int n =
                    cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, nullptr, 0, CUPS_WHICHJOBS_ALL);
                for (int i = 0; i < n; ++i)
                    if (jobs[i].id == job)
                        state = jobs[i].state;
                cupsFreeJobs(n, jobs);
                return state != IPP_JSTATE_PENDING && state != IPP_JSTATE_PROCESSING;
            },
            60000);
        return state;
    }

    std::string errorLog() const { return kvlt::readFile(dir.path + "/log/error_log"); }

    kvlt::TempDir dir{"kvlt_cups_"};
    std::string socket;
    int port = 0;
    pid_t pid = -1;
    bool running = false;
};

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string faxJob() {
    kvl::test::PclJobWriter job;
    job.header(26, 0);
    job.rectangle(600, 100, 500, 40, 0).formFeed();
    return job.bytes();
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

class TavrinFaxCups : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a cupsd that runs its backends as root needs root";
        ASSERT_TRUE(cups.running) << cups.errorLog();
        ASSERT_TRUE(cups.addQueue(kQueue));
    }

    std::string jobFile(const std::string& name, const std::string& bytes) const {
        const std::string path = cups.dir.path + "/" + name;
        kvlt::writeText(path, bytes);
        return path;
    }

    PrivateCups cups;
};

TEST_F(TavrinFaxCups, JobBecomesTheUsersSpoolFile) {
    EXPECT_NE(kvlt::commandOutput("lpinfo -v").find(std::string("direct ") + kDevice),
              std::string::npos);

    kvlt::TestUser user("kvlt_fax1");
    ASSERT_TRUE(user.made);
    const std::string bytes = faxJob();
    const int job =
        cups.print(kQueue, user.name, "Quarterly report.docx", jobFile("job.pcl", bytes));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();

    const std::string folder = cups.printing() + "/" + user.name;
    const std::vector<std::string> names = entries(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex("[0-9]+_[A-Za-z0-9]{8}000_Quarterly report\\.docx\\.pcl")))
        << names[0];
    EXPECT_EQ(kvlt::readFile(folder + "/" + names[0]), bytes);

    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(static_cast<std::int64_t>(info.st_uid), user.uid);
    ASSERT_EQ(::stat((folder + "/" + names[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::int64_t>(info.st_uid), user.uid);
    // The levels above are open to every user's fax worker, whatever cupsd's umask.
    ASSERT_EQ(::stat(cups.printing().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    cv::setNumThreads(0);
    EXPECT_NO_THROW(
        kvl::PclConverter().convert(folder + "/" + names[0], cups.dir.path + "/j.tiff"));
}

TEST_F(TavrinFaxCups, JobOfNoLocalAccountIsHeldAndWritesNothing) {
    for (const std::string user : {"../x", "kvlt_no_such_user"}) {
        SCOPED_TRACE(user);
        const int job = cups.print(kQueue, user, "Offer", jobFile("job.pcl", faxJob()));
        ASSERT_GT(job, 0);
        EXPECT_EQ(cups.finalState(job), IPP_JSTATE_HELD);
        // Not even the printing folder was made for the job.
        EXPECT_FALSE(fs::exists(cups.system() + "/Tavrin"));
    }
}

TEST_F(TavrinFaxCups, JobThatDoesNotFitIsHeldWithNothingLeft) {
    kvlt::TestUser user("kvlt_fax2");
    ASSERT_TRUE(user.made);
    const std::string folder = cups.printing() + "/" + user.name;
    fs::create_directories(folder);
    ::chmod(cups.system().c_str(), 0755);
    const std::string options =
        "size=64k,mode=0700,uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.uid);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.uid), 0);

    const int job =
        cups.print(kQueue, user.name, "Large", jobFile("large.pcl", randomBytes(100 * 1024, 1)));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_HELD) << cups.errorLog();
    EXPECT_TRUE(entries(folder).empty());
    EXPECT_NE(cups.errorLog().find("No space left on device"), std::string::npos);
}

TEST_F(TavrinFaxCups, UnreadableJobRecordIsHeld) {
    // The backend as cupsd starts it, with a job id that is no number.
    kvlt::TestUser user("kvlt_fax4");
    ASSERT_TRUE(user.made);
    const std::string command = "DEVICE_URI='" + std::string(kDevice) + "' PRINTER=" + kQueue +
                                " KORVEL_SYSTEM_DIR='" + cups.system() + "' " + kvlt::binaryDir() +
                                "/fax_printer/tavrinfax 12x " + user.name + " Offer 1 '' " +
                                jobFile("job.pcl", faxJob()) + " 2>/dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CUPS_BACKEND_HOLD);
    EXPECT_FALSE(fs::exists(cups.printing() + "/" + user.name));
}

TEST_F(TavrinFaxCups, TwoQueuesAtOnceGiveTwoIntactFiles) {
    ASSERT_TRUE(cups.addQueue("Tavrin_FaxPrinter_2"));
    kvlt::TestUser user("kvlt_fax3");
    ASSERT_TRUE(user.made);
    const std::string first = randomBytes(6 << 20, 2);
    const std::string second = randomBytes(5 << 20, 3);
    const int a = cups.print(kQueue, user.name, "First", jobFile("first.pcl", first));
    const int b =
        cups.print("Tavrin_FaxPrinter_2", user.name, "Second", jobFile("second.pcl", second));
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_EQ(cups.finalState(a), IPP_JSTATE_COMPLETED);
    EXPECT_EQ(cups.finalState(b), IPP_JSTATE_COMPLETED);

    const std::string folder = cups.printing() + "/" + user.name;
    const std::vector<std::string> names = entries(folder);
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        const std::string content = kvlt::readFile(folder + "/" + name);
        if (kvl::endsWith(name, "_First.pcl"))
            EXPECT_TRUE(content == first) << name;
        else
            EXPECT_TRUE(kvl::endsWith(name, "_Second.pcl") && content == second) << name;
    }
}

TEST_F(TavrinFaxCups, FaxWorkerTakesThePrintedJob) {
    // The worker of this process's user, with its folder in the same machine-wide folder.
    kvlt::ScopedEnv system("KORVEL_SYSTEM_DIR", cups.system());
    cv::setNumThreads(0);
    kvl::FaxWorker::Options options;
    options.usageEvent = [](kvl::UsageEvent, const nlohmann::json&) {};
    options.settleMs = 50;
    options.watchPeriodMs = 100;
    kvl::FaxWorker worker(options);
    ASSERT_FALSE(worker.spoolFolder().empty());

    const int job = cups.print(kQueue, ext_username(), "Report", jobFile("job.pcl", faxJob()));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();
    // Converted: the job's TIFF is held for Palvane, its PCL file is gone.
    EXPECT_TRUE(kvlt::eventually([&] {
        const std::vector<std::string> names = entries(worker.spoolFolder());
        return names.size() == 1 && kvl::endsWith(names[0], "_Report.tiff");
    })) << ::testing::PrintToString(entries(worker.spoolFolder()));
}

}  // namespace
