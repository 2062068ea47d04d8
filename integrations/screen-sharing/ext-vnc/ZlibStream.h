#pragma once

// One long-lived deflate stream for the Tight encoding's zlib stream 0: every rectangle is
// compressed with a sync flush, so the client's inflater follows the stream across rectangles. A
// failed deflate is logged and marks the stream failed; its owner replaces it.
//
// The deflate data is raw and the stream writes the zlib header itself before its first bytes, so
// that a helper stream (Continuation) can compress a later part of the same client stream: primed
// with the 32 KB the client's inflater holds at that point, its bytes go on the wire after the
// bytes of the parts before it.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ss {

class ZlibStream {
  public:
    // Deflate keeps 32 KB of what it compressed for its matches; so does the client's inflater.
    static constexpr std::size_t kWindow = 32768;
    struct Continuation {};

    explicit ZlibStream(int level);
    ZlibStream(int level, Continuation);
    ~ZlibStream();
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;

    // Compresses the bytes and flushes; false on failure (the stream is failed from then on).
    bool compress(const std::uint8_t* bytes, std::size_t length);
    // Starts the stream's matches afresh from what the client's inflater holds: the last bytes
    // (at most kWindow) of all that the client stream carried. False on failure, as compress.
    bool prime(const std::uint8_t* window, std::size_t length);

    const std::uint8_t* data() const { return output_.data(); }
    std::size_t size() const { return produced_; }
    bool failed() const { return error_; }
    int level() const { return level_; }
    // Whether its next bytes are the first of the client's stream (they carry the zlib header).
    bool startsClientStream() const { return headerPending_; }

  private:
    void init(int level);
    void failWith(int result);

    z_stream stream_{};
    bool ready_ = false;
    int level_ = 0;
    bool headerPending_ = false;
    std::vector<std::uint8_t> output_;
    std::size_t produced_ = 0;
    bool error_ = false;
};

}  // namespace ss
