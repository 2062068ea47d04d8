#include "fax_printer/morsk/FaxPrinter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>

#include "ext/Exception.h"
#include "ext/Result.h"
#include "ext/registry/RegistryStore.h"
#include "ext/shell/KnownFolder.h"
#include "fax_printer/morsk/SpoolPlatform.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

constexpr const char* kTempPrefix = "temp_";
constexpr std::size_t kNameMax = 255;  // bytes of one file name
constexpr DWORD kJobInfoBytes = 4096;

std::uintptr_t handleValue(const void* handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

std::string notInList(HANDLE handle) {
    return fmt::format("port object {:#x} is not present in the list", handleValue(handle));
}

DWORD wideLength(const std::string& text) {
    return static_cast<DWORD>(ext::to_wide(text).size());
}

// Copies the text as UTF-16 with its NUL just below *end and moves *end down to it.
char16_t* placeBelow(BYTE*& end, const std::string& text) {
    const std::u16string wide = ext::to_wide(text);
    const std::size_t bytes = (wide.size() + 1) * sizeof(char16_t);
    end -= bytes;
    std::memcpy(end, wide.c_str(), bytes);
    return reinterpret_cast<char16_t*>(end);
}

// The machine-wide data folder, created when missing; throws when it cannot be had.
std::string programDataFolder() {
    int size = 0;
    int result = ext_knownfolder(nullptr, &size, ExtKnownFolder::ProgramData);
    std::string path(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (result == ext::kBufferTooSmall)
        result = ext_knownfolder(path.data(), &size, ExtKnownFolder::ProgramData);
    if (result <= 0)
        throw ext::Exception("ext_knownfolder() returned {}", result);
    path.resize(static_cast<std::size_t>(result - 1));
    return path;
}

// A printer of the host's spooler, open for one step.
class PrinterHandle {
  public:
    explicit PrinterHandle(const std::string& name) {
        const spool::SpoolerFunctions& functions = spool::spooler();
        std::u16string wide = ext::to_wide(name);
        const BOOL opened =
            functions.openPrinter ? functions.openPrinter(wide.data(), &handle_, nullptr) : FALSE;
        KLOG_DEBUG("OpenPrinterW ('{}', {:#x} -> {:#x}, NULL) -> {}", name, handleValue(&handle_),
                   handleValue(handle_), opened);
        if (!opened)
            handle_ = nullptr;
    }
    ~PrinterHandle() {
        if (handle_ && spool::spooler().closePrinter)
            spool::spooler().closePrinter(handle_);
    }
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;

    bool opened() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }

    bool setJob(std::uint32_t jobId, DWORD command) const {
        const SetJobWFn setJob = spool::spooler().setJob;
        return handle_ && setJob && setJob(handle_, jobId, 0, nullptr, command);
    }

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace

FaxPrinter& FaxPrinter::instance() {
    // Destroyed when the library is unloaded.
    static FaxPrinter printer;
    return printer;
}

FaxPrinter::FaxPrinter() {
    ports.push_back(std::make_shared<Port>());
    ports.back()->name = kDefaultPort;
}

void FaxPrinter::initialize(const std::string& registryRoot) {
    KLOG_DEBUG("pelvan::FaxPrinter::initialize '{}'", registryRoot);
    registry_root = registryRoot;
}

std::shared_ptr<Port> FaxPrinter::findPort(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::shared_ptr<Port>& port : ports)
        if (port.get() == handle)
            return port;
    throw std::runtime_error(notInList(handle));
}

void FaxPrinter::add_port(const std::string& portName, const std::string&) {
    if (portName.empty())
        throw std::runtime_error("port name cannot be empty");
    std::lock_guard<std::mutex> lock(mutex);
    ports.push_back(std::make_shared<Port>());
    ports.back()->name = portName;
    save_ports();
}

void FaxPrinter::delete_port(const std::string&, const std::string& portName) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto removed =
        std::remove_if(ports.begin(), ports.end(),
                       [&](const std::shared_ptr<Port>& port) { return port->name == portName; });
    // A document in progress on a deleted port can never end: nothing of it stays.
    for (auto port = removed; port != ports.end(); ++port)
        abandon_document(**port);
    ports.erase(removed, ports.end());
    save_ports();
}

void FaxPrinter::open_port(const std::string& portName, HANDLE* handle) {
    *handle = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::shared_ptr<Port>& port : ports) {
        if (port->name == portName) {
            port->opened = true;
            *handle = port.get();
            return;
        }
    }
    // A null handle for a port the spooler would then use is no success.
    throw std::runtime_error(fmt::format("port '{}' is not present in the list", portName));
}

void FaxPrinter::close_port(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::shared_ptr<Port>& port : ports) {
        if (port.get() == handle) {
            port->opened = false;
            // Closed without the end of its document: the job was not written whole.
            abandon_document(*port);
            return;
        }
    }
    throw std::runtime_error(notInList(handle));
}

DWORD FaxPrinter::port_info_size(const Port& port, DWORD level) {
    switch (level) {
        case 1:
            return (wideLength(port.name) + 1) * 2 + sizeof(PORT_INFO_1);
        case 2:
            return (wideLength(port.name) + 3) * 2 + sizeof(PORT_INFO_2);
        default:
            throw PortLevelException(fmt::format("port level {} is invalid", level));
    }
}

DWORD FaxPrinter::enum_ports(const std::string&, DWORD level, BYTE* start, BYTE* end,
                             DWORD* needed) {
    const std::int32_t capacity = static_cast<std::int32_t>(end - start);
    if (capacity > 0)
        std::memset(start, 0, static_cast<std::size_t>(capacity));
    if (level != 1 && level != 2)
        throw PortLevelException(fmt::format("port level {} is not valid", level));

    std::lock_guard<std::mutex> lock(mutex);
    *needed = 0;
    for (const std::shared_ptr<Port>& port : ports)
        *needed += port_info_size(*port, level);
    KLOG_DEBUG("size needed is {}", *needed);
    if (capacity < static_cast<std::int64_t>(*needed))
        throw BufferSizeException(
            fmt::format("buffer has capacity of {}, while {} is needed", capacity, *needed));

    BYTE* record = start;
    BYTE* strings = end;
    for (const std::shared_ptr<Port>& port : ports) {
        if (level == 1) {
            PORT_INFO_1 info{};
            info.pName = placeBelow(strings, port->name);
            KLOG_DEBUG("copy port '{}'", port->name);
            std::memcpy(record, &info, sizeof info);
            record += sizeof info;
        } else {
            PORT_INFO_2 info{};
            info.pMonitorName = placeBelow(strings, "");
            info.pDescription = placeBelow(strings, "");
            info.pPortName = placeBelow(strings, port->name);
            KLOG_DEBUG("copy port '{}', '{}', '{}'", port->name, "", "");
            std::memcpy(record, &info, sizeof info);
            record += sizeof info;
        }
    }
    return static_cast<DWORD>(ports.size());
}

void FaxPrinter::save_ports() {
    ext::RegistryStore store = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
    if (registry_root.empty() || store.keyExists(registry_root) != ext::regerr::kSuccess) {
        KLOG_ERROR("couldn't open registry key 'HKLM\\{}'", registry_root);
        return;
    }
    for (const std::shared_ptr<Port>& port : ports) {
        KLOG_DEBUG("set 'name' value to '{}'", port->name);
        if (store.setValue(registry_root, "name", ext::RegValue::ofString(port->name)) !=
            ext::regerr::kSuccess)
            KLOG_ERROR("couldn't set 'name' value for key");
    }
}

void FaxPrinter::hold_job(const std::string& printerName, std::uint32_t jobId) {
    PrinterHandle printer(printerName);
    if (!printer.opened())
        return;
    printer.setJob(jobId, JOB_CONTROL_RESTART);
    printer.setJob(jobId, JOB_CONTROL_PAUSE);
}

void FaxPrinter::abandon_document(Port& port, bool holdJob) {
    if (port.file < 0)
        return;
    const std::string tempName = kTempPrefix + port.output_file;
    KLOG_WARN("the document on port '{}' did not end: '{}' removed", port.name,
              joinPath(port.user_dir, tempName));
    ::close(port.file);
    spool::removeEntry(port.dir, tempName);
    spool::closeFolder(port.dir);
    port.file = -1;
    port.dir = -1;
    if (holdJob)
        hold_job(port.printer_name, port.job_id);
}

bool FaxPrinter::listed(const Port& port) const {
    for (const std::shared_ptr<Port>& entry : ports)
        if (entry.get() == &port)
            return true;
    return false;
}

void FaxPrinter::delete_job(const std::string& printerName, std::uint32_t jobId) {
    PrinterHandle printer(printerName);
    if (printer.opened())
        printer.setJob(jobId, JOB_CONTROL_DELETE);
}

struct FaxPrinter::DocumentStart {
    std::string printerName;
    std::uint32_t jobId = 0;
    std::string docName;  // the name the spooler hands over, for the error
};

struct FaxPrinter::OwnerFolder {
    spool::Account owner;
    std::string path;
    int fd = -1;
};

struct FaxPrinter::SpoolFile {
    std::string name;  // without the temporary prefix
    int fd = -1;
};

namespace {

// What the spooler's job record tells of a job: its owner and its document's name, made safe for a
// file name. Level 2 wins over level 1; both stay empty when the printer or the record cannot be
// read (strings beyond 4096 bytes count as a failed call).
struct JobRecord {
    std::string userName;
    std::string documentName;
};

JobRecord readJobRecord(const std::string& printerName, DWORD jobId) {
    JobRecord record;
    PrinterHandle printer(printerName);
    if (!printer.opened()) {
        KLOG_ERROR("couldn't open printer '{}'", printerName);
        return record;
    }
    const GetJobWFn getJob = spool::spooler().getJob;
    if (!getJob)
        return record;
    // Aligned for the records.
    std::uint64_t buffer[kJobInfoBytes / sizeof(std::uint64_t)] = {};
    BYTE* bytes = reinterpret_cast<BYTE*>(buffer);
    DWORD needed = 0;
    if (getJob(printer.get(), jobId, 1, bytes, kJobInfoBytes, &needed)) {
        const auto* info = reinterpret_cast<const JOB_INFO_1*>(bytes);
        record.userName = ext::to_utf8(info->pUserName);
        record.documentName = FaxPrinter::sanitize_document_name(ext::to_utf8(info->pDocument));
    }
    if (getJob(printer.get(), jobId, 2, bytes, kJobInfoBytes, &needed)) {
        const auto* info = reinterpret_cast<const JOB_INFO_2*>(bytes);
        record.userName = ext::to_utf8(info->pUserName);
        record.documentName = FaxPrinter::sanitize_document_name(ext::to_utf8(info->pDocument));
    }
    return record;
}

// The document name of the start's DOC_INFO_1 (a DOC_INFO_2 begins alike); empty at other levels.
std::string docInfoName(DWORD level, const BYTE* docInfo) {
    if ((level == 1 || level == 2) && docInfo)
        return ext::to_utf8(reinterpret_cast<const DOC_INFO_1*>(docInfo)->pDocName);
    return {};
}

}  // namespace

void FaxPrinter::start_doc_port(HANDLE handle, const std::string& printerName, DWORD jobId,
                                DWORD level, const BYTE* docInfo) {
    const std::shared_ptr<Port> port = findPort(handle);
    {
        // A document that was started and never ended is given up, not overwritten; its job is
        // held unless it is the one that starts again now.
        std::lock_guard<std::mutex> lock(mutex);
        abandon_document(*port, port->printer_name != printerName || port->job_id != jobId);
    }
    const JobRecord job = readJobRecord(printerName, jobId);
    {
        std::lock_guard<std::mutex> lock(mutex);
        port->user_name = job.userName;
        port->document_name = job.documentName;
    }
    const DocumentStart start{printerName, jobId, docInfoName(level, docInfo)};
    const OwnerFolder folder = open_owner_folder(start, job.userName);
    const SpoolFile file = create_spool_file(start, folder, job.documentName);
    attach_document(handle, *port, start, folder, file);
}

void FaxPrinter::fail_start(const DocumentStart& start, const std::string& why, int folder) {
    spool::closeFolder(folder);
    KLOG_ERROR("{}", why);
    hold_job(start.printerName, start.jobId);
    throw std::runtime_error(fmt::format("couldn't start printing document '{}'", start.docName));
}

FaxPrinter::OwnerFolder FaxPrinter::open_owner_folder(const DocumentStart& start,
                                                      const std::string& userName) {
    const std::optional<spool::Account> owner = spool::localAccount(userName);
    if (!owner)
        fail_start(start, fmt::format("job owner '{}' is not a local account", userName), -1);
    const std::string& printing = printing_dir();
    if (printing.empty())
        fail_start(start, "no printing folder", -1);
    OwnerFolder folder{*owner, joinPath(printing, userName), -1};
    std::string setAside;
    folder.fd = spool::openOwnerFolder(printing, userName, *owner, &setAside);
    if (!setAside.empty())
        KLOG_ERROR("'{}' was not the folder of '{}' ({}): the user has a new one", folder.path,
                   userName, setAside);
    if (folder.fd < 0) {
        KLOG_DEBUG("'{}': {}", folder.path, std::strerror(errno));
        fail_start(start, fmt::format("couldn't create user printing dir '{}'", folder.path), -1);
    }
    return folder;
}

FaxPrinter::SpoolFile FaxPrinter::create_spool_file(const DocumentStart& start,
                                                    const OwnerFolder& folder,
                                                    const std::string& documentName) {
    // A name longer than the file system allows would hold the job for ever: the document part
    // gives way.
    const std::string ms = std::to_string(spool::steadyClockMs());
    const std::string random = spool::randomAlnumString(8);
    const std::size_t fixed = std::strlen(kTempPrefix) + ms.size() + 1 + random.size() + 3 + 1 + 4;
    const std::string document = documentName.substr(0, kNameMax - fixed);
    SpoolFile file;
    std::string tempPath;
    for (int counter = 0; counter < 1000 && file.fd < 0; ++counter) {
        const std::string name =
            fmt::format("{}_{}_{}.pcl", ms, fmt::format("{}{:0>3}", random, counter), document);
        tempPath = fmt::format("{}/{}{}", folder.path, kTempPrefix, name);
        if (spool::entryExists(folder.fd, name))
            continue;
        file.fd = spool::createPrivateFile(folder.fd, kTempPrefix + name, folder.owner);
        if (file.fd >= 0)
            file.name = name;
        else if (errno != EEXIST)
            break;
    }
    const std::string reason = errno == EEXIST ? "every name is taken" : std::strerror(errno);
    KLOG_INFO("output file name: {}", file.name);
    KLOG_INFO("document name: '{}'", start.docName);
    KLOG_DEBUG("open ('{}', O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) -> {}{}", tempPath,
               file.fd, file.fd < 0 ? " (" + reason + ")" : std::string());
    if (file.name.empty())
        fail_start(start, fmt::format("couldn't create temporary file '{}'", tempPath), folder.fd);
    return file;
}

void FaxPrinter::attach_document(HANDLE handle, Port& port, const DocumentStart& start,
                                 const OwnerFolder& folder, const SpoolFile& file) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!listed(port)) {
        // The port was deleted while the file was made: the file goes with it.
        ::close(file.fd);
        spool::removeEntry(folder.fd, kTempPrefix + file.name);
        lock.unlock();
        fail_start(start, notInList(handle), folder.fd);
    }
    abandon_document(port, true);
    port.user_dir = folder.path;
    port.output_file = file.name;
    port.printer_name = start.printerName;
    port.job_id = start.jobId;
    port.file = file.fd;
    port.dir = folder.fd;
}

void FaxPrinter::write_port(HANDLE handle, const BYTE* start, const BYTE* end, DWORD* written) {
    const std::shared_ptr<Port> port = findPort(handle);
    std::lock_guard<std::mutex> lock(mutex);
    if (port->file < 0)
        throw std::runtime_error("no file handle to write");
    std::size_t done = 0;
    const bool ok =
        spool::writeAll(port->file, start, static_cast<std::size_t>(end - start), &done);
    *written = static_cast<DWORD>(done);
    if (ok)
        return;
    // A file with a hole is no fax: it goes, and the job is printed anew once released.
    const std::string reason = std::strerror(errno);
    ::close(port->file);
    spool::removeEntry(port->dir, kTempPrefix + port->output_file);
    spool::closeFolder(port->dir);
    port->file = -1;
    port->dir = -1;
    hold_job(port->printer_name, port->job_id);
    throw std::runtime_error(fmt::format("couldn't write {} bytes to '{}/{}{}': {}", end - start,
                                         port->user_dir, kTempPrefix, port->output_file, reason));
}

void FaxPrinter::end_doc_port(HANDLE handle) {
    const std::shared_ptr<Port> port = findPort(handle);
    std::lock_guard<std::mutex> lock(mutex);
    if (port->file < 0)
        return;
    const std::string tempName = kTempPrefix + port->output_file;
    const std::string finalPath = joinPath(port->user_dir, port->output_file);
    KLOG_DEBUG("finalizing PCL '{}'", joinPath(port->user_dir, tempName));
    std::string failure;
    if (!spool::flushAndClose(port->file))
        failure = fmt::format("couldn't write file: {}", std::strerror(errno));
    else if (!spool::renameNoReplace(port->dir, tempName, port->output_file))
        failure = fmt::format("couldn't rename file: {}", std::strerror(errno));
    port->file = -1;
    if (failure.empty()) {
        spool::closeFolder(port->dir);
        port->dir = -1;
        delete_job(port->printer_name, port->job_id);
        return;
    }
    spool::removeEntry(port->dir, tempName);
    spool::closeFolder(port->dir);
    port->dir = -1;
    KLOG_ERROR("couldn't finalize PCL: {}", failure);
    hold_job(port->printer_name, port->job_id);
    throw std::runtime_error(fmt::format("'{}' was not written: {}", finalPath, failure));
}

std::string FaxPrinter::sanitize_document_name(const std::string& text) {
    const std::string name = text.find('/') != std::string::npos ? fileStem(text) : text;
    std::string kept;
    for (const char c : name) {
        if (static_cast<signed char>(c) < 0x20)
            continue;
        if (std::strchr("<>:\"/\\|?*", c))
            continue;
        kept.push_back(c);
    }
    return kept;
}

const std::string& FaxPrinter::printing_dir() {
    static const std::string dir = []() -> std::string {
        std::string base;
        try {
            base = programDataFolder();
        } catch (const std::exception& e) {
            // A file outside the folder that the fax worker watches would never be sent: there
            // is no printing folder then.
            KLOG_ERROR("couldn't get ProgramData location, exception: {}", e.what());
            return {};
        }
        const std::string tavrin = joinPath(base, "Tavrin");
        if (!spool::createFolder(tavrin))
            KLOG_ERROR("couldn't create Tavrin dir '{}'", tavrin);
        const std::string printing = joinPath(tavrin, "FaxPrinter");
        if (!spool::createFolder(printing))
            KLOG_ERROR("couldn't create printing dir '{}'", printing);
        return printing;
    }();
    return dir;
}

}  // namespace kvl
