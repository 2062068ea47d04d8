#pragma once

// A cupsd of the test's own for the fax printer's backend: configuration, spool and state in a
// temporary folder, listening on a free port of 127.0.0.1 and on a socket in that folder, with the
// build's tavrinfax as its only own backend and the monitor's registry key naming the build's
// libmorsk.so. Its configuration holds the stock "authenticated" operation policy of the
// system's CUPS, which the fax printer's queue uses, besides an open default policy. Started by
// the constructor, stopped by its pid when it goes; CUPS_SERVER points
// the process (and the lp, lpadmin and lpstat it runs) at it meanwhile. Its server-bin filter
// folder and its data folder's "model" are folders of its own (the system's filters and data
// linked in), so that what is installed into them stays in the test's folder. Made with
// startNow false it only writes its configuration, for a test whose cupsd the program under test
// installs into and starts itself.

#include <arpa/inet.h>
#include <cups/cups.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "ext/registry/RegistryStore.h"
#include "support/Command.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

namespace kvlt {

inline constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tavrin FaxPort";
inline constexpr const char* kQueue = "Tavrin_FaxPrinter";
inline constexpr const char* kDevice = "tavrinfax:/Tavrin%20FaxPort";

inline int freeLocalPort() {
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

class PrivateCups {
  public:
    // logLevel: cupsd's LogLevel; at "debug" every line a backend writes reaches the error log.
    explicit PrivateCups(const std::string& logLevel = "debug", bool startNow = true) {
        const std::string d = dir.path;
        for (const char* sub : {"conf", "spool", "tmp", "cache", "state", "log",
                                "serverbin/backend", "serverbin/filter", "data/model", "system"})
            std::filesystem::create_directories(d + "/" + sub);
        // The scheduler's helpers and filters run as lp and pass through the folder.
        ::chmod(d.c_str(), 0755);
        ::chmod((d + "/tmp").c_str(), 01777);
        ::chmod(system().c_str(), 0755);
        for (const char* sub : {"daemon", "notifier", "cgi-bin", "monitor", "driver"})
            if (std::filesystem::exists(std::string("/usr/lib/cups/") + sub))
                std::filesystem::create_directory_symlink(std::string("/usr/lib/cups/") + sub,
                                                          d + "/serverbin/" + sub);
        linkEntries("/usr/lib/cups/filter", d + "/serverbin/filter");
        linkEntries("/usr/share/cups", d + "/data");
        linkEntries("/usr/share/cups/model", d + "/data/model");
        writeConfiguration(logLevel);
        if (startNow)
            start();
    }

    // Puts the build's backend and the monitor's key in place and starts cupsd.
    void start() {
        const std::string d = dir.path;
        // Installed as it is installed for real: a backend of mode 0700 runs as root.
        const std::string backend = d + "/serverbin/backend/tavrinfax";
        std::filesystem::copy_file(binaryDir() + "/fax_printer/tavrinfax", backend);
        ::chmod(backend.c_str(), 0700);

        ext::RegistryStore hive(system() + "/registry.json", false);
        hive.setValue(kMonitorKey, "name", ext::RegValue::ofString("Tavrin FaxPort"));
        ext::RegValue driver = ext::RegValue::ofString(binaryDir() + "/fax_printer/libmorsk.so");
        driver.type = ext::RegType::ExpandString;
        hive.setValue(kMonitorKey, "Driver", driver);

        // Made before the fork: its child only calls exec.
        const std::string conf = cupsdConf();
        const std::string filesConf = cupsFilesConf();
        pid = ::fork();
        if (pid == 0) {
            ::execlp("cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", filesConf.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        running = eventually(
            [this] { return commandOutput("lpstat -r 2>/dev/null") == "scheduler is running\n"; },
            20000);
    }

    void writeConfiguration(const std::string& logLevel) {
        const std::string d = dir.path;
        socket = d + "/cups.sock";
        port = freeLocalPort();
        writeText(d + "/conf/cupsd.conf",
                  "Listen 127.0.0.1:" + std::to_string(port) + "\nListen " + socket +
                      "\nLogLevel " + logLevel +
                      "\nBrowsing Off\nWebInterface No\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                      "</Policy>\n" +
                      stockPolicy("authenticated"));
        writeText(d + "/conf/cups-files.conf",
                  "ServerRoot " + d + "/conf\nRequestRoot " + d + "/spool\nTempDir " + d +
                      "/tmp\nCacheDir " + d + "/cache\nStateDir " + d + "/state\nServerBin " + d +
                      "/serverbin\nDataDir " + d + "/data\nErrorLog " + d +
                      "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d +
                      "/log/page_log\n"
                      "FileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n"
                      // The sanitizer builds' settings reach the backend.
                      "PassEnv ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS\n"
                      "SetEnv KORVEL_SYSTEM_DIR " +
                      system() + "\n");
        ::setenv("CUPS_SERVER", socket.c_str(), 1);
        // libcups keeps the server it first read, and its connection to it, for the process.
        cupsSetServer(socket.c_str());
    }

    // The policy of that name as the system's CUPS ships it in its default configuration (the
    // text from "<Policy name>" to its "</Policy>"); empty when there is none.
    static std::string stockPolicy(const std::string& name) {
        for (const char* file : {"/usr/share/cups/cupsd.conf.default", "/etc/cups/cupsd.conf"}) {
            const std::string text = readFile(file);
            const std::size_t begin = text.find("<Policy " + name + ">");
            const std::size_t end = text.find("</Policy>", begin);
            if (begin != std::string::npos && end != std::string::npos)
                return text.substr(begin, end + 9 - begin) + "\n";
        }
        return {};
    }

    // Links every entry of the system's folder into the test's own, which has its own entries of
    // the same names where it made them.
    static void linkEntries(const std::string& from, const std::string& to) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(from, error)) {
            const std::string target = to + "/" + entry.path().filename().string();
            if (!std::filesystem::exists(std::filesystem::symlink_status(target)))
                std::filesystem::create_symlink(entry.path(), target, error);
        }
    }
    ~PrivateCups() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        ::unsetenv("CUPS_SERVER");
        cupsSetServer(nullptr);
    }

    // Stops the cupsd that the program's own spooler control started (its PID kept in
    // "cupsd.pid" of the machine-wide runtime folder), by that PID.
    static void stopStartedCupsd(const std::string& runtimeFolder) {
        std::ifstream in(runtimeFolder + "/cupsd.pid");
        pid_t started = 0;
        if (in >> started && started > 1) {
            ::kill(started, SIGTERM);
            eventually(
                [started] {
                    return ::kill(started, 0) != 0 ||
                           ::waitpid(started, nullptr, WNOHANG) == started;
                },
                20000);
        }
    }

    // ProgramData of the backend, as its cupsd hands it over.
    std::string system() const { return dir.path + "/system"; }
    std::string printing() const { return system() + "/Tavrin/FaxPrinter"; }
    std::string cupsdConf() const { return dir.path + "/conf/cupsd.conf"; }
    std::string cupsFilesConf() const { return dir.path + "/conf/cups-files.conf"; }
    std::string serverBin() const { return dir.path + "/serverbin"; }
    std::string dataDir() const { return dir.path + "/data"; }

    // A raw queue on the fax port, with the operation policy the fax printer's installation
    // gives its queue unless told another.
    bool addQueue(const std::string& name, const std::string& policy = "authenticated") const {
        return std::system(("lpadmin -p " + name + " -E -v '" + kDevice +
                            "' -m raw -o printer-op-policy=" + policy + " 2>/dev/null")
                               .c_str()) == 0;
    }

    // Prints the file with lp run as the user (root's own lp for "root") under the title; the
    // job id, 0 when lp failed.
    int print(const std::string& queue, const std::string& user, const std::string& title,
              const std::string& file) const {
        return submit(queue, user, "", title, file);
    }

    // Submits the file with lp run as the account `as`; with `claimed`, the job claims that user
    // as its owner (lp -U); with `server`, lp talks to it instead of the socket (lp -h). The file
    // is handed to lp on its standard input, so the account need not be able to read it. The job
    // id, 0 when lp failed; *output gets what lp printed.
    int submit(const std::string& queue, const std::string& as, const std::string& claimed,
               const std::string& title, const std::string& file, std::string* output = nullptr,
               const std::string& server = "") const {
        std::string command = "lp -d " + queue + " -t '" + title + "'";
        if (!claimed.empty())
            command += " -U '" + claimed + "'";
        if (!server.empty())
            command += " -h '" + server + "'";
        if (as != "root")
            command = "setpriv --reuid='" + as + "' --regid='" + as + "' --clear-groups " + command;
        const std::string out = commandOutput(command + " < '" + file + "' 2>&1");
        if (output)
            *output = out;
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
        eventually(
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

    std::string errorLog() const { return readFile(dir.path + "/log/error_log"); }

    TempDir dir{"kvlt_cups_"};
    std::string socket;
    int port = 0;
    pid_t pid = -1;
    bool running = false;
};

}  // namespace kvlt
