#pragma once

// Whole-file reads, crash-safe whole-file replacement and the identity of a file's current
// version, for files that hold user data.

#include <cstdint>
#include <optional>
#include <string>

namespace ext {

// The whole content of a file, read to its end; std::nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path);

// Replaces the content of path by text so that a crash or power loss leaves either the old or the
// new content, never a mix: the text goes to a temporary file of its own beside it, which is
// flushed to the disk and renamed over path, and the folder is flushed too. A path that is a
// symbolic link has its target replaced. A new file gets newFileMode; an existing one keeps its
// mode. Throws ext::Exception "write_file_atomic() returned -10" (the system error logged) on
// failure, and leaves the old content and no temporary file behind.
void write_file_atomic(const std::string& path, const std::string& text, int newFileMode = 0600);

// What tells one version of a file from another: a rewrite within the same second, a rewrite of
// the same size and a replacement by rename all give a different identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // last write, nanoseconds since 1970
    std::int64_t changedNs = 0;   // last status change, nanoseconds since 1970

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of the file at path (links followed); std::nullopt when it does not exist or
// cannot be examined.
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace ext
