#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kvl::pcl {

// Sequential reader of a PCL stream, either an open file (not owned) or a block of memory (not
// copied; it must outlive the reader). Reads are buffered, so byte-at-a-time scanning costs no
// system call per byte.
class PclByteSource {
  public:
    explicit PclByteSource(std::FILE* file);
    PclByteSource(const std::uint8_t* data, std::size_t size);

    // The next byte (0..255), or -1 at the end of the stream or on a read error.
    int next() {
        if (pos_ == end_ && !refill())
            return -1;
        return *pos_++;
    }

    // Copies up to n bytes into dst; returns how many were there before the end of the stream.
    std::size_t read(std::uint8_t* dst, std::size_t n);

    // Hands up to n bytes to take(const std::uint8_t* bytes, std::size_t count) in the pieces the
    // buffer holds them in, without copying; returns how many were there before the end of the
    // stream.
    template <typename Take>
    std::size_t consume(std::size_t n, Take&& take) {
        std::size_t done = 0;
        while (done < n) {
            if (pos_ == end_ && !refill())
                break;
            const std::size_t piece =
                std::min<std::size_t>(n - done, static_cast<std::size_t>(end_ - pos_));
            take(pos_, piece);
            pos_ += piece;
            done += piece;
        }
        return done;
    }

    // Passes over up to n bytes; returns how many were there before the end of the stream.
    std::uint64_t skip(std::uint64_t n);

    // True once a read found the end of the stream (or failed).
    bool atEnd();

  private:
    bool refill();

    std::FILE* file_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    const std::uint8_t* pos_ = nullptr;
    const std::uint8_t* end_ = nullptr;
};

}  // namespace kvl::pcl
