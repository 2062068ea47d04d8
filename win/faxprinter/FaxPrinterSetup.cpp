#include "win/faxprinter/FaxPrinterSetup.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "common/ShaUtils.h"
#include "ext/Exception.h"
#include "ext/registry/RegistryStore.h"
#include "ext/shell/KnownFolder.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/ServiceFilesystem.h"
#include "win/faxprinter/SpoolerControl.h"

namespace kvl {

namespace {

constexpr const char* kPrinterName = "Tavrin_FaxPrinter";
constexpr const char* kPrinterInfo = "Tavrin FaxPrinter";
constexpr const char* kPortName = "Tavrin FaxPort";
constexpr const char* kDeviceUri = "tavrinfax:/Tavrin%20FaxPort";
constexpr const char* kMonitorKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Tavrin FaxPort";
constexpr const char* kPrinterKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\{}";
constexpr const char* kDsDriverKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\{}\\DsDriver";
constexpr const char* kOperationPolicy = "authenticated";

constexpr const char* kBackend = "tavrinfax";
constexpr const char* kFilter = "tavrinfax-filter";
constexpr const char* kLibrary = "libmorsk.so";
constexpr const char* kPpd = "Tavrin_FaxPrinter.ppd";
constexpr const char* kChecksums = "fax.sha256";

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidData = 13;
constexpr int kErrorPrinterAlreadyExists = 1802;

std::string faxSourceDir() {
    return joinPath(ServiceFilesystem::installDir(), "fax");
}

std::string environmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// CUPS's folders as cupsd and its programs find them: CUPS_SERVERBIN and CUPS_DATADIR, else the
// places Debian's CUPS is built for.
std::string serverBin() {
    return environmentOr("CUPS_SERVERBIN", "/usr/lib/cups");
}

std::string dataDir() {
    return environmentOr("CUPS_DATADIR", "/usr/share/cups");
}

std::string monitorLibraryPath() {
    return joinPath(joinPath(serverBin(), "tavrin"), kLibrary);
}

std::string ppdPath() {
    return joinPath(joinPath(dataDir(), "model"), kPpd);
}

std::vector<std::pair<std::string, std::string>> driverFiles() {
    return {{kBackend, joinPath(joinPath(serverBin(), "backend"), kBackend)},
            {kFilter, joinPath(joinPath(serverBin(), "filter"), kFilter)},
            {kPpd, ppdPath()}};
}

mode_t modeOf(const std::string& name) {
    if (name == kBackend)
        return 0700;
    if (name == kPpd)
        return 0644;
    return 0755;
}

// Nobody but root may have written it: owned by root, no write right for group or others.
bool rootOnly(const struct stat& info) {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A source file as it was checked: its bytes, read once through the one descriptor that was
// checked, so that what is installed is what was verified.
struct SourceFile {
    std::string name;
    std::string path;
    std::string bytes;
};

// The bytes of an open file; false (errno set) on a read error.
bool readAll(int fd, std::string& bytes) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// Closes a descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens an entry of the folder, never through a link (a FIFO does not block the open).
int openEntry(int folder, const std::string& name) {
    return ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// A checksum list: file name -> SHA-256 in lower-case hexadecimal.
std::map<std::string, std::string> parseChecksums(const std::string& text) {
    std::map<std::string, std::string> sums;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string sum, name;
        if (fields >> sum >> name) {
            if (!name.empty() && name[0] == '*')
                name.erase(0, 1);
            sums[name] = sum;
        }
    }
    return sums;
}

// The source files that may be installed, each opened once: the folder and the files are root's
// alone (neither reached through a link) and each file's SHA-256 is the one the folder's list
// gives; throws otherwise.
std::vector<SourceFile> verifiedSources(const std::vector<std::string>& names) {
    const std::string folder = faxSourceDir();
    Descriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (dir.fd < 0 && errno == ENOENT)
        throw ext::Exception("couldn't find the fax folder '{}', error {}", folder, errno);
    if (dir.fd < 0 || ::fstat(dir.fd, &info) != 0 || !S_ISDIR(info.st_mode) || !rootOnly(info))
        throw ext::Exception("the fax folder '{}' is open to others, error {}", folder,
                             kErrorAccessDenied);
    std::string list;
    {
        Descriptor file;
        file.fd = openEntry(dir.fd, kChecksums);
        if (file.fd < 0 || !readAll(file.fd, list))
            list.clear();
    }
    const std::map<std::string, std::string> sums = parseChecksums(list);

    std::vector<SourceFile> sources;
    for (const std::string& name : names) {
        SourceFile source{name, joinPath(folder, name), {}};
        Descriptor file;
        file.fd = openEntry(dir.fd, name);
        if (file.fd < 0 && errno == ENOENT)
            throw ext::Exception("couldn't find '{}', error {}", source.path, errno);
        if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            !rootOnly(info))
            throw ext::Exception("'{}' is open to others, error {}", source.path,
                                 kErrorAccessDenied);
        if (!readAll(file.fd, source.bytes))
            throw ext::Exception("couldn't read '{}', error {}", source.path, errno);
        const auto expected = sums.find(name);
        if (expected == sums.end() || sha256Hex(source.bytes) != expected->second)
            throw ext::Exception("'{}' does not match its checksum, error {}", source.path,
                                 kErrorInvalidData);
        sources.push_back(std::move(source));
    }
    return sources;
}

// Creates the destination's folder level when missing (root's, 0755).
void ensureFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        throw ext::Exception("couldn't create '{}', error {}", folder, errno);
}

// Writes the source's bytes over destination: to a new file beside the destination, flushed,
// given its mode and renamed over the old one, so that the old file stays whole until the new one
// is.
void copyFileReplacing(const SourceFile& source, const std::string& destination, mode_t mode) {
    const std::string folder = destination.substr(0, destination.rfind('/'));
    std::string temporary = destination + ".XXXXXX";
    ensureFolder(folder);
    const int out = ::mkstemp(temporary.data());
    if (out < 0)
        throw ext::Exception("CopyFileW failed with error {}", errno);
    KLOG_INFO("copying '{}' -> '{}', temp '{}'", source.path, destination, temporary);
    int error = 0;
    for (std::size_t done = 0; done < source.bytes.size() && error == 0;) {
        const ssize_t w = ::write(out, source.bytes.data() + done, source.bytes.size() - done);
        if (w < 0 && errno != EINTR)
            error = errno;
        else if (w > 0)
            done += static_cast<std::size_t>(w);
    }
    if (error == 0 && (::fchmod(out, mode) != 0 || ::fsync(out) != 0))
        error = errno;
    if (::close(out) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        throw ext::Exception("CopyFileW failed with error {}", error);
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        error = errno;
        ::unlink(temporary.c_str());
        throw ext::Exception("MoveFileExW failed with error {}", error);
    }
}

// Deletes a file; true when it is gone or was never there.
bool deleteFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void setMachineRegistryString(const std::string& key, const std::string& name,
                              const std::string& text) {
    ext::RegValue value = ext::RegValue::ofString(text);
    value.type = ext::RegType::ExpandString;
    const long status =
        ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine).setValue(key, name, value);
    if (status != ext::regerr::kSuccess)
        throw ext::Exception("RegCreateKeyExW failed with error {}", status);
}

// The spool folder, root's and closed to every other account, in which the print backend makes
// each user's own folder for that user; a folder that an earlier version left open to all is
// closed. Gives the folders it made, innermost first.
std::vector<std::string> installSpoolFolder() {
    const std::string base = ext::known_folder(ExtKnownFolder::ProgramData);
    if (base.empty())
        throw ext::Exception("couldn't get the machine-wide data folder, error {}",
                             kErrorFileNotFound);
    const std::string tavrin = joinPath(base, "Tavrin");
    const std::string printing = joinPath(tavrin, "FaxPrinter");
    // The machine-wide folder's own parents (/var/lib/tavrin) may be missing on a new machine.
    std::error_code made;
    std::filesystem::create_directories(parentFolder(base), made);
    std::vector<std::string> created;
    for (const auto& [folder, mode] :
         {std::pair<std::string, mode_t>{base, 0755}, {tavrin, 0755}, {printing, 0755}}) {
        const bool made = ::mkdir(folder.c_str(), mode) == 0;
        if (made)
            created.insert(created.begin(), folder);
        if (!made && errno != EEXIST)
            throw ext::Exception("couldn't create '{}', error {}", folder, errno);
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
            throw ext::Exception("'{}' is not root's folder, error {}", folder, kErrorAccessDenied);
        const bool openToOthers = (info.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0;
        if ((made || openToOthers) && ::chmod(folder.c_str(), mode) != 0)
            throw ext::Exception("couldn't set the mode of '{}', error {}", folder, errno);
    }
    KLOG_INFO("fax spool folder: {}", printing);
    return created;
}

// The key above a key ("" above a first level).
std::string parentKey(const std::string& key) {
    const std::size_t at = key.rfind('\\');
    return at == std::string::npos ? std::string() : key.substr(0, at);
}

// Deletes the key and then each key above it, as long as the key holds neither values nor
// subkeys: the levels that only held what the fax printer wrote go with it.
void deleteEmptyKeys(ext::RegistryStore& store, std::string key) {
    for (; !key.empty(); key = parentKey(key)) {
        std::vector<std::string> subkeys, values;
        if (store.enumSubkeys(key, &subkeys) != ext::regerr::kSuccess ||
            store.enumValues(key, &values) != ext::regerr::kSuccess || !subkeys.empty() ||
            !values.empty() || store.deleteKey(key) != ext::regerr::kSuccess)
            return;
    }
}

// What a file held before the installation wrote over it: its bytes and mode, or nothing when
// there was no regular file (nothing, or something the write replaces for good, like a link).
struct PreviousFile {
    std::string path;
    std::optional<SourceFile> content;
    mode_t mode = 0;
};

PreviousFile previousFile(const std::string& path) {
    PreviousFile previous{path, std::nullopt, 0};
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return previous;
    SourceFile content{fileName(path), path, {}};
    if (!readAll(file.fd, content.bytes))
        throw ext::Exception("couldn't read '{}', error {}", path, errno);
    previous.content = std::move(content);
    previous.mode = info.st_mode & 07777;
    return previous;
}

// What a run of the installation changed so far, taken back when the run fails: each file it
// wrote over is written back as it was (one that was not there goes), the monitor's values are
// set back (a key that was not there goes), and the folders it made go while empty. So a failed
// installation leaves the machine as it found it, and an earlier queue that the removal before
// could not take away keeps its backend, monitor library and PPD.
class InstallationUndo {
  public:
    // Before the file is written.
    void writing(const std::string& path) { files_.push_back(previousFile(path)); }
    // Before the monitor's values are written.
    void writingMonitorKey(std::initializer_list<const char*> names) {
        ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
        monitorKey_ = MonitorKey{machine.keyExists(kMonitorKey) == ext::regerr::kSuccess, {}};
        for (const char* name : names) {
            ext::RegValue value;
            const bool present = machine.getValue(kMonitorKey, name, ext::kRegAnyType, &value) ==
                                 ext::regerr::kSuccess;
            monitorKey_->values.emplace_back(
                name, present ? std::optional<ext::RegValue>(value) : std::nullopt);
        }
    }
    void madeFolders(std::vector<std::string> folders) { folders_ = std::move(folders); }

    void run() noexcept {
        KLOG_INFO("taking back what the failed installation changed");
        for (auto file = files_.rbegin(); file != files_.rend(); ++file)
            restore(*file);
        if (monitorKey_)
            restoreMonitorKey(*monitorKey_);
        // Only folders that are still empty.
        for (const std::string& folder : folders_)
            ::rmdir(folder.c_str());
    }

  private:
    struct MonitorKey {
        bool existed = false;
        std::vector<std::pair<std::string, std::optional<ext::RegValue>>> values;
    };

    static void restore(const PreviousFile& file) {
        if (!file.content) {
            if (::unlink(file.path.c_str()) != 0 && errno != ENOENT)
                KLOG_ERROR("couldn't delete '{}', error {}", file.path, errno);
            return;
        }
        try {
            copyFileReplacing(*file.content, file.path, file.mode);
        } catch (const std::exception& e) {
            KLOG_ERROR("couldn't write back '{}': {}", file.path, e.what());
        }
    }

    static void restoreMonitorKey(const MonitorKey& key) {
        ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
        if (!key.existed) {
            machine.deleteKeyTree(kMonitorKey);
            deleteEmptyKeys(machine, parentKey(kMonitorKey));
            return;
        }
        for (const auto& [name, value] : key.values) {
            const long status = value ? machine.setValue(kMonitorKey, name, *value)
                                      : machine.deleteValue(kMonitorKey, name);
            if (status != ext::regerr::kSuccess && status != ext::regerr::kFileNotFound)
                KLOG_ERROR("couldn't set back the monitor's value '{}', error {}", name, status);
        }
    }

    std::vector<PreviousFile> files_;
    std::optional<MonitorKey> monitorKey_;
    std::vector<std::string> folders_;
};

// An IPP request to the scheduler; the response, or null with cupsLastError().
ipp_t* request(ipp_t* message) {
    return cupsDoRequest(CUPS_HTTP_DEFAULT, message, "/admin/");
}

ipp_t* printerRequest(ipp_op_t operation) {
    ipp_t* message = ippNewRequest(operation);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", kPrinterName);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    return message;
}

// Names of the scheduler's queues; no queue at all is no error.
std::vector<std::string> printerNames() {
    ipp_t* message = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, message, "/");
    std::vector<std::string> names;
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            return names;
        throw ext::Exception("EnumPrintersW failed");
    }
    for (ipp_attribute_t* a = ippFindAttribute(response, "printer-name", IPP_TAG_NAME); a;
         a = ippFindNextAttribute(response, "printer-name", IPP_TAG_NAME))
        names.emplace_back(ippGetString(a, 0, nullptr));
    ippDelete(response);
    return names;
}

// The PPDs the scheduler offers (what `lpinfo -m` lists), by ppd-name.
std::vector<std::string> driverNames() {
    ipp_t* message = ippNewRequest(IPP_OP_CUPS_GET_PPDS);
    ippAddString(message, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "ppd-name");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, message, "/");
    std::vector<std::string> names;
    if (!response) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND)
            return names;
        throw ext::Exception("EnumPrinterDriversW failed with error {}",
                             static_cast<int>(cupsLastError()));
    }
    for (ipp_attribute_t* a = ippFindAttribute(response, "ppd-name", IPP_TAG_NAME); a;
         a = ippFindNextAttribute(response, "ppd-name", IPP_TAG_NAME))
        names.emplace_back(ippGetString(a, 0, nullptr));
    ippDelete(response);
    return names;
}

bool offersOurDriver(const std::vector<std::string>& drivers) {
    for (const std::string& name : drivers)
        if (name == kPpd)
            return true;
    return false;
}

void removePrinter() {
    KLOG_INFO("removing printer");
    const std::vector<std::string> names = printerNames();
    KLOG_INFO("found {} printers", names.size());
    bool found = false;
    for (const std::string& name : names) {
        KLOG_INFO("printer '{}'", name);
        // Exactly ours: a queue whose name differs in letter case is somebody else's.
        found = found || name == kPrinterName;
    }
    if (!found) {
        KLOG_INFO("printer hasn't been installed");
        return;
    }
    KLOG_INFO("deleting printer '{}'", kPrinterName);
    ippDelete(request(printerRequest(IPP_OP_CUPS_DELETE_PRINTER)));
    if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
        throw ext::Exception("DeletePrinter failed with error {}",
                             static_cast<int>(cupsLastError()));
}

void installPortMonitor(const SourceFile& library, InstallationUndo& undo) {
    KLOG_INFO("installing port monitor");
    undo.writingMonitorKey({"name", "Driver"});
    setMachineRegistryString(kMonitorKey, "name", kPortName);
    setMachineRegistryString(kMonitorKey, "Driver", monitorLibraryPath());
    undo.writing(monitorLibraryPath());
    copyFileReplacing(library, monitorLibraryPath(), 0644);
}

void installPrinter() {
    KLOG_INFO("installing printer");
    // The scheduler compares queue names without regard to case: another queue of our name in
    // other letters would be taken over, so it is left alone and the installation fails.
    for (const std::string& name : printerNames())
        if (name != kPrinterName && toLower(name) == toLower(kPrinterName))
            throw ext::Exception("AddPrinterW failed with error {}", kErrorPrinterAlreadyExists);
    ipp_t* message = printerRequest(IPP_OP_CUPS_ADD_MODIFY_PRINTER);
    ippAddString(message, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, kDeviceUri);
    ippAddString(message, IPP_TAG_PRINTER, IPP_TAG_NAME, "ppd-name", nullptr, kPpd);
    ippAddString(message, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, kPrinterInfo);
    // A job's owner names the folder its fax goes to: CUPS must authenticate who submits a job
    // (over the local socket by the peer's credentials) instead of taking the name the client
    // gives. A scheduler without the policy refuses the queue.
    ippAddString(message, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-op-policy", nullptr,
                 kOperationPolicy);
    ippAddBoolean(message, IPP_TAG_PRINTER, "printer-is-shared", 0);
    ippAddBoolean(message, IPP_TAG_PRINTER, "printer-is-accepting-jobs", 1);
    ippAddInteger(message, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", IPP_PSTATE_IDLE);
    ippDelete(request(message));
    if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        KLOG_ERROR("the scheduler refused the printer: {}", cupsLastErrorString());
        throw ext::Exception("AddPrinterW failed with error {}", static_cast<int>(cupsLastError()));
    }
    try {
        setMachineRegistryString(fmt::format(kDsDriverKey, kPrinterName), "printMediaReady", "A4");
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't set default paper size to A4: {}", e.what());
    }
}

}  // namespace

void removeDriver() {
    KLOG_INFO("removing printer driver");
    startSpoolerService();
    removePrinter();
    stopSpoolerService();

    KLOG_INFO("removing port monitor");
    ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
    // What is already gone counts as removed.
    const long status = machine.deleteKey(kMonitorKey);
    if (status != ext::regerr::kSuccess && status != ext::regerr::kFileNotFound)
        throw ext::Exception("RegDeleteKeyW failed with error {}", status);
    deleteEmptyKeys(machine, parentKey(kMonitorKey));
    const std::string printerKey = fmt::format(kPrinterKey, kPrinterName);
    machine.deleteKeyTree(printerKey);
    deleteEmptyKeys(machine, parentKey(printerKey));
    if (!deleteFile(monitorLibraryPath()))
        KLOG_ERROR("DeleteFileW failed with error {}", errno);

    startSpoolerService();
    for (const auto& [name, destination] : driverFiles())
        if (!deleteFile(destination))
            throw ext::Exception("DeletePrinterDriverExW failed with error {}", errno);
    stopSpoolerService();
}

void installDriver() {
    try {
        removeDriver();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't remove old driver: {}", e.what());
    }
    KLOG_INFO("installing printer driver");
    if (::geteuid() != 0)
        KLOG_WARN("driver installation requires elevation");
    startSpoolerService();

    KLOG_INFO("enumerating all installed printer drivers");
    const std::vector<std::string> drivers = driverNames();
    KLOG_INFO("found {} printer drivers", drivers.size());
    for (std::size_t i = 0; i < drivers.size(); ++i) {
        KLOG_DEBUG("getting info for driver #{}", i);
        KLOG_INFO("driver '{}'", drivers[i]);
    }
    if (offersOurDriver(drivers))
        KLOG_INFO("another version of the driver is already installed");
    KLOG_INFO("driver files directory: {}", serverBin());

    // Every source is read and checked once, before anything is changed: what is installed is
    // what was checked, whatever becomes of the files in the source folder meanwhile.
    const std::vector<std::pair<std::string, std::string>> destinations = driverFiles();
    std::vector<std::string> names{kLibrary};
    for (const auto& [name, destination] : destinations)
        names.push_back(name);
    std::vector<SourceFile> sources = verifiedSources(names);
    const SourceFile library = std::move(sources.front());
    sources.erase(sources.begin());

    InstallationUndo undo;
    try {
        undo.madeFolders(installSpoolFolder());
        stopSpoolerService();
        try {
            installPortMonitor(library, undo);
        } catch (const std::exception& e) {
            // A printer without its monitor would hold every job: the installation fails.
            KLOG_ERROR("port installation failed: {}", e.what());
            throw;
        }
        KLOG_INFO("copying driver files");
        for (std::size_t i = 0; i < sources.size(); ++i) {
            undo.writing(destinations[i].second);
            copyFileReplacing(sources[i], destinations[i].second, modeOf(sources[i].name));
        }
        startSpoolerService();

        if (!offersOurDriver(driverNames()))
            throw ext::Exception("AddPrinterDriverW failed with error {}", kErrorFileNotFound);
        KLOG_INFO("driver has been installed successfully");
        installPrinter();
    } catch (const std::exception&) {
        undo.run();
        throw;
    }
}

namespace {

int runSetupMode(void (*step)(), const char* name, bool startAfter) {
    try {
        step();
        // Printing stays on after the removal too.
        if (startAfter)
            startSpoolerService();
        return 0;
    } catch (const std::exception& e) {
        KLOG_FATAL("'{}' method throwed exception: {}", name, e.what());
    }
    try {
        startSpoolerService();
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't start the spooler: {}", e.what());
    }
    return -1;
}

}  // namespace

int installFaxPrinterMode() {
    return runSetupMode(&installDriver, "installDriver", false);
}

int removeFaxPrinterMode() {
    return runSetupMode(&removeDriver, "removeDriver", true);
}

}  // namespace kvl
