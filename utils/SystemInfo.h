#pragma once

// Facts about the installed product and the machine, for usage and crash reports, update decisions,
// the system report in the log and the GUI. Only modulePath throws; every other function answers
// with a neutral value on failure.

#include <cstdint>
#include <string>

namespace kvl {

// The full path of the running executable; throws std::runtime_error
// "GetModuleFileNameW() failed with error {}" with the system error when it cannot be read.
std::string modulePath();

// "{}.{}.{}" of a file's version (three 16-bit fields: 3.17.300.1 gives 3.17.300); "0.0.0" when the
// file has no readable version.
std::string fixedFileVersion(const std::string& path);

// One operating-system fact: "productName" (PRETTY_NAME of os-release), "productVersion"
// (VERSION_ID of os-release, else the kernel release), "brand" (the kernel name, e.g. Linux),
// "buildVersion" (always empty), "" (name and version joined by one blank); anything else empty.
std::string osInfo(const std::string& key);
std::string osProductName();
std::string osProductVersion();
std::string osBuildVersion();

// True when the machine-wide value "SilentMode" under "Software\Tavrin\Korvel" contains "true" in
// any letter case.
bool isSilentMode();

struct CpuInfo {
    std::int32_t threadCount = 0;  // logical processors online
    std::string brand;             // the processor's model text, trailing blanks cut
};
// Fills the record; 0 on success, 5 when the processor facts cannot be read.
int readCpuInfo(CpuInfo& info);
std::string cpuModel();
std::int32_t cpuThreadCount();
// Total physical memory in MiB; 0 when it cannot be read.
std::int64_t totalMemoryMb();

// Makes sure the machine-wide value "machineId" holds a random UUID (version 4), writing one only
// when there is none yet, also when several processes try at once. True when it exists afterwards.
bool storeMachineId();
std::string machineId();
std::string installedBy();

}  // namespace kvl
