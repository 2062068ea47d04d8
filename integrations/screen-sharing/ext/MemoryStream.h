#pragma once

// Byte streams of the screen-sharing code. A stream is a record of operations (any may be
// missing, and users check before calling); MemoryStream is the growable in-memory stream with
// one read/write position through which the RFB server and its extensions pass variable amounts of
// data. A stream is used by one thread at a time, under its owner's lock.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ss {

struct VncStream {
    // Copies up to count bytes out; reports the number copied through outCount (may be null).
    int (*read)(VncStream* stream, void* destination, std::size_t count,
                std::size_t* outCount) = nullptr;
    // Writes count bytes; 1 when written (outCount = count), 0 when they do not fit.
    int (*write)(VncStream* stream, const void* source, std::size_t count,
                 std::size_t* outCount) = nullptr;
    int (*flush)(VncStream* stream) = nullptr;
    // Frees the stream itself; the pointer is gone afterwards.
    int (*free)(VncStream* stream) = nullptr;
    bool (*eof)(VncStream* stream) = nullptr;
};

struct MemoryStream : VncStream {
    std::vector<std::uint8_t> data;  // size() is the stream's size
    std::size_t maxSize = 0;
    std::size_t position = 0;
};

// A new empty stream with the capacity reserved, writes limited to maxSize bytes in all.
MemoryStream* memoryStreamCreate(std::size_t capacity, std::size_t maxSize);

// Empties the stream for its next use: size and position 0, the capacity kept.
void memoryStreamEmpty(MemoryStream* stream);

}  // namespace ss
