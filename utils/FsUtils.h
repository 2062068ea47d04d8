#pragma once

// The program's small toolbox for files and folders. Most operations never throw: they answer with
// a neutral value (0, -1, false, an empty text or list) so that clean-up and reporting code can use
// them unguarded. Paths are UTF-8 with '/' as the separator.

#include <cstdint>
#include <string>
#include <vector>

#include "logging/Strings.h"

namespace kvl {

// The status of a path; times in seconds since 1970.
struct FileStat {
    enum Kind : std::int32_t { File = 0, Directory = 1, Symlink = 2, Other = 3 };
    std::int32_t kind = File;
    std::int64_t size = 0;
    bool readOnly = false;
    std::int64_t modified = 0;
    std::int64_t created = 0;
    std::int64_t accessed = 0;
};

// The status of path itself (a symbolic link is not followed); throws ext::Exception
// "ext_filestat() returned {}".
FileStat fileStat(const std::string& path);
// Last-write and creation time in seconds since 1970; 0 on any failure.
std::int64_t fileWriteTime(const std::string& path);
std::int64_t fileCreationTime(const std::string& path);
// Size in bytes (0 for a folder); -1 on any failure.
std::int64_t fileSize(const std::string& path);

// fileName and directoryOf: see logging/Strings.h.
// The text after the last '.' anywhere in the path; empty when there is none.
std::string fileExtension(const std::string& path);

// True when the path exists as a file, folder, symbolic link (even a dangling one) or other entry.
bool pathExists(const std::string& path);
// The full paths of a folder's entries, not recursive, in the order of the system; empty when the
// folder does not exist. A listing failure is logged and what was collected is returned.
std::vector<std::string> listFiles(const std::string& folder);
// The sum of the positive sizes of the folder's entries (not recursive); 0 on failure.
std::int64_t directorySize(const std::string& folder);
// True when ext_remove succeeded; never throws.
bool removePath(const std::string& path);
// Removes (with removePath) every entry of the folder whose name contains text, letter case
// ignored.
void removeFilesContaining(const std::string& folder, const std::string& text);
// Copies the bytes of source (a regular file, read whole into memory) to destination, which gets
// the source's mode. The destination is replaced only when the whole copy succeeded (written
// beside it, flushed and renamed over it), so a failure never leaves a cut or emptied
// destination. False, with a warning logged, on any failure.
bool copyFile(const std::string& source, const std::string& destination);
// Makes the folder, with its missing parents, and keeps it the caller's alone: a folder that it
// owns is set to mode 0700 also when it already existed with a wider mode (from an older
// version). A link or a folder of another owner is left as it is. True when the folder is
// private to the caller afterwards; never throws.
bool makePrivateFolder(const std::string& path);

}  // namespace kvl

// True when the folder exists (any existing path counts) or was created; the parent must exist.
// Never throws.
bool ext_mkdir(const std::string& path);
// Removes a file, a symbolic link or an empty folder; 1 on success. Throws ext::Exception
// "ext_remove() returned {}" with -1 for an empty path and -10 when the path is missing or cannot
// be removed.
int ext_remove(const std::string& path);
