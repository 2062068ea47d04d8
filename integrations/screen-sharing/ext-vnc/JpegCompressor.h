#pragma once

// One libjpeg compression object for the Tight encoding's JPEG rectangles: RGB input, the
// library's defaults and the fast integer DCT, written into a growing buffer of our own. A library
// error is logged and abandons the call in progress (the error routine never returns into the
// library); the object is then marked failed and its owner replaces it.

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace ss {

class JpegCompressor {
  public:
    JpegCompressor();
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    // Compresses width × height pixels of 3 bytes (R, G, B), rows without gaps, at quality 1 to
    // 100 with baseline tables. False on a library error (the object is failed from then on).
    bool compress(const std::uint8_t* rgb, int width, int height, int quality);

    const std::uint8_t* data() const { return buffer_.data(); }
    std::size_t size() const { return length_; }
    bool failed() const { return error_; }

  private:
    struct ErrorManager {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
        JpegCompressor* owner;
    };
    struct Destination {
        jpeg_destination_mgr manager;
        JpegCompressor* owner;
    };

    static void errorExit(j_common_ptr info);
    static void outputMessage(j_common_ptr info);
    static void initDestination(j_compress_ptr info);
    static boolean emptyOutputBuffer(j_compress_ptr info);
    static void termDestination(j_compress_ptr info);

    jpeg_compress_struct info_{};
    ErrorManager error_manager_{};
    Destination destination_{};
    std::vector<std::uint8_t> buffer_;
    std::size_t length_ = 0;
    bool created_ = false;
    bool error_ = false;
};

}  // namespace ss
