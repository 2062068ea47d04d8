#pragma once

// Whole-file reads, crash-safe whole-file replacement and the identity of a file's current
// version, for files that hold user data.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ext {

// What tells one version of a file from another: a rewrite within the same second, a rewrite of
// the same size and a replacement by rename all give a different identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;  // last write, nanoseconds since 1970

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedNs == other.modifiedNs;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// No bound on what read_file reads.
constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max();

// The content of a file, read to its end (pseudo files that report no size too) or up to maxBytes,
// the rest of a longer file left unread; std::nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string& path, std::size_t maxBytes = kWholeFile);

// How write_file_atomic chooses the mode of the file it writes.
enum class FileModeRule {
    KeepExisting,  // an existing file keeps its mode; a new one gets the given mode
    Always,        // the file gets the given mode, also when it existed with another
};

// What write_file_atomic does with a path that is a symbolic link.
enum class FileLinkRule {
    ReplaceTarget,  // the link's target gets the new content; the link stays (a user's dot file)
    // The link itself is replaced by the file and its target is never touched: for a folder that
    // others may write into, or one where a link masks the file (a link to /dev/null).
    ReplaceLink,
};

// Replaces the content of path by text so that a crash or power loss leaves either the old or the
// new content, never a mix: the text goes to a temporary file of its own beside it, which gets its
// final mode before the text is written, is flushed to the disk and renamed over path, and the
// folder is flushed too. A path that is a symbolic link is treated as the link rule says. The mode
// follows the mode rule. Gives the identity of the file written, which stays its identity at path
// until someone else changes it. Throws ext::Exception "write_file_atomic() returned -10" on
// failure, with errno holding the system error (also logged), and leaves the old content and no
// temporary file behind.
FileIdentity write_file_atomic(const std::string& path, std::string_view text, int fileMode = 0600,
                               FileModeRule rule = FileModeRule::KeepExisting,
                               FileLinkRule links = FileLinkRule::ReplaceTarget);

// The same for content too large to hold in memory: writeContent writes it into the temporary
// file's descriptor and returns false, with errno set, when it cannot.
FileIdentity write_file_atomic(const std::string& path,
                               const std::function<bool(int fd)>& writeContent, int fileMode,
                               FileModeRule rule, FileLinkRule links = FileLinkRule::ReplaceTarget);

// The identity of the file at path (links followed); std::nullopt when it does not exist or
// cannot be examined.
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace ext
