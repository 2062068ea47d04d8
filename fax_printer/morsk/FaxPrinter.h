#pragma once

// The fax port monitor's one object: the ports it offers the spooler and the spool file of the
// job in progress on each. Every entry point of the library (MonitorEntries.cpp) calls one
// operation here; every failure is an exception, which the entry point turns into FALSE.
//
// A job becomes one file in its owner's folder <ProgramData>/Tavrin/FaxPrinter/<user>, where the
// fax worker of the user's Korvel instance picks it up:
//   "temp_<ms>_<random><counter>_<document>.pcl" while it is written,
//   "<ms>_<random><counter>_<document>.pcl" once complete,
// holding the job's bytes unchanged. The job record's user name and document name are untrusted:
// the user must be a local account named by one path component, the document part is reduced to
// bytes that are safe in a file name. The folder is the user's (mode 0700), the file too (0600);
// neither a file nor a folder is ever reached through a symbolic link, and the final name never
// replaces a file. A job that cannot be written completely is put back into the queue and held;
// the job leaves the queue only once its final file exists. A document that never reaches its end
// (its port closed or deleted first, or another document started on the port) leaves neither a
// file nor an open descriptor, and its job is held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "fax_printer/morsk/MonitorAbi.h"

namespace kvl {

struct Port {
    std::string name;
    bool opened = false;
    // The job in progress, or the last one.
    std::string printer_name;
    std::uint32_t job_id = 0;
    std::string user_name;
    std::string document_name;
    std::string user_dir;
    std::string output_file;
    // Open while a document is in progress: the spool file and its folder.
    int file = -1;
    int dir = -1;
};

class FaxPrinter {
  public:
    struct BufferSizeException : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    struct PortLevelException : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    static constexpr const char* kDefaultPort = "Tavrin FaxPort";

    static FaxPrinter& instance();

    // Keeps the monitor's registry key (below the machine's hive), where the ports are saved.
    void initialize(const std::string& registryRoot);

    // Port list. Names compare byte by byte; duplicates are allowed.
    void add_port(const std::string& portName, const std::string& monitorName);
    void delete_port(const std::string& serverName, const std::string& portName);
    // The handle of the first port of that name; throws when there is none.
    void open_port(const std::string& portName, HANDLE* handle);
    void close_port(HANDLE handle);
    // Packs the ports at level 1 or 2 into [start, end): fixed records upward from the start,
    // their strings downward from the end. Returns the count; *needed is set before the capacity
    // is checked (BufferSizeException), so a caller learns the size from a failed call.
    DWORD enum_ports(const std::string& serverName, DWORD level, BYTE* start, BYTE* end,
                     DWORD* needed);
    static DWORD port_info_size(const Port& port, DWORD level);

    // The job on a port: the spool file is opened, written, and given its final name.
    void start_doc_port(HANDLE handle, const std::string& printerName, DWORD jobId, DWORD level,
                        const BYTE* docInfo);
    void write_port(HANDLE handle, const BYTE* start, const BYTE* end, DWORD* written);
    void end_doc_port(HANDLE handle);

    // The document name as the file name's last part: a path is cut to its stem; control
    // characters, non-ASCII bytes and < > : " / \ | ? * are dropped.
    static std::string sanitize_document_name(const std::string& text);
    // <ProgramData>/Tavrin/FaxPrinter, created when missing; empty when ProgramData is not
    // available. Computed once per process.
    static const std::string& printing_dir();

  private:
    FaxPrinter();
    std::shared_ptr<Port> findPort(HANDLE handle);
    void save_ports();
    // Puts the job back into the queue and holds it there.
    static void hold_job(const std::string& printerName, std::uint32_t jobId);
    // Gives up the port's document in progress, if any (mutex held): its file is closed and
    // removed, its folder closed, and its job held unless holdJob is false.
    static void abandon_document(Port& port, bool holdJob = true);
    // Whether the port is still in the list (mutex held).
    bool listed(const Port& port) const;
    static void delete_job(const std::string& printerName, std::uint32_t jobId);

    // The steps of start_doc_port. Every way out of them that does not give the port its
    // document leaves no spool file: fail_start closes the folder (when open), logs why, puts the
    // job back and holds it, and throws "couldn't start printing document '...'".
    struct DocumentStart;
    struct OwnerFolder;
    struct SpoolFile;
    [[noreturn]] static void fail_start(const DocumentStart& start, const std::string& why,
                                        int folder);
    // The job owner's folder in the printing folder, opened (created when missing).
    static OwnerFolder open_owner_folder(const DocumentStart& start, const std::string& userName);
    // A new temporary spool file in that folder, named after the time, a random part, a counter
    // and the document.
    static SpoolFile create_spool_file(const DocumentStart& start, const OwnerFolder& folder,
                                       const std::string& documentName);
    // Makes the file the port's document in progress, unless the port was deleted meanwhile (the
    // file is removed then).
    void attach_document(HANDLE handle, Port& port, const DocumentStart& start,
                         const OwnerFolder& folder, const SpoolFile& file);

    std::string registry_root;
    std::vector<std::shared_ptr<Port>> ports;
    std::mutex mutex;
};

}  // namespace kvl
