#include "ext/file/FileHandle.h"

#include <utility>

#include "ext/Result.h"
#include "logging/Log.h"

namespace ext {

FileHandle::FileHandle(std::string path, int mode) : path_(std::move(path)), mode_(mode) {
    EXT_CHECK(ext_fopen, ext_fopen(path_.c_str(), mode_, &handle_));
    KLOG_TRACE("opened file '{}' as {}", path_, handle_);
}

FileHandle::~FileHandle() {
    if (handle_ == kExtInvalidFile)
        return;
    const int rc = ext_fclose(handle_);
    if (rc < 0)
        KLOG_DEBUG("ext_fclose() returned {}", rc);
    else
        KLOG_TRACE("closed file '{}'", path_);
}

void FileHandle::write(const std::string& text) {
    EXT_CHECK(ext_fwrite, ext_fwrite(handle_, text.c_str()));
}

void write_file(const std::string& path, const std::string& text) {
    FileHandle file(path, kExtFileWrite);
    file.write(text);
}

}  // namespace ext
