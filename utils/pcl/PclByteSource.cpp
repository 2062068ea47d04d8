#include "utils/pcl/PclByteSource.h"

#include <algorithm>
#include <cstring>

namespace kvl::pcl {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
}

PclByteSource::PclByteSource(std::FILE* file) : file_(file), buffer_(kBufferSize) {}

PclByteSource::PclByteSource(const std::uint8_t* data, std::size_t size)
    : pos_(data), end_(data + size) {}

bool PclByteSource::refill() {
    if (!file_)
        return false;
    const std::size_t got = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    pos_ = buffer_.data();
    end_ = pos_ + got;
    return got > 0;
}

std::size_t PclByteSource::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (pos_ == end_ && !refill())
            break;
        const std::size_t take = std::min<std::size_t>(n - done, end_ - pos_);
        std::memcpy(dst + done, pos_, take);
        pos_ += take;
        done += take;
    }
    return done;
}

std::uint64_t PclByteSource::skip(std::uint64_t n) {
    std::uint64_t done = 0;
    while (done < n) {
        if (pos_ == end_ && !refill())
            break;
        const std::uint64_t take = std::min<std::uint64_t>(n - done, end_ - pos_);
        pos_ += take;
        done += take;
    }
    return done;
}

bool PclByteSource::atEnd() {
    return pos_ == end_ && !refill();
}

}  // namespace kvl::pcl
