#include "integrations/screen-sharing/ext-vnc/ZlibStream.h"

#include "logging/Log.h"

namespace ss {

namespace {

constexpr const char* kZlibLogSource = "integrations/screen-sharing/ext-vnc/vnc-zlib";

// The two bytes deflateInit2 with window bits 15 writes first: method and window, then the level's
// flags with the check that makes both a multiple of 31.
void zlibHeader(int level, std::uint8_t out[2]) {
    const unsigned flags = level >= 0 && level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8 | flags << 6;
    header += 31 - header % 31;
    out[0] = static_cast<std::uint8_t>(header >> 8);
    out[1] = static_cast<std::uint8_t>(header);
}

}  // namespace

ZlibStream::ZlibStream(int level) : output_(1024) {
    init(level);
    headerPending_ = true;
}

ZlibStream::ZlibStream(int level, Continuation) : output_(1024) {
    init(level);
}

void ZlibStream::init(int level) {
    level_ = level;
    const int result = deflateInit2(&stream_, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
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

void ZlibStream::failWith(int result) {
    ::kvl::logFormatted(::kvl::severityLevel::error, kZlibLogSource, __LINE__,
                        "zlib deflation error: {}", stream_.msg ? stream_.msg : zError(result));
    error_ = true;
}

bool ZlibStream::prime(const std::uint8_t* window, std::size_t length) {
    if (error_)
        return false;
    int result = deflateReset(&stream_);
    if (result == Z_OK && length > 0)
        result = deflateSetDictionary(&stream_, window, static_cast<uInt>(length));
    if (result != Z_OK) {
        failWith(result);
        return false;
    }
    return true;
}

bool ZlibStream::compress(const std::uint8_t* bytes, std::size_t length) {
    produced_ = 0;
    if (error_)
        return false;
    const std::size_t header = headerPending_ ? 2 : 0;
    const std::size_t bound = header + length + (length + 99) / 100 + 12;
    if (output_.size() < bound)
        output_.resize(bound);
    if (header)
        zlibHeader(level_, output_.data());
    stream_.next_in = const_cast<Bytef*>(bytes);
    stream_.avail_in = static_cast<uInt>(length);
    const uLong before = stream_.total_out;
    for (bool first = true;; first = false) {
        const std::size_t used = header + (stream_.total_out - before);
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
            failWith(result);
            return false;
        }
        if (stream_.avail_out != 0 && stream_.avail_in == 0)
            break;
    }
    produced_ = header + (stream_.total_out - before);
    headerPending_ = false;
    return true;
}

}  // namespace ss
