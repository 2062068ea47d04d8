// The fax printer's installation and removal as the run modes do them, in a private cupsd that
// the program starts itself through its direct spooler control: a clean install gives the queue,
// the PPD and the monitor's key, a PDF printed to the queue becomes a spool file whose pages match
// ghostscript's own fax rendering, reinstalling over a full installation works, removing twice
// succeeds twice with the scheduler still answering, and a queue whose name differs only in
// letter case is never touched. The queue authenticates who submits a job, so that no account
// prints into another's folder; a failed installation takes back what it wrote, and the sources
// are installed as they were checked. A user's fax worker makes its own folder in the shared
// printing folder, and refuses one that somebody else made first. A reinstall that fails after
// the removal before it could not take the old queue away leaves that queue working.
#include <cups/cups.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "ext/registry/RegistryStore.h"
#include "fakes/SampleFaxDocument.h"
#include "logging/Strings.h"
#include "support/Command.h"
#include "support/FaxPages.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/PrivateCups.h"
#include "support/Processes.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"
#include "utils/pcl/PclConverter.h"
#include "workers/fax/FaxWorker.h"

namespace fs = std::filesystem;
using kvlt::kMonitorKey;
using kvlt::kQueue;

namespace {

constexpr const char* kDsDriverKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\Tavrin_FaxPrinter\\DsDriver";

struct ModeResult {
    int exitCode = -1;
    std::string output;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The queue's operation policy as the scheduler reports it ("" when it does not answer).
std::string operationPolicy(const std::string& queue) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    const std::string uri = "ipp://localhost/printers/" + queue;
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-op-policy");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    std::string policy;
    if (ipp_attribute_t* a = ippFindAttribute(response, "printer-op-policy", IPP_TAG_NAME))
        policy = ippGetString(a, 0, nullptr);
    ippDelete(response);
    return policy;
}

// The keys below a key of the machine's hive, one path a line.
std::string keysUnder(const ext::RegistryStore& hive, const std::string& key) {
    std::vector<std::string> subkeys;
    if (hive.enumSubkeys(key, &subkeys) != 0)
        return {};
    std::string all;
    for (const std::string& subkey : subkeys)
        all += key + "\\" + subkey + "\n" + keysUnder(hive, key + "\\" + subkey);
    return all;
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class FaxPrinterSetup : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "installing a printer into cupsd needs root";
        fs::create_directories(run.path);
    }

    void TearDown() override { kvlt::PrivateCups::stopStartedCupsd(run.path + "/run"); }

    ModeResult runMode(const std::string& mode,
                       const std::string& program = kvlt::binaryDir() + "/korvel") const {
        const std::string out = run.path + "/" + mode + ".out";
        const int status =
            std::system(fmt::format("'{}' --{} >'{}' 2>&1", program, mode, out).c_str());
        ModeResult result;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = kvlt::readFile(out);
        return result;
    }

    ext::RegistryStore machineHive() const {
        return ext::RegistryStore(cups.system() + "/registry.json", false);
    }

    bool schedulerRunning() const {
        return kvlt::commandOutput("lpstat -r 2>/dev/null") == "scheduler is running\n";
    }

    std::string path(const std::string& name) const { return run.path + "/" + name; }

    kvlt::PrivateCups cups{"debug", false};
    kvlt::TempDir run{"kvlt_faxsetup_"};
    kvlt::ScopedEnv systemDir{"KORVEL_SYSTEM_DIR", cups.system()};
    kvlt::ScopedEnv runtimeDir{"KORVEL_SYSTEM_RUNTIME_DIR", run.path + "/run"};
    kvlt::ScopedEnv cupsdConf{"KORVEL_CUPSD_CONF", cups.cupsdConf()};
    kvlt::ScopedEnv cupsFilesConf{"KORVEL_CUPS_FILES_CONF", cups.cupsFilesConf()};
    kvlt::ScopedEnv serverBin{"CUPS_SERVERBIN", cups.serverBin()};
    kvlt::ScopedEnv dataDir{"CUPS_DATADIR", cups.dataDir()};
};

TEST_F(FaxPrinterSetup, InstallPrintReinstallAndRemoveTwice) {
    const ModeResult install = runMode("install_faxprinter");
    ASSERT_EQ(install.exitCode, 0) << install.output << cups.errorLog();
    ASSERT_TRUE(schedulerRunning());
    EXPECT_TRUE(contains(kvlt::commandOutput("lpstat -v"),
                         "device for Tavrin_FaxPrinter: tavrinfax:/Tavrin%20FaxPort"));
    EXPECT_TRUE(contains(kvlt::commandOutput("lpinfo -m"), "Tavrin_FaxPrinter.ppd"));
    EXPECT_TRUE(
        contains(kvlt::commandOutput("lpoptions -p Tavrin_FaxPrinter"), "printer-is-shared=false"));
    EXPECT_TRUE(contains(kvlt::commandOutput("lpstat -l -p Tavrin_FaxPrinter"),
                         "Description: Tavrin FaxPrinter"));

    const std::string library = cups.serverBin() + "/tavrin/libmorsk.so";
    ext::RegValue value;
    ASSERT_EQ(machineHive().getValue(kMonitorKey, "name", ext::kRegAnyType, &value), 0);
    EXPECT_EQ(value.type, ext::RegType::ExpandString);
    EXPECT_EQ(value.text, "Tavrin FaxPort");
    ASSERT_EQ(machineHive().getValue(kMonitorKey, "Driver", ext::kRegAnyType, &value), 0);
    EXPECT_EQ(value.type, ext::RegType::ExpandString);
    EXPECT_EQ(value.text, library);
    ASSERT_EQ(machineHive().getValue(kDsDriverKey, "printMediaReady", ext::kRegAnyType, &value), 0);
    EXPECT_EQ(value.text, "A4");
    EXPECT_EQ(modeOf(cups.serverBin() + "/backend/tavrinfax"), 0700u);
    EXPECT_EQ(modeOf(cups.serverBin() + "/filter/tavrinfax-filter"), 0755u);
    EXPECT_EQ(modeOf(library), 0644u);
    EXPECT_EQ(modeOf(cups.printing()), 0755u);
    EXPECT_EQ(operationPolicy(kQueue), "authenticated");

    // No account puts a job into another's folder by naming that user as the job's owner; its
    // own job arrives.
    {
        kvlt::TestUser attacker("kvlt_faxset3");
        kvlt::TestUser victim("kvlt_faxset4");
        ASSERT_TRUE(attacker.made && victim.made);
        std::ofstream(path("mine.ps")) << kvlt::sampleFaxDocument(1);
        std::string output;
        EXPECT_EQ(
            cups.submit(kQueue, attacker.name, victim.name, "Spoof", path("mine.ps"), &output), 0)
            << output;
        EXPECT_EQ(cups.submit(kQueue, attacker.name, "root", "Spoof", path("mine.ps"), &output), 0)
            << output;
        const int own = cups.print(kQueue, attacker.name, "Own", path("mine.ps"));
        ASSERT_GT(own, 0);
        EXPECT_EQ(cups.finalState(own), IPP_JSTATE_COMPLETED) << cups.errorLog();
        EXPECT_EQ(kvlt::entryNames(cups.printing() + "/" + attacker.name).size(), 1u);
        EXPECT_TRUE(kvlt::entryNames(cups.printing() + "/" + victim.name).empty());
        EXPECT_TRUE(kvlt::entryNames(cups.printing() + "/root").empty());
    }

    // A two-page PDF printed to the queue comes out as the fax job the worker converts.
    std::ofstream(path("doc.ps")) << kvlt::sampleFaxDocument(2);
    ASSERT_EQ(std::system(fmt::format("gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 "
                                      "-sDEVICE=pdfwrite -sOutputFile='{}' '{}'",
                                      path("doc.pdf"), path("doc.ps"))
                              .c_str()),
              0);
    const int job = cups.print(kQueue, "root", "Two pages", path("doc.pdf"));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();
    const std::string folder = cups.printing() + "/root";
    const std::vector<std::string> spooled = kvlt::entryNames(folder);
    ASSERT_EQ(spooled.size(), 1u) << cups.errorLog();
    EXPECT_TRUE(kvl::endsWith(spooled[0], "_Two pages.pcl")) << spooled[0];

    cv::setNumThreads(0);
    kvl::PclConverter().convert(folder + "/" + spooled[0], path("ours.tiff"));
    ASSERT_EQ(std::system(fmt::format("gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 "
                                      "-sDEVICE=tiffg3 -r204x196 -sOutputFile='{}' '{}'",
                                      path("reference.tif"), path("doc.pdf"))
                              .c_str()),
              0);
    const std::vector<cv::Mat> ours = kvlt::readTiffPages(path("ours.tiff"));
    const std::vector<cv::Mat> reference = kvlt::readTiffPages(path("reference.tif"));
    ASSERT_EQ(ours.size(), 2u);
    ASSERT_EQ(reference.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const kvlt::Similarity s = kvlt::compare(ours[i], reference[i]);
        // As in the converter's own comparison: the text page almost pixel for pixel, the
        // picture page in its tone.
        EXPECT_GE(s.pixels, i == 1 ? 0.90 : 0.99) << "page " << i + 1;
        EXPECT_GE(s.blocks, 0.97) << "page " << i + 1;
    }

    const ModeResult reinstall = runMode("install_faxprinter");
    EXPECT_EQ(reinstall.exitCode, 0) << reinstall.output;
    EXPECT_TRUE(contains(kvlt::commandOutput("lpstat -v"),
                         "device for Tavrin_FaxPrinter: tavrinfax:/Tavrin%20FaxPort"));

    const ModeResult remove = runMode("remove_faxprinter");
    EXPECT_EQ(remove.exitCode, 0) << remove.output;
    EXPECT_TRUE(schedulerRunning());  // printing stays on
    EXPECT_FALSE(contains(kvlt::commandOutput("lpstat -v 2>&1"), "Tavrin_FaxPrinter"));
    EXPECT_FALSE(contains(kvlt::commandOutput("lpinfo -m"), "Tavrin_FaxPrinter.ppd"));
    EXPECT_NE(machineHive().keyExists(kMonitorKey), 0);
    // Nor the printer's key, nor the levels above the two that held nothing else.
    EXPECT_NE(machineHive().keyExists("SYSTEM"), 0) << keysUnder(machineHive(), "SYSTEM");
    for (const std::string& file : {library, cups.serverBin() + "/backend/tavrinfax",
                                    cups.serverBin() + "/filter/tavrinfax-filter",
                                    cups.dataDir() + "/model/Tavrin_FaxPrinter.ppd"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;

    const ModeResult again = runMode("remove_faxprinter");
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_TRUE(contains(again.output, "printer hasn't been installed")) << again.output;
    EXPECT_TRUE(schedulerRunning());
}

TEST_F(FaxPrinterSetup, QueueOfAnotherCaseIsNeverTouched) {
    // Nothing installed: removal succeeds (and starts the spooler).
    const ModeResult first = runMode("remove_faxprinter");
    EXPECT_EQ(first.exitCode, 0) << first.output;
    ASSERT_TRUE(schedulerRunning()) << first.output;
    ASSERT_EQ(std::system("lpadmin -p tavrin_faxprinter -E -v file:/dev/null -m raw"), 0);

    const ModeResult remove = runMode("remove_faxprinter");
    EXPECT_EQ(remove.exitCode, 0) << remove.output;
    EXPECT_TRUE(contains(remove.output, "printer hasn't been installed")) << remove.output;
    EXPECT_TRUE(
        contains(kvlt::commandOutput("lpstat -v"), "device for tavrin_faxprinter: /dev/null"))
        << kvlt::commandOutput("lpstat -v 2>&1") << remove.output;

    // The scheduler would take the install for that queue: the install refuses instead, and
    // takes back the files and the key it had written by then.
    const ModeResult install = runMode("install_faxprinter");
    EXPECT_EQ(install.exitCode, 255) << install.output;
    EXPECT_TRUE(
        contains(kvlt::commandOutput("lpstat -v"), "device for tavrin_faxprinter: /dev/null"))
        << kvlt::commandOutput("lpstat -v 2>&1") << install.output;
    EXPECT_TRUE(schedulerRunning());
    EXPECT_NE(machineHive().keyExists("SYSTEM"), 0) << keysUnder(machineHive(), "SYSTEM");
    for (const std::string& file :
         {cups.serverBin() + "/tavrin/libmorsk.so", cups.serverBin() + "/backend/tavrinfax",
          cups.serverBin() + "/filter/tavrinfax-filter",
          cups.dataDir() + "/model/Tavrin_FaxPrinter.ppd"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
}

TEST_F(FaxPrinterSetup, AFailedReinstallLeavesTheWorkingQueueWorking) {
    const ModeResult install = runMode("install_faxprinter");
    ASSERT_EQ(install.exitCode, 0) << install.output << cups.errorLog();
    const std::string library = cups.serverBin() + "/tavrin/libmorsk.so";
    const std::vector<std::string> files{library, cups.serverBin() + "/backend/tavrinfax",
                                         cups.serverBin() + "/filter/tavrinfax-filter",
                                         cups.dataDir() + "/model/Tavrin_FaxPrinter.ppd"};
    std::vector<std::pair<std::string, mode_t>> before;
    for (const std::string& file : files)
        before.emplace_back(kvlt::readFile(file), modeOf(file));
    const std::vector<std::string> monitorValues{"name", "Driver"};
    std::vector<ext::RegValue> monitor(monitorValues.size());
    for (std::size_t i = 0; i < monitorValues.size(); ++i)
        ASSERT_EQ(
            machineHive().getValue(kMonitorKey, monitorValues[i], ext::kRegAnyType, &monitor[i]),
            0);

    // A newer version of the fax folder, whose PPD differs.
    const std::string bin = path("bin");
    fs::create_directories(bin);
    fs::copy_file(kvlt::binaryDir() + "/korvel", bin + "/korvel");
    fs::copy(kvlt::binaryDir() + "/fax", bin + "/fax");
    ::chmod((bin + "/fax").c_str(), 0755);
    std::ofstream(bin + "/fax/Tavrin_FaxPrinter.ppd", std::ios::app) << "*% a newer version\n";
    std::string sums;
    for (const char* name :
         {"tavrinfax", "tavrinfax-filter", "libmorsk.so", "Tavrin_FaxPrinter.ppd"})
        sums += kvlt::commandOutput(fmt::format("cd '{}/fax' && sha256sum '{}'", bin, name));
    kvlt::writeText(bin + "/fax/fax.sha256", sums);

    // The scheduler, started again by the installation, refuses to delete the queue and to set
    // it up anew (to everybody: a group nobody is in; local requests pass any host rule): the
    // removal before the installation leaves the old queue with its files, and the installation
    // fails after it wrote its own files and the monitor's key.
    // Deleting a queue goes by the default policy, changing one by the queue's own.
    std::string conf = kvlt::readFile(cups.cupsdConf());
    for (const std::string policy : {"<Policy default>\n", "<Policy authenticated>\n"}) {
        ASSERT_NE(conf.find(policy), std::string::npos) << conf;
        conf.insert(conf.find(policy) + policy.size(),
                    "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer>\n    AuthType Default\n"
                    "    Require user @kvlt_nobody_at_all\n  </Limit>\n");
    }
    kvlt::writeText(cups.cupsdConf(), conf);
    kvlt::PrivateCups::stopStartedCupsd(run.path + "/run");
    const ModeResult failed = runMode("install_faxprinter", bin + "/korvel");
    EXPECT_EQ(failed.exitCode, 255) << failed.output;
    EXPECT_TRUE(contains(failed.output, "couldn't remove old driver: DeletePrinter failed"))
        << failed.output;
    EXPECT_TRUE(contains(failed.output, "AddPrinterW failed")) << failed.output;

    // What it wrote is taken back to what the old queue had, and the queue still prints.
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_TRUE(kvlt::readFile(files[i]) == before[i].first);
        EXPECT_EQ(modeOf(files[i]), before[i].second);
    }
    for (std::size_t i = 0; i < monitorValues.size(); ++i) {
        ext::RegValue value;
        ASSERT_EQ(machineHive().getValue(kMonitorKey, monitorValues[i], ext::kRegAnyType, &value),
                  0);
        EXPECT_EQ(value.type, monitor[i].type);
        EXPECT_EQ(value.text, monitor[i].text);
    }
    ASSERT_TRUE(schedulerRunning());
    EXPECT_TRUE(contains(kvlt::commandOutput("lpstat -v"),
                         "device for Tavrin_FaxPrinter: tavrinfax:/Tavrin%20FaxPort"));
    std::ofstream(path("doc.ps")) << kvlt::sampleFaxDocument(1);
    const int job = cups.print(kQueue, "root", "After", path("doc.ps"));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();
    EXPECT_EQ(kvlt::entryNames(cups.printing() + "/root").size(), 1u);
}

TEST_F(FaxPrinterSetup, SourceSwappedAfterItsCheckIsNotWhatIsInstalled) {
    // The program with a fax folder of its own; the backend there is replaced by another file of
    // root's as soon as the installation has read it (its first close after reading).
    const std::string bin = path("bin");
    fs::create_directories(bin);
    fs::copy_file(kvlt::binaryDir() + "/korvel", bin + "/korvel");
    fs::copy(kvlt::binaryDir() + "/fax", bin + "/fax");
    ::chmod((bin + "/fax").c_str(), 0755);
    const std::string backend = bin + "/fax/tavrinfax";
    const std::string original = kvlt::readFile(backend);
    kvlt::writeText(bin + "/fax/other", "#!/bin/sh\nexit 0\n");
    ::chmod((bin + "/fax/other").c_str(), 0700);

    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, backend.c_str(), IN_CLOSE_NOWRITE), 0);
    kvlt::Process install({bin + "/korvel", "--install_faxprinter"}, path("swap.out"));
    pollfd ready{watch, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kvlt::scaledMs(120000))), 1)
        << kvlt::readFile(path("swap.out"));
    ASSERT_EQ(::rename((bin + "/fax/other").c_str(), backend.c_str()), 0);
    ::close(watch);

    EXPECT_EQ(install.wait(120000), 0) << kvlt::readFile(path("swap.out"));
    EXPECT_TRUE(kvlt::readFile(cups.serverBin() + "/backend/tavrinfax") == original);
}

TEST_F(FaxPrinterSetup, SourcesNotRootsAloneOrNotMatchingAreRefused) {
    // The program with a fax folder of its own, in a folder of the test.
    const std::string bin = path("bin");
    struct Case {
        const char* what;
        void (*spoil)(const std::string& fax);
        const char* error;
    };
    const Case cases[] = {
        {"library changed",
         [](const std::string& fax) { std::ofstream(fax + "/libmorsk.so", std::ios::app) << "x"; },
         "does not match its checksum"},
        {"backend not in the list",
         [](const std::string& fax) { kvlt::writeText(fax + "/fax.sha256", "0000  tavrinfax\n"); },
         "does not match its checksum"},
        {"folder writable by its group", [](const std::string& fax) { ::chmod(fax.c_str(), 0775); },
         "is open to others"},
        {"filter writable by others",
         [](const std::string& fax) { ::chmod((fax + "/tavrinfax-filter").c_str(), 0757); },
         "is open to others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bin);
        fs::create_directories(bin + "/fax");
        fs::copy_file(kvlt::binaryDir() + "/korvel", bin + "/korvel");
        fs::copy(kvlt::binaryDir() + "/fax", bin + "/fax");
        ::chmod((bin + "/fax").c_str(), 0755);
        c.spoil(bin + "/fax");
        const ModeResult install = runMode("install_faxprinter", bin + "/korvel");
        EXPECT_EQ(install.exitCode, 255) << install.output;
        EXPECT_TRUE(contains(install.output, c.error)) << install.output;
        EXPECT_NE(machineHive().keyExists(kMonitorKey), 0);
        EXPECT_FALSE(fs::exists(cups.serverBin() + "/tavrin/libmorsk.so"));
        EXPECT_FALSE(fs::exists(cups.serverBin() + "/backend/tavrinfax"));
        EXPECT_FALSE(contains(kvlt::commandOutput("lpstat -v 2>&1"), "Tavrin_FaxPrinter"));
    }
}

// The spool folder a fax worker of the user sets up, in a child process running as the user; ""
// when the worker has none.
std::string workerFolderAs(const kvlt::TestUser& user) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        const passwd* account = ::getpwnam(user.name.c_str());
        if (!account || ::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 ||
            ::setuid(account->pw_uid) != 0)
            ::_exit(2);
        ::setenv("HOME", account->pw_dir, 1);
        ::setenv("USER", user.name.c_str(), 1);
        std::string folder;
        {
            kvl::FaxWorker::Options options;
            options.usageEvent = [](kvl::UsageEvent, const nlohmann::json&) {};
            kvl::FaxWorker worker(options);
            folder = worker.spoolFolder();
        }
        (void)!::write(pipeFds[1], folder.data(), folder.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string folder;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        folder.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? folder : "child failed";
}

// Each user's folder is made for the user by the backend at the user's first fax, and found by the
// user's worker then; no account can make it first, and a worker never takes a folder at its name
// that another account holds.
TEST_F(FaxPrinterSetup, EachUsersFolderIsMadeForTheUserAndFoundByItsWorker) {
    const ModeResult install = runMode("install_faxprinter");
    ASSERT_EQ(install.exitCode, 0) << install.output << cups.errorLog();
    kvlt::TestUser owner("kvlt_faxset1");
    kvlt::TestUser other("kvlt_faxset2");
    ASSERT_TRUE(owner.made && other.made);
    const auto makesAs = [](const kvlt::TestUser& user, const std::string& folder) {
        return std::system(("setpriv --reuid=" + user.name + " --regid=" + user.name +
                            " --clear-groups mkdir -m 0777 '" + folder + "' 2>/dev/null")
                               .c_str()) == 0;
    };

    // Before the first fax: not there, and neither the user nor another account can make it.
    const std::string own = cups.printing() + "/" + owner.name;
    EXPECT_EQ(workerFolderAs(owner), "");
    EXPECT_FALSE(makesAs(other, own));
    EXPECT_FALSE(makesAs(owner, own));
    EXPECT_FALSE(fs::exists(fs::symlink_status(own)));
    // The backend makes it with the user's first fax and writes the job into it.
    std::ofstream(path("doc.ps")) << kvlt::sampleFaxDocument(1);
    const int job = cups.print(kQueue, owner.name, "Mine", path("doc.ps"));
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.finalState(job), IPP_JSTATE_COMPLETED) << cups.errorLog();
    struct stat info {};
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(static_cast<std::int64_t>(info.st_uid), owner.uid);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(kvlt::entryNames(own).size(), 1u);
    EXPECT_EQ(workerFolderAs(owner), own + "/");

    // A folder of the owner's under the other user's name (as anybody could make while the
    // printing folder of an earlier version was open to all) is not taken by the other's worker.
    const std::string squatted = cups.printing() + "/" + other.name;
    ASSERT_EQ(::mkdir(squatted.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
    ASSERT_EQ(::chown(squatted.c_str(), static_cast<uid_t>(owner.uid), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(workerFolderAs(other), "");
}

}  // namespace
