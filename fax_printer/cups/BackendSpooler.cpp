#include "fax_printer/cups/BackendSpooler.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "fax_printer/morsk/MonitorAbi.h"
#include "logging/Strings.h"

namespace kvl::cups {

namespace {

constexpr int kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
constexpr int kInvalidHandle = 6;          // ERROR_INVALID_HANDLE
constexpr int kInvalidPrinterName = 1801;  // ERROR_INVALID_PRINTER_NAME

struct Spooler {
    std::mutex mutex;
    JobRecord job;
    bool held = false;
    bool deleted = false;
    int printerHandle = 0;  // its address is the one printer handle
};

Spooler& spooler() {
    static Spooler instance;
    return instance;
}

bool isPrinter(HANDLE handle) {
    return handle == &spooler().printerHandle;
}

// Lays a job record of type Info with its strings out in the buffer.
template <typename Info>
BOOL fillJob(const JobRecord& job, BYTE* buffer, DWORD size, DWORD* needed, Info** out) {
    const std::u16string printer = ext::to_wide(job.printer);
    const std::u16string user = ext::to_wide(job.user);
    const std::u16string title = ext::to_wide(job.title);
    const std::u16string datatype = u"RAW";
    const std::size_t total =
        sizeof(Info) + (printer.size() + user.size() + title.size() + datatype.size() + 4) * 2;
    *needed = static_cast<DWORD>(total);
    if (!buffer || size < total) {
        errno = ERROR_INSUFFICIENT_BUFFER;
        return FALSE;
    }
    std::memset(buffer, 0, total);
    auto* info = reinterpret_cast<Info*>(buffer);
    auto* strings = reinterpret_cast<char16_t*>(buffer + sizeof(Info));
    auto place = [&strings](const std::u16string& text) {
        char16_t* at = strings;
        std::memcpy(at, text.c_str(), (text.size() + 1) * 2);
        strings += text.size() + 1;
        return at;
    };
    info->JobId = job.id;
    info->pPrinterName = place(printer);
    info->pUserName = place(user);
    info->pDocument = place(title);
    info->pDatatype = place(datatype);
    *out = info;
    return TRUE;
}

}  // namespace

void setCurrentJob(JobRecord record) {
    std::lock_guard<std::mutex> lock(spooler().mutex);
    spooler().job = std::move(record);
    spooler().held = false;
    spooler().deleted = false;
}

JobOutcome jobOutcome() {
    std::lock_guard<std::mutex> lock(spooler().mutex);
    if (spooler().held)
        return JobOutcome::Held;
    return spooler().deleted ? JobOutcome::Done : JobOutcome::Undecided;
}

}  // namespace kvl::cups

using kvl::cups::JobRecord;
using kvl::cups::spooler;

extern "C" BOOL OpenPrinterW(LPWSTR pPrinterName, HANDLE* phPrinter, void*) {
    if (!phPrinter) {
        errno = kvl::cups::kInvalidParameter;
        return FALSE;
    }
    *phPrinter = nullptr;
    std::lock_guard<std::mutex> lock(spooler().mutex);
    if (spooler().job.printer.empty() || ext::to_utf8(pPrinterName) != spooler().job.printer) {
        errno = kvl::cups::kInvalidPrinterName;
        return FALSE;
    }
    *phPrinter = &spooler().printerHandle;
    return TRUE;
}

extern "C" BOOL GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* pJob, DWORD cbBuf,
                        DWORD* pcbNeeded) {
    std::lock_guard<std::mutex> lock(spooler().mutex);
    const JobRecord& job = spooler().job;
    if (!kvl::cups::isPrinter(hPrinter) || !pcbNeeded) {
        errno = kvl::cups::kInvalidHandle;
        return FALSE;
    }
    if (!job.valid || JobId != job.id) {
        errno = kvl::cups::kInvalidParameter;
        return FALSE;
    }
    if (Level == 1) {
        JOB_INFO_1* info = nullptr;
        return kvl::cups::fillJob(job, pJob, cbBuf, pcbNeeded, &info);
    }
    if (Level == 2) {
        JOB_INFO_2* info = nullptr;
        if (!kvl::cups::fillJob(job, pJob, cbBuf, pcbNeeded, &info))
            return FALSE;
        info->Size = 0;
        return TRUE;
    }
    errno = ERROR_INVALID_LEVEL;
    return FALSE;
}

extern "C" BOOL SetJobW(HANDLE hPrinter, DWORD JobId, DWORD, BYTE*, DWORD Command) {
    std::lock_guard<std::mutex> lock(spooler().mutex);
    if (!kvl::cups::isPrinter(hPrinter)) {
        errno = kvl::cups::kInvalidHandle;
        return FALSE;
    }
    if (!spooler().job.valid || JobId != spooler().job.id) {
        errno = kvl::cups::kInvalidParameter;
        return FALSE;
    }
    switch (Command) {
        case JOB_CONTROL_PAUSE:
        case JOB_CONTROL_RESTART:
            spooler().held = true;
            return TRUE;
        case JOB_CONTROL_DELETE:
            spooler().deleted = true;
            return TRUE;
        default:
            errno = kvl::cups::kInvalidParameter;
            return FALSE;
    }
}

extern "C" BOOL ClosePrinter(HANDLE hPrinter) {
    if (!kvl::cups::isPrinter(hPrinter)) {
        errno = kvl::cups::kInvalidHandle;
        return FALSE;
    }
    return TRUE;
}
