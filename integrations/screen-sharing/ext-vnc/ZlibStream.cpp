#include "integrations/screen-sharing/ext-vnc/ZlibStream.h"

#include "logging/Log.h"

namespace ss {

namespace {

constexpr const char* kZlibLogSource = "integrations/screen-sharing/ext-vnc/vnc-zlib";

}  // namespace

ZlibStream::ZlibStream(int level) : output_(1024) {
    const int result = deflateInit2(&stream_, level, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    ready_ = result == Z_OK;
    if (!ready_) {
        ::kvl::logFormatted(::kvl::severityLevel::error, kZlibLogSource, __LINE__,
                            "zlib deflation error: {}",
                            stream_.msg ? stream_.msg : "stream not initialised");
        error_ = true;
    }
}

ZlibStream::~ZlibStream() {
    if (ready_)
        deflateEnd(&stream_);
}

bool ZlibStream::compress(const std::uint8_t* bytes, std::size_t length) {
    produced_ = 0;
    if (error_)
        return false;
    const std::size_t bound = length + (length + 99) / 100 + 12;
    if (output_.size() < bound)
        output_.resize(bound);
    stream_.next_in = const_cast<Bytef*>(bytes);
    stream_.avail_in = static_cast<uInt>(length);
    const uLong before = stream_.total_out;
    for (bool first = true;; first = false) {
        const std::size_t used = stream_.total_out - before;
        if (output_.size() - used < 64)
            output_.resize(output_.size() + output_.size() / 2 + 64);
        stream_.next_out = output_.data() + used;
        stream_.avail_out = static_cast<uInt>(output_.size() - used);
        const int result = deflate(&stream_, Z_SYNC_FLUSH);
        // After a call that filled the output, a further call with nothing pending reports
        // Z_BUF_ERROR: the flush is complete.
        if (result == Z_BUF_ERROR && !first && stream_.avail_in == 0)
            break;
        if (result != Z_OK) {
            ::kvl::logFormatted(::kvl::severityLevel::error, kZlibLogSource, __LINE__,
                                "zlib deflation error: {}",
                                stream_.msg ? stream_.msg : zError(result));
            error_ = true;
            return false;
        }
        if (stream_.avail_out != 0 && stream_.avail_in == 0)
            break;
    }
    produced_ = stream_.total_out - before;
    return true;
}

}  // namespace ss
