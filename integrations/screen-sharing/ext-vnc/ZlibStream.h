#pragma once

// One long-lived deflate stream for the Tight encoding's zlib stream 0: every rectangle is
// compressed with a sync flush, so the client's inflater follows the stream across rectangles. A
// failed deflate is logged and marks the stream failed; its owner replaces it.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ss {

class ZlibStream {
  public:
    explicit ZlibStream(int level);
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // Compresses the bytes and flushes; false on failure (the stream is failed from then on).
    bool compress(const std::uint8_t* bytes, std::size_t length);

    const std::uint8_t* data() const { return output_.data(); }
    std::size_t size() const { return produced_; }
    bool failed() const { return error_; }

  private:
    z_stream stream_{};
    bool ready_ = false;
    std::vector<std::uint8_t> output_;
    std::size_t produced_ = 0;
    bool error_ = false;
};

}  // namespace ss
