#pragma once

// File functions of the platform layer. Every function returns an ext result code (ext/Result.h):
// 0 or more on success, -1 bad arguments, -2 buffer too small, -6 a callback failed, -10 a system
// call failed (the system error is logged at debug severity, never returned). None of them throws.

#include <cstdint>

// An open file of the platform: a POSIX file descriptor; kExtInvalidFile when none.
using ExtFileHandle = int;
constexpr ExtFileHandle kExtInvalidFile = -1;

// ext_fopen modes.
constexpr int kExtFileRead = 0;    // open an existing file for reading
constexpr int kExtFileWrite = 1;   // create or truncate, write access
constexpr int kExtFileAppend = 2;  // open or create, every write goes to the end

// Kinds of ExtFileStat.
constexpr int kExtKindFile = 0;
constexpr int kExtKindDirectory = 1;
constexpr int kExtKindSymlink = 2;
constexpr int kExtKindOther = 3;  // device, FIFO, socket

// Status of a path. Times are seconds since 1970-01-01 UTC.
struct ExtFileStat {
    std::int32_t kind = kExtKindFile;
    std::int64_t size = 0;      // 0 for directories and symbolic links
    std::int32_t readOnly = 0;  // 1 when nobody has write permission
    std::int64_t modified = 0;
    std::int64_t created = 0;  // birth time where the file system records it, else change time
    std::int64_t accessed = 0;
};

// The first three numbers of a file's version (16 bits each).
struct ExtFileVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t build = 0;
};

// Opens path in the given mode; on success *out holds the handle. -1 for a null or empty path or a
// null out (out untouched), -10 when the file cannot be opened or the mode is unknown.
int ext_fopen(const char* path, int mode, ExtFileHandle* out);

// Closes the handle. -1 for the invalid handle, -10 when closing fails.
int ext_fclose(ExtFileHandle handle);

// Writes text up to its first NUL byte, all of it. -1 for an invalid handle or null text, -10 when
// the write fails.
int ext_fwrite(ExtFileHandle handle, const char* text);

// Seconds since 1970 for a file time given in seconds since 1970 (UTC), after a round trip through
// local calendar time (mktime decides daylight saving). -1 for null, -10 on failure or a negative
// result.
std::int64_t ext_filetime_to_local(const std::int64_t* fileTime);

// Fills *out with the status of path. With ignoreLinks 0 a symbolic link is reported as itself
// (lstat); otherwise the link is followed. -1 for a null or empty path, a null record or a negative
// flag, -10 when the status cannot be read.
int ext_filestat(const char* path, ExtFileStat* out, int ignoreLinks);

// The size of the file system that holds path and its free space, in bytes; free counts every
// free block, those kept for the superuser too.
struct ExtDiskSpace {
    std::uint64_t total = 0;
    std::uint64_t free = 0;
};

// Fills *out for the file system of path. -1 for a null or empty path or a null record, -10 when
// the file system cannot be queried (record zeroed).
int ext_diskspace(const char* path, ExtDiskSpace* out);

// Reads a file's version: the running executable reports the program's build version; any other
// file its version side file "<path>.version" (a text such as 3.17.300.1). -1 for bad arguments,
// -10 (record zeroed, one debug line) when there is no readable version.
int ext_fileversion(const char* path, ExtFileVersion* out);

// Called by ext_enumdir for each entry: (the directory as passed, the entry name, user). Returns 0
// to go on, a positive value to stop, a negative value to stop with failure.
using ExtDirCallback = int (*)(const char* dir, const char* name, void* user);

// Lists the entries of a directory (not "." and ".."), in the order of the system. 0 when the
// listing ended or the callback asked to stop, -6 when the callback returned a negative value, -10
// when the directory cannot be opened or read, -1 for a null or empty path or a null callback.
int ext_enumdir(const char* path, ExtDirCallback callback, void* user);

// Writes the full path of the running executable, NUL-terminated, into buf. *size holds the
// buffer's size in bytes on entry; on return the bytes written (NUL included), or, with -2, the
// bytes needed: a path is never cut. A null buf with *size 0 asks for the size. -1 for a null size
// or a negative size, -10 when the path cannot be read.
int ext_modulepath(char* buf, int* size);
