#include "integrations/screen-sharing/ext/MemoryStream.h"

#include <algorithm>
#include <cstring>

namespace ss {

namespace {

MemoryStream* self(VncStream* stream) {
    return static_cast<MemoryStream*>(stream);
}

int memoryRead(VncStream* stream, void* destination, std::size_t count, std::size_t* outCount) {
    MemoryStream* s = self(stream);
    const std::size_t available = s->data.size() - std::min(s->position, s->data.size());
    const std::size_t n = std::min(count, available);
    if (n > 0)
        std::memcpy(destination, s->data.data() + s->position, n);
    s->position += n;
    if (outCount)
        *outCount = n;
    return 1;
}

int memoryWrite(VncStream* stream, const void* source, std::size_t count, std::size_t* outCount) {
    MemoryStream* s = self(stream);
    if (count > s->maxSize || s->position > s->maxSize - count) {
        if (outCount)
            *outCount = 0;
        return 0;
    }
    const std::size_t end = s->position + count;
    if (end > s->data.size())
        s->data.resize(end);
    if (count > 0)
        std::memcpy(s->data.data() + s->position, source, count);
    s->position = end;
    if (outCount)
        *outCount = count;
    return 1;
}

int memoryFlush(VncStream*) {
    return 1;
}

int memoryFree(VncStream* stream) {
    delete self(stream);
    return 1;
}

bool memoryEof(VncStream* stream) {
    const MemoryStream* s = self(stream);
    return s->position == s->data.size();
}

}  // namespace

MemoryStream* memoryStreamCreate(std::size_t capacity, std::size_t maxSize) {
    auto* stream = new MemoryStream;
    stream->read = memoryRead;
    stream->write = memoryWrite;
    stream->flush = memoryFlush;
    stream->free = memoryFree;
    stream->eof = memoryEof;
    stream->data.reserve(capacity);
    stream->maxSize = maxSize;
    return stream;
}

void memoryStreamEmpty(MemoryStream* stream) {
    stream->data.clear();
    stream->position = 0;
}

}  // namespace ss
