// tavrinfax: the CUPS backend of the fax printer. It hosts the port monitor morsk (the library the
// monitor's registry key names in "Driver") as a print spooler would:
//
//   tavrinfax                       lists one "direct tavrinfax:/<port>" device per monitor port
//   tavrinfax job user title copies options [file]
//                                   prints the job (the file, or standard input) on the port of
//                                   DEVICE_URI: OpenPort, StartDocPort, WritePort per 64 KiB,
//                                   EndDocPort, ClosePort
//
// The job's user names the folder the fax goes to, so it must be the user CUPS authenticated as
// the job's submitter (the queue's operation policy "authenticated" makes CUPS do so, by the peer
// credentials of the local socket, which it checks against the account's uid): cupsd hands the
// backend that user in AUTH_USERNAME. A job without it, or whose user is another, is refused:
// CUPS_BACKEND_CANCEL, nothing written.
//
// The exit code tells cupsd what became of the job: CUPS_BACKEND_OK once the monitor has deleted
// it from the queue (its spool file is complete), CUPS_BACKEND_HOLD whenever the monitor put it
// back or anything failed, so that no job is lost. A job that cannot be read whole is never ended
// as a document: its port is closed with the document open, and the monitor drops what it wrote.
// Installed with mode 0700, cupsd runs it as root, which the monitor needs to write into each
// user's own folder. Messages go to standard error, cupsd's log; standard output carries only the
// device list.

#include <cups/backend.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ext/module/ModuleLoader.h"
#include "ext/registry/RegistryStore.h"
#include "fax_printer/cups/BackendSpooler.h"
#include "fax_printer/morsk/MonitorAbi.h"
#include "logging/Logger.h"
#include "logging/Strings.h"

namespace {

constexpr const char* kScheme = "tavrinfax";
constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tavrin FaxPort";
constexpr const char* kPrinterModel = "Tavrin FaxPrinter";
constexpr std::size_t kChunkBytes = 64 * 1024;

void report(const char* level, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", level, text.c_str());
}

std::string monitorPath() {
    ext::RegValue value;
    const long status = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine)
                            .getValue(kMonitorKey, "Driver",
                                      ext::regTypeBit(ext::RegType::String) |
                                          ext::regTypeBit(ext::RegType::ExpandString),
                                      &value);
    if (status != ext::regerr::kSuccess)
        throw std::runtime_error("the fax port monitor is not installed (no \"Driver\" value)");
    if (value.text.empty() || value.text[0] != '/')
        throw std::runtime_error("the fax port monitor's \"Driver\" is not an absolute path: " +
                                 value.text);
    return value.text;
}

// The monitor library, loaded by the absolute path its key names, and its table. The library
// stays loaded until the process ends, as it does in a spooler.
const MONITOR& loadMonitor() {
    static ext::ModuleLoader* library = nullptr;
    library = new ext::ModuleLoader(monitorPath());
    const auto initialize = library->getProc<InitializePrintMonitorFn>("InitializePrintMonitor");
    std::u16string root = ext::to_wide(kMonitorKey);
    MONITOREX* table = initialize(root.data());
    if (!table || table->dwMonitorSize < sizeof(MONITOR))
        throw std::runtime_error("the fax port monitor did not initialize");
    return table->Monitor;
}

// Display text of a device line: no quotes inside the quoted fields.
std::string quotable(std::string text) {
    for (char& c : text)
        if (c == '"')
            c = '\'';
    return text;
}

// The device URI of a port: "tavrinfax:/" and the port's name percent-encoded as CUPS encodes a
// resource, which portOfDeviceUri decodes again. Assembled with an empty host, which CUPS writes as
// "tavrinfax://" before the resource; empty when the name does not fit into a URI.
std::string deviceUriOf(const std::string& port) {
    char uri[HTTP_MAX_URI];
    const std::string resource = "/" + port;
    const std::string withHost = std::string(kScheme) + "://";
    if (httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, kScheme, nullptr, "", 0,
                        resource.c_str()) < HTTP_URI_STATUS_OK ||
        !kvl::startsWith(uri, withHost))
        return {};
    return std::string(kScheme) + ":" + (uri + withHost.size());
}

int listDevices() {
    const MONITOR& m = loadMonitor();
    DWORD needed = 0;
    DWORD count = 0;
    std::u16string server;
    if (!m.pfnEnumPorts(server.data(), 1, nullptr, 0, &needed, &count) &&
        errno != ERROR_INSUFFICIENT_BUFFER)
        throw std::runtime_error("the fax port monitor lists no ports");
    std::vector<std::uint64_t> buffer(needed / sizeof(std::uint64_t) + 1);
    BYTE* bytes = reinterpret_cast<BYTE*>(buffer.data());
    if (!m.pfnEnumPorts(server.data(), 1, bytes, needed, &needed, &count))
        throw std::runtime_error("the fax port monitor lists no ports");
    const auto* ports = reinterpret_cast<const PORT_INFO_1*>(bytes);
    for (DWORD i = 0; i < count; ++i) {
        const std::string name = ext::to_utf8(ports[i].pName);
        const std::string uri = deviceUriOf(name);
        if (uri.empty())
            continue;
        std::printf("direct %s \"%s\" \"%s\"\n", uri.c_str(), kPrinterModel,
                    quotable(name).c_str());
    }
    std::fflush(stdout);
    return CUPS_BACKEND_OK;
}

// The port named by the device URI "tavrinfax:/<port>" (percent-encoded).
std::string portOfDeviceUri(const char* uri) {
    if (!uri)
        throw std::runtime_error("no device URI");
    char scheme[32], user[256], host[256], resource[1024];
    int port = 0;
    if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user, host,
                        sizeof host, &port, resource, sizeof resource) < HTTP_URI_STATUS_OK ||
        std::strcmp(scheme, kScheme) != 0 || resource[0] != '/' || resource[1] == '\0')
        throw std::runtime_error(std::string("not a fax port URI: ") + uri);
    return resource + 1;
}

// cupsd's job id: a positive decimal number.
bool parseJobId(const char* text, std::uint32_t* id) {
    if (!text || !*text)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || value == 0 || value > 0xFFFFFFFFull)
        return false;
    *id = static_cast<std::uint32_t>(value);
    return true;
}

// Whether CUPS authenticated the job's user as its submitter; logs why not.
bool ownerAuthenticated(const std::string& user) {
    const char* authenticated = std::getenv("AUTH_USERNAME");
    if (!authenticated || !*authenticated) {
        report("ERROR", "the job's owner '" + user +
                            "' was not authenticated (the queue's operation policy must be "
                            "\"authenticated\")");
        return false;
    }
    if (user != authenticated) {
        report("ERROR",
               "the job names the owner '" + user + "', but '" + authenticated + "' submitted it");
        return false;
    }
    return true;
}

// The job's data: the file the seventh argument names, else standard input (0); -1 (reported)
// when the file cannot be opened.
int openJobInput(int argc, char* argv[]) {
    if (argc != 7)
        return 0;
    const int input = ::open(argv[6], O_RDONLY | O_CLOEXEC);
    if (input < 0)
        report("ERROR", std::string("couldn't open the job's file: ") + std::strerror(errno));
    return input;
}

// The job as cupsd's arguments and PRINTER give it; an unreadable job id is reported and leaves
// the record invalid.
kvl::cups::JobRecord jobRecordOf(char* argv[]) {
    kvl::cups::JobRecord job;
    job.valid = parseJobId(argv[1], &job.id);
    const char* printer = std::getenv("PRINTER");
    job.printer = printer ? printer : "";
    job.user = argv[2];
    job.title = argv[3];
    if (!job.valid)
        report("ERROR", std::string("unreadable job id '") + argv[1] + "'");
    return job;
}

// Copies the job's data into the port's open document a chunk at a time; false when not all of it
// reached the port (a failed read is reported).
bool copyToPort(const MONITOR& m, HANDLE handle, int input) {
    std::vector<BYTE> chunk(kChunkBytes);
    for (;;) {
        const ssize_t n = ::read(input, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report("ERROR", std::string("couldn't read the job: ") + std::strerror(errno));
            return false;
        }
        if (n == 0)
            return true;
        DWORD done = 0;
        if (!m.pfnWritePort(handle, chunk.data(), static_cast<DWORD>(n), &done) ||
            done != static_cast<DWORD>(n))
            return false;
    }
}

// The job as one document on the open port; true once the monitor ended it.
bool printDocument(const MONITOR& m, HANDLE handle, const kvl::cups::JobRecord& job, int input) {
    std::u16string printerName = ext::to_wide(job.printer);
    std::u16string title = ext::to_wide(job.title);
    DOC_INFO_1 doc{title.data(), nullptr, nullptr};
    if (!m.pfnStartDocPort(handle, printerName.data(), job.id, 1, reinterpret_cast<BYTE*>(&doc)))
        return false;
    // A job read only in part must not end as a complete fax: closing the port with its document
    // open makes the monitor drop the file and hold the job.
    if (copyToPort(m, handle, input))
        return m.pfnEndDocPort(handle);
    report("ERROR", "the fax job could not be written");
    return false;
}

int printJob(int argc, char* argv[]) {
    if (!ownerAuthenticated(argv[2]))
        return CUPS_BACKEND_CANCEL;
    const int input = openJobInput(argc, argv);
    if (input < 0)
        return CUPS_BACKEND_HOLD;
    const kvl::cups::JobRecord job = jobRecordOf(argv);
    kvl::cups::setCurrentJob(job);

    const MONITOR& m = loadMonitor();
    std::u16string port = ext::to_wide(portOfDeviceUri(cupsBackendDeviceURI(argv)));
    HANDLE handle = nullptr;
    if (!m.pfnOpenPort(port.data(), &handle) || !handle) {
        report("ERROR", "couldn't open the fax port");
        return CUPS_BACKEND_HOLD;
    }
    const bool complete = printDocument(m, handle, job, input);
    m.pfnClosePort(handle);
    if (input > 0)
        ::close(input);

    if (complete && kvl::cups::jobOutcome() == kvl::cups::JobOutcome::Done) {
        report("INFO", "fax job written");
        return CUPS_BACKEND_OK;
    }
    report("ERROR", "the fax job is held");
    return CUPS_BACKEND_HOLD;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    kvl::Logger::useStandardError();
    try {
        if (argc == 1)
            return listDevices();
        if (argc != 6 && argc != 7) {
            std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
            return CUPS_BACKEND_FAILED;
        }
        return printJob(argc, argv);
    } catch (const std::exception& e) {
        report("ERROR", e.what());
        return argc == 1 ? CUPS_BACKEND_OK : CUPS_BACKEND_HOLD;
    }
}
