#pragma once

// What the fax port monitor needs of its platform: the spooler functions of its host, the local
// accounts, and file operations that stay inside one folder (each relative to an open descriptor
// of the folder, never following a symbolic link). Paths and names are UTF-8.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fax_printer/morsk/MonitorAbi.h"

namespace kvl::spool {

// The host's spooler functions, looked up once among the process's global symbols; a function
// the host does not provide is null.
struct SpoolerFunctions {
    OpenPrinterWFn openPrinter = nullptr;
    GetJobWFn getJob = nullptr;
    SetJobWFn setJob = nullptr;
    ClosePrinterFn closePrinter = nullptr;
};
const SpoolerFunctions& spooler();

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The local account of a user name that is one path component ("", ".", ".." and names with '/'
// are none); empty when there is no such account.
std::optional<Account> localAccount(const std::string& name);

// Creates one folder level of this process's user (root) with mode 0755 unless it exists; true when
// it is then a real folder of this user that no other account may write into: one that others
// could write into (the printing folder of an earlier version was open to all) is closed to them.
bool createFolder(const std::string& path);

// The user's own folder name inside the folder at parent, opened: created with mode 0700 and
// given to the user when missing. The parent must be this process's user's and closed to others,
// so that nobody else can make or swap a user's folder. An entry of that name that is not a real
// folder of the user (a link, a file, a folder another account made while the parent was open)
// is moved aside under a name that begins with '.', and *setAside tells what it was and where it
// went, for the log; the user gets a new folder. -1 (errno set) on failure.
int openOwnerFolder(const std::string& parent, const std::string& name, const Account& owner,
                    std::string* setAside);

// True when an entry of that name exists in the folder (a dangling link counts).
bool entryExists(int folder, const std::string& name);

// Creates a new file (never an existing one or a link) with mode 0600 and gives it to the
// owner; -1 (errno set) on failure, EEXIST when the name is taken.
int createPrivateFile(int folder, const std::string& name, const Account& owner);

// Writes all bytes (retrying interrupted and partial writes); false (errno set) on failure, with
// *written the bytes that did reach the file.
bool writeAll(int file, const std::uint8_t* data, std::size_t size, std::size_t* written);

// Flushes the file to disk and closes it; false (errno set) when either fails (closed anyway).
bool flushAndClose(int file);

// Renames within the folder; fails (EEXIST) instead of replacing an existing entry.
bool renameNoReplace(int folder, const std::string& from, const std::string& to);

void removeEntry(int folder, const std::string& name);
void closeFolder(int folder);

// n characters of letters and digits from the kernel's random source.
std::string randomAlnumString(std::size_t n);
// The steady clock's milliseconds.
std::int64_t steadyClockMs();

}  // namespace kvl::spool
