#pragma once

// The binary interface between a print spooler and a port monitor, in the shape the fax printer's
// monitor (libmorsk.so) and its host (the CUPS backend tavrinfax) agree on: the monitor exports
// InitializePrintMonitor, which returns the table of its entry points; the host exports the
// spooler functions (OpenPrinterW, GetJobW, SetJobW, ClosePrinter) that the monitor calls back.
//
// Strings are NUL-terminated UTF-16 (char16_t). Entry points return TRUE or FALSE; a failing
// entry that names an error code leaves it in errno (ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_LEVEL below). All structures use the natural layout of the platform's C ABI
// (8-byte pointers on the 64-bit platforms this is built for).

#include <cstdint>

extern "C" {

using BOOL = int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using HANDLE = void*;
using HWND = void*;
using LPWSTR = char16_t*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

constexpr int ERROR_INSUFFICIENT_BUFFER = 122;
constexpr int ERROR_INVALID_LEVEL = 124;

// Commands of SetJobW.
constexpr DWORD JOB_CONTROL_PAUSE = 1;
constexpr DWORD JOB_CONTROL_RESUME = 2;
constexpr DWORD JOB_CONTROL_CANCEL = 3;
constexpr DWORD JOB_CONTROL_RESTART = 4;
constexpr DWORD JOB_CONTROL_DELETE = 5;

// Records of EnumPorts: the fixed records first, the strings they point to behind them.
struct PORT_INFO_1 {
    LPWSTR pName;
};

struct PORT_INFO_2 {
    LPWSTR pPortName;
    LPWSTR pMonitorName;
    LPWSTR pDescription;
    DWORD fPortType;
    DWORD Reserved;
};

// The document information of StartDocPort at levels 1 and 2.
struct DOC_INFO_1 {
    LPWSTR pDocName;
    LPWSTR pOutputFile;
    LPWSTR pDatatype;
};

struct DOC_INFO_2 {
    LPWSTR pDocName;
    LPWSTR pOutputFile;
    LPWSTR pDatatype;
    DWORD dwMode;
    DWORD JobId;
};

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// A job's record as GetJobW gives it at levels 1 and 2; the strings lie in the same buffer.
struct JOB_INFO_1 {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pDatatype;
    LPWSTR pStatus;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD TotalPages;
    DWORD PagesPrinted;
    SYSTEMTIME Submitted;
};

struct JOB_INFO_2 {
    DWORD JobId;
    LPWSTR pPrinterName;
    LPWSTR pMachineName;
    LPWSTR pUserName;
    LPWSTR pDocument;
    LPWSTR pNotifyName;
    LPWSTR pDatatype;
    LPWSTR pPrintProcessor;
    LPWSTR pParameters;
    LPWSTR pDriverName;
    void* pDevMode;
    LPWSTR pStatus;
    void* pSecurityDescriptor;
    DWORD Status;
    DWORD Priority;
    DWORD Position;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD TotalPages;
    DWORD Size;
    SYSTEMTIME Submitted;
    DWORD Time;
    DWORD PagesPrinted;
};

// The monitor's entry points, in the spooler's order. The last five are optional (null).
struct MONITOR {
    BOOL(*pfnEnumPorts)
    (LPWSTR pName, DWORD Level, BYTE* pPorts, DWORD cbBuf, DWORD* pcbNeeded, DWORD* pcReturned);
    BOOL (*pfnOpenPort)(LPWSTR pName, HANDLE* pHandle);
    BOOL(*pfnOpenPortEx)
    (LPWSTR pPortName, LPWSTR pPrinterName, HANDLE* pHandle, MONITOR* pMonitor);
    BOOL(*pfnStartDocPort)
    (HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level, BYTE* pDocInfo);
    BOOL (*pfnWritePort)(HANDLE hPort, BYTE* pBuffer, DWORD cbBuf, DWORD* pcbWritten);
    BOOL (*pfnReadPort)(HANDLE hPort, BYTE* pBuffer, DWORD cbBuffer, DWORD* pcbRead);
    BOOL (*pfnEndDocPort)(HANDLE hPort);
    BOOL (*pfnClosePort)(HANDLE hPort);
    BOOL (*pfnAddPort)(LPWSTR pName, HWND hWnd, LPWSTR pMonitorName);
    BOOL (*pfnAddPortEx)(LPWSTR pName, DWORD Level, BYTE* lpBuffer, LPWSTR lpMonitorName);
    BOOL (*pfnConfigurePort)(LPWSTR pName, HWND hWnd, LPWSTR pPortName);
    BOOL (*pfnDeletePort)(LPWSTR pName, HWND hWnd, LPWSTR pPortName);
    BOOL(*pfnGetPrinterDataFromPort)
    (HANDLE hPort, DWORD ControlID, LPWSTR pValueName, LPWSTR lpInBuffer, DWORD cbInBuffer,
     LPWSTR lpOutBuffer, DWORD cbOutBuffer, DWORD* lpcbReturned);
    BOOL (*pfnSetPortTimeOuts)(HANDLE hPort, void* lpCTO, DWORD reserved);
    BOOL (*pfnXcvOpenPort)(const char16_t* pszObject, DWORD GrantedAccess, HANDLE* phXcv);
    DWORD(*pfnXcvDataPort)
    (HANDLE hXcv, const char16_t* pszDataName, BYTE* pInputData, DWORD cbInputData,
     BYTE* pOutputData, DWORD cbOutputData, DWORD* pcbOutputNeeded);
    BOOL (*pfnXcvClosePort)(HANDLE hXcv);
};

struct MONITOREX {
    DWORD dwMonitorSize;  // sizeof(MONITOR)
    MONITOR Monitor;
};

static_assert(sizeof(PORT_INFO_1) == 8 && sizeof(PORT_INFO_2) == 32, "port records");
static_assert(sizeof(MONITOR) == 136, "17 entry points");

// The monitor's exports.
using InitializePrintMonitorFn = MONITOREX* (*)(LPWSTR pRegistryRoot);
using RunDllCallbackFn = void (*)(HWND hwnd, HANDLE hinst, char* lpszCmdLine, int nCmdShow);

// The spooler functions a host provides to its monitor (exported from the host's executable).
// OpenPrinterW opens a printer by name (no defaults are read); GetJobW fills a job's record at
// level 1 or 2 into the buffer (FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed when it
// does not fit); SetJobW runs a command on the job (no job record is read).
using OpenPrinterWFn = BOOL (*)(LPWSTR pPrinterName, HANDLE* phPrinter, void* pDefault);
using GetJobWFn = BOOL (*)(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* pJob, DWORD cbBuf,
                           DWORD* pcbNeeded);
using SetJobWFn = BOOL (*)(HANDLE hPrinter, DWORD JobId, DWORD Level, BYTE* pJob, DWORD Command);
using ClosePrinterFn = BOOL (*)(HANDLE hPrinter);

}  // extern "C"
