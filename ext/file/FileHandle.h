#pragma once

#include <string>

#include "ext/Exception.h"
#include "ext/file/ExtFile.h"

namespace ext {

// Owns one open file; closed when destroyed, never copied.
class FileHandle {
  public:
    // Opens path in the mode of ext_fopen; throws ext::Exception "ext_fopen() returned {}".
    FileHandle(std::string path, int mode);
    ~FileHandle();
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Writes text up to its first NUL byte; throws ext::Exception "ext_fwrite() returned {}".
    void write(const std::string& text);

    const std::string& path() const { return path_; }
    int mode() const { return mode_; }
    ExtFileHandle handle() const { return handle_; }

  private:
    std::string path_;
    int mode_;
    ExtFileHandle handle_ = kExtInvalidFile;
};

// Writes text (up to its first NUL) as the whole content of path, creating or truncating it. Throws
// as FileHandle does; a failed close is only logged.
void write_file(const std::string& path, const std::string& text);

}  // namespace ext
