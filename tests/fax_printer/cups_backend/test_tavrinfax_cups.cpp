// The backend tavrinfax in a private cupsd: the device list names the monitor's port, a job
// printed with lp to a raw queue becomes one spool file in the printing user's own folder (the one
// the user's fax worker watches), byte for byte, every job that cannot be written whole is held in
// the queue with nothing left in the folder, and no account puts a job into another's folder by
// naming that user as the job's owner.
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
#include "logging/Strings.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/PrivateCups.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "utils/pcl/PclConverter.h"
#include "utils/pcl/PclJobWriter.h"
#include "workers/fax/FaxWorker.h"

namespace fs = std::filesystem;
using kvlt::kDevice;
using kvlt::kQueue;

namespace {

std::string faxJob() {
    kvl::pcl::PclJobWriter job;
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

    // The backend run as cupsd runs it for a job of the user on the fax queue, CUPS having
    // authenticated the user; its exit code (-1 when it did not exit), what it wrote to standard
    // error in *log.
    int runBackend(const std::string& jobId, const std::string& user, const std::string& file,
                   const std::string& systemDir, std::string* log = nullptr) const {
        const std::string err = cups.dir.path + "/backend.err";
        const std::string command = "DEVICE_URI='" + std::string(kDevice) + "' PRINTER=" + kQueue +
                                    " KORVEL_SYSTEM_DIR='" + systemDir + "' AUTH_USERNAME='" +
                                    user + "' " + kvlt::binaryDir() + "/fax_printer/tavrinfax " +
                                    jobId + " '" + user + "' Offer 1 '' '" + file + "' 2>'" + err +
                                    "'";
        const int status = std::system(command.c_str());
        if (log)
            *log = kvlt::readFile(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    kvlt::PrivateCups cups;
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
    const std::vector<std::string> names = kvlt::entryNames(folder);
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
    // Every user's fax worker may pass through the printing folder, whatever cupsd's umask, but
    // only root may make anything in it: each user's folder is made for that user.
    ASSERT_EQ(::stat(cups.printing().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);

    cv::setNumThreads(0);
    EXPECT_NO_THROW(
        kvl::PclConverter().convert(folder + "/" + names[0], cups.dir.path + "/j.tiff"));
}

TEST_F(TavrinFaxCups, JobOfNoLocalAccountIsHeldAndWritesNothing) {
    // Names CUPS could have authenticated (by a password of another service) but that are no
    // local account of one path component.
    for (const std::string user : {"../x", "kvlt_no_such_user"}) {
        SCOPED_TRACE(user);
        EXPECT_EQ(runBackend("12", user, jobFile("job.pcl", faxJob()), cups.system()),
                  CUPS_BACKEND_HOLD);
        // Not even the printing folder was made for the job.
        EXPECT_FALSE(fs::exists(cups.system() + "/Tavrin"));
    }
}

TEST_F(TavrinFaxCups, OwnerNamedByTheClientIsRefused) {
    kvlt::TestUser attacker("kvlt_fax5");
    kvlt::TestUser victim("kvlt_fax6");
    ASSERT_TRUE(attacker.made && victim.made);
    const std::string job = jobFile("job.pcl", faxJob());
    const std::string victimFolder = cups.printing() + "/" + victim.name;

    // The queue authenticates who submits: a job that names another owner, root or anyone, is
    // refused, and so is one that comes over TCP without the account's password.
    struct Attempt {
        const char* what;
        std::string claimed;
        std::string server;
    };
    const Attempt attempts[] = {
        {"another user", victim.name, ""},
        {"root", "root", ""},
        {"over TCP", "", "127.0.0.1:" + std::to_string(cups.port)},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        std::string output;
        EXPECT_EQ(cups.submit(kQueue, attacker.name, a.claimed, "Spoof", job, &output, a.server), 0)
            << output;
    }
    // The user's own job still arrives.
    const int own = cups.print(kQueue, attacker.name, "Own", job);
    ASSERT_GT(own, 0);
    EXPECT_EQ(cups.finalState(own), IPP_JSTATE_COMPLETED) << cups.errorLog();
    EXPECT_EQ(kvlt::entryNames(cups.printing() + "/" + attacker.name).size(), 1u);

    // A queue that takes the name the client gives (CUPS's default policy): the job is accepted,
    // but the backend refuses an owner CUPS did not authenticate.
    ASSERT_TRUE(cups.addQueue("Tavrin_FaxPrinter_Open", "default"));
    for (const std::string& submitter : {attacker.name, std::string("root")}) {
        SCOPED_TRACE(submitter);
        const int spoofed =
            cups.submit("Tavrin_FaxPrinter_Open", submitter, victim.name, "Spoof", job);
        ASSERT_GT(spoofed, 0);
        EXPECT_EQ(cups.finalState(spoofed), IPP_JSTATE_CANCELED) << cups.errorLog();
    }
    EXPECT_NE(cups.errorLog().find("was not authenticated"), std::string::npos);
    EXPECT_TRUE(kvlt::entryNames(victimFolder).empty())
        << ::testing::PrintToString(kvlt::entryNames(victimFolder));
}

// Another account can neither make a user's folder before the user's first fax nor hold one it
// made while the printing folder of an earlier version was open to all: the user's faxes arrive
// in a folder of the user's own.
TEST_F(TavrinFaxCups, AnotherAccountCannotMakeOrHoldAUsersFolder) {
    kvlt::TestUser attacker("kvlt_fax7");
    kvlt::TestUser victim("kvlt_fax8");
    kvlt::TestUser earlier("kvlt_fax9");
    ASSERT_TRUE(attacker.made && victim.made && earlier.made);
    const std::string job = jobFile("job.pcl", faxJob());
    const auto asAttacker = [&](const std::string& command) {
        return std::system(("setpriv --reuid=" + attacker.name + " --regid=" + attacker.name +
                            " --clear-groups sh -c '" + command + "' 2>/dev/null")
                               .c_str());
    };
    const auto expectOwnFolderWithTheJob = [&](const kvlt::TestUser& user) {
        const std::string folder = cups.printing() + "/" + user.name;
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(static_cast<std::int64_t>(info.st_uid), user.uid);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        const std::vector<std::string> names = kvlt::entryNames(folder);
        ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
        EXPECT_TRUE(kvl::endsWith(names[0], "_Mine.pcl")) << names[0];
        EXPECT_EQ(kvlt::readFile(folder + "/" + names[0]), faxJob());
    };

    // The attacker's own first fax makes the printing folder; it may make nothing else there.
    const int own = cups.print(kQueue, attacker.name, "Own", job);
    ASSERT_GT(own, 0);
    ASSERT_EQ(cups.finalState(own), IPP_JSTATE_COMPLETED) << cups.errorLog();
    const std::string taken = cups.printing() + "/" + victim.name;
    EXPECT_NE(asAttacker("mkdir -m 0777 " + taken), 0);
    EXPECT_NE(asAttacker("ln -s /tmp " + taken), 0);
    EXPECT_NE(asAttacker("touch " + taken), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(taken)));
    const int mine = cups.print(kQueue, victim.name, "Mine", job);
    ASSERT_GT(mine, 0);
    EXPECT_EQ(cups.finalState(mine), IPP_JSTATE_COMPLETED) << cups.errorLog();
    expectOwnFolderWithTheJob(victim);

    // An earlier version left the printing folder open to all, and the attacker made the folder
    // of a user who had never printed, with a job of its own in it. The user's first fax closes
    // the printing folder, puts the attacker's folder aside, untouched, and arrives.
    ASSERT_EQ(::chmod(cups.printing().c_str(), 01777), 0);
    const std::string planted = cups.printing() + "/" + earlier.name;
    ASSERT_EQ(asAttacker("mkdir -m 0777 " + planted + " && echo x > " + planted +
                         "/1700000000000_Ab3dE5fG001_Spoof.pcl"),
              0);
    const int first = cups.print(kQueue, earlier.name, "Mine", job);
    ASSERT_GT(first, 0);
    EXPECT_EQ(cups.finalState(first), IPP_JSTATE_COMPLETED) << cups.errorLog();
    expectOwnFolderWithTheJob(earlier);
    struct stat info {};
    ASSERT_EQ(::stat(cups.printing().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    std::vector<std::string> aside;
    for (const std::string& name : kvlt::entryNames(cups.printing()))
        if (name.rfind(".taken-" + earlier.name + "-", 0) == 0)
            aside.push_back(name);
    ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(kvlt::entryNames(cups.printing()));
    EXPECT_EQ(kvlt::entryNames(cups.printing() + "/" + aside[0]),
              std::vector<std::string>{"1700000000000_Ab3dE5fG001_Spoof.pcl"});
    // (cupsd's log escapes the quotes.)
    const std::string log = cups.errorLog();
    EXPECT_NE(log.find("was not the folder of"), std::string::npos) << log;
    EXPECT_NE(log.find("(an entry of uid " + std::to_string(attacker.uid) + ", moved to"),
              std::string::npos)
        << log;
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
    EXPECT_TRUE(kvlt::entryNames(folder).empty());
    EXPECT_NE(cups.errorLog().find("No space left on device"), std::string::npos);
}

TEST_F(TavrinFaxCups, UnreadableJobRecordIsHeld) {
    // The backend as cupsd starts it, with a job id that is no number.
    kvlt::TestUser user("kvlt_fax4");
    ASSERT_TRUE(user.made);
    EXPECT_EQ(runBackend("12x", user.name, jobFile("job.pcl", faxJob()), cups.system()),
              CUPS_BACKEND_HOLD);
    EXPECT_FALSE(fs::exists(cups.printing() + "/" + user.name));
}

TEST_F(TavrinFaxCups, JobThatCannotBeReadLeavesNothing) {
    // The job's "file" is a folder: it opens, and its first read fails.
    kvlt::TestUser user("kvlt_fax4");
    ASSERT_TRUE(user.made);
    const std::string unreadable = cups.dir.path + "/folder.pcl";
    fs::create_directory(unreadable);
    std::string log;
    EXPECT_EQ(runBackend("12", user.name, unreadable, cups.system(), &log), CUPS_BACKEND_HOLD);
    EXPECT_NE(log.find("couldn't read the job"), std::string::npos) << log;
    EXPECT_TRUE(kvlt::entryNames(cups.printing() + "/" + user.name).empty())
        << ::testing::PrintToString(kvlt::entryNames(cups.printing() + "/" + user.name));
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
    const std::vector<std::string> names = kvlt::entryNames(folder);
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
    // Before the first fax the printing folder is not there yet: the worker finds its folder
    // once the backend has made it.
    kvl::FaxWorker worker(options);
    EXPECT_TRUE(worker.spoolFolder().empty());

    const int job = cups.print(kQueue, ext_username(), "Report", jobFile("job.pcl", faxJob()));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();
    // Converted: the job's TIFF is held for Palvane, its PCL file is gone.
    EXPECT_TRUE(kvlt::eventually([&] {
        if (worker.spoolFolder().empty())
            return false;
        const std::vector<std::string> names = kvlt::entryNames(worker.spoolFolder());
        return names.size() == 1 && kvl::endsWith(names[0], "_Report.tiff");
    })) << ::testing::PrintToString(kvlt::entryNames(worker.spoolFolder()));
}

}  // namespace
