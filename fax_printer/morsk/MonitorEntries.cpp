// The library's entry points: InitializePrintMonitor and its table of port-monitor functions, and
// RunDllCallback. Each entry names its thread's log lines, logs its arguments, calls one operation
// of kvl::FaxPrinter and turns an exception into FALSE. The library keeps no state of its own here.

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "fax_printer/morsk/FaxPrinter.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace {

using kvl::FaxPrinter;
using kvl::LogScopeGuard;

constexpr int kProcessAttach = 1;
constexpr int kProcessDetach = 0;

std::uintptr_t address(const void* pointer) {
    return reinterpret_cast<std::uintptr_t>(pointer);
}

std::string text(const char16_t* wide) {
    return ext::to_utf8(wide);
}

BOOL DllMain(void* module, int reason) {
    LogScopeGuard scope("dll_main");
    try {
        // The library's own log lines go to standard error (its host's log), every one of them.
        kvl::Logger::useStandardError();
        kvl::setLogLevel(kvl::severityLevel::trace);
        if (reason == kProcessAttach)
            KLOG_DEBUG("process attach, instance {:#x}", address(module));
        else if (reason == kProcessDetach)
            KLOG_DEBUG("process detach, instance {:#x}", address(module));
    } catch (const std::exception& e) {
        KLOG_ERROR("'main' method throwed exception: {}", e.what());
    }
    return TRUE;
}

void* ownModule() {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&DllMain), &info) ? info.dli_fbase : nullptr;
}

__attribute__((constructor)) void libraryLoaded() {
    DllMain(ownModule(), kProcessAttach);
}

__attribute__((destructor)) void libraryUnloaded() {
    DllMain(ownModule(), kProcessDetach);
}

// One monitor operation under the "system" log scope: TRUE once body returns, FALSE (logged with
// the operation's name) when it throws.
template <typename Body>
BOOL monitorCall(const char* operation, Body&& body) {
    LogScopeGuard scope("system");
    try {
        body();
        return TRUE;
    } catch (const std::exception& e) {
        KLOG_ERROR("'{}' method throwed exception: {}", operation, e.what());
    }
    return FALSE;
}

BOOL monitor_enumports(LPWSTR pName, DWORD Level, BYTE* pPorts, DWORD cbBuf, DWORD* pcbNeeded,
                       DWORD* pcReturned) {
    LogScopeGuard scope("system");
    *pcReturned = 0;
    *pcbNeeded = 0;
    DWORD needed = 0;
    try {
        KLOG_DEBUG("monitor_enumports '{}', {}, {:#x}, {}, {:#x}, {:#x}", text(pName), Level,
                   address(pPorts), cbBuf, address(pcbNeeded), address(pcReturned));
        const DWORD count =
            FaxPrinter::instance().enum_ports(text(pName), Level, pPorts, pPorts + cbBuf, &needed);
        *pcbNeeded = needed;
        *pcReturned = count;
        return TRUE;
    } catch (const FaxPrinter::BufferSizeException& e) {
        KLOG_ERROR("'enum_ports' method throwed BufferSizeException: {}", e.what());
        *pcbNeeded = needed;
        errno = ERROR_INSUFFICIENT_BUFFER;
    } catch (const FaxPrinter::PortLevelException& e) {
        KLOG_ERROR("'enum_ports' method throwed PortLevelException: {}", e.what());
        errno = ERROR_INVALID_LEVEL;
    } catch (const std::exception& e) {
        KLOG_ERROR("'enum_ports' method throwed exception: {}", e.what());
    }
    return FALSE;
}

BOOL monitor_openport(LPWSTR pName, HANDLE* pHandle) {
    return monitorCall("open_port", [&] {
        KLOG_DEBUG("monitor_openport '{}', {:#x}", text(pName), address(pHandle));
        FaxPrinter::instance().open_port(text(pName), pHandle);
    });
}

BOOL monitor_openportex(LPWSTR pPortName, LPWSTR, HANDLE* pHandle, MONITOR*) {
    return monitor_openport(pPortName, pHandle);
}

BOOL monitor_startdocport(HANDLE hPort, LPWSTR pPrinterName, DWORD JobId, DWORD Level,
                          BYTE* pDocInfo) {
    return monitorCall("start_doc_port", [&] {
        KLOG_TRACE("monitor_startdocport {:#x}, '{}', {}, {}, {:#x}", address(hPort),
                   text(pPrinterName), JobId, Level, address(pDocInfo));
        FaxPrinter::instance().start_doc_port(hPort, text(pPrinterName), JobId, Level, pDocInfo);
    });
}

BOOL monitor_writeport(HANDLE hPort, BYTE* pBuffer, DWORD cbBuf, DWORD* pcbWritten) {
    *pcbWritten = 0;
    DWORD written = 0;
    const BOOL done = monitorCall("write_port", [&] {
        KLOG_TRACE("monitor_writeport {:#x}, {:#x}, {}, {:#x}", address(hPort), address(pBuffer),
                   cbBuf, address(pcbWritten));
        FaxPrinter::instance().write_port(hPort, pBuffer, pBuffer + cbBuf, &written);
    });
    // What was written before a failure counts too.
    *pcbWritten = written;
    return done;
}

BOOL monitor_readport(HANDLE hPort, BYTE* pBuffer, DWORD cbBuffer, DWORD* pcbRead) {
    *pcbRead = 0;
    return monitorCall("read_port", [&] {
        KLOG_DEBUG("monitor_readport {:#x}, {:#x}, {}, {:#x}", address(hPort), address(pBuffer),
                   cbBuffer, address(pcbRead));
    });
}

BOOL monitor_enddocport(HANDLE hPort) {
    return monitorCall("end_doc_port", [&] {
        KLOG_TRACE("monitor_enddocport {:#x}", address(hPort));
        FaxPrinter::instance().end_doc_port(hPort);
    });
}

BOOL monitor_closeport(HANDLE hPort) {
    return monitorCall("close_port", [&] {
        KLOG_DEBUG("monitor_closeport {:#x}", address(hPort));
        FaxPrinter::instance().close_port(hPort);
    });
}

BOOL monitor_addport(LPWSTR pName, HWND hWnd, LPWSTR pMonitorName) {
    return monitorCall("add_port", [&] {
        KLOG_DEBUG("monitor_addport '{}', {:#x}, '{}'", text(pName), address(hWnd),
                   text(pMonitorName));
        FaxPrinter::instance().add_port(text(pName), text(pMonitorName));
    });
}

BOOL monitor_addportex(LPWSTR pName, DWORD, BYTE*, LPWSTR lpMonitorName) {
    return monitor_addport(pName, nullptr, lpMonitorName);
}

BOOL monitor_configureport(LPWSTR pName, HWND hWnd, LPWSTR pPortName) {
    return monitorCall("configure_port", [&] {
        KLOG_DEBUG("monitor_configureport '{}', {:#x}, '{}'", text(pName), address(hWnd),
                   text(pPortName));
    });
}

BOOL monitor_deleteport(LPWSTR pName, HWND hWnd, LPWSTR pPortName) {
    return monitorCall("delete_port", [&] {
        KLOG_DEBUG("monitor_deleteport '{}', {:#x}, '{}'", text(pName), address(hWnd),
                   text(pPortName));
        FaxPrinter::instance().delete_port(text(pName), text(pPortName));
    });
}

MONITOREX* monitorTable() {
    // Freed when the library is unloaded.
    static MONITOREX table{};
    return &table;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) MONITOREX* InitializePrintMonitor(
    LPWSTR pRegistryRoot) {
    // The line a debugger would show; the log is where it can be seen here.
    KLOG_TRACE("morsk.dll initialize");
    LogScopeGuard scope("system");
    try {
        KLOG_DEBUG("InitializePrintMonitor '{}'", text(pRegistryRoot));
        FaxPrinter::instance().initialize(text(pRegistryRoot));
        MONITOREX* table = monitorTable();
        std::memset(table, 0, sizeof *table);
        table->dwMonitorSize = sizeof(MONITOR);
        MONITOR& m = table->Monitor;
        m.pfnEnumPorts = monitor_enumports;
        m.pfnOpenPort = monitor_openport;
        m.pfnOpenPortEx = monitor_openportex;
        m.pfnStartDocPort = monitor_startdocport;
        m.pfnWritePort = monitor_writeport;
        m.pfnReadPort = monitor_readport;
        m.pfnEndDocPort = monitor_enddocport;
        m.pfnClosePort = monitor_closeport;
        m.pfnAddPort = monitor_addport;
        m.pfnAddPortEx = monitor_addportex;
        m.pfnConfigurePort = monitor_configureport;
        m.pfnDeletePort = monitor_deleteport;
        KLOG_DEBUG("return MONITOREX {:#x}", address(table));
        return table;
    } catch (const std::exception& e) {
        KLOG_ERROR("'initialize' method throwed exception: {}", e.what());
    }
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) void RunDllCallback(HWND hwnd, HANDLE hinst,
                                                                      char* lpszCmdLine,
                                                                      int nCmdShow) {
    LogScopeGuard scope("rundll");
    try {
        KLOG_DEBUG("RunDllCallback {:#x}, {:#x}, {:#x} -> '{}', {}", address(hwnd), address(hinst),
                   address(lpszCmdLine), lpszCmdLine ? lpszCmdLine : "", nCmdShow);
    } catch (const std::exception& e) {
        KLOG_ERROR("'rundll' method throwed exception: {}", e.what());
    }
}
