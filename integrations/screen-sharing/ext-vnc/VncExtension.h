#pragma once

// The record through which an extension adds messages, encodings and output of its own to the RFB
// server: a set of optional operations (each may be missing; the server checks before calling)
// followed, in the extension's own record, by its state. The server never frees an extension: its
// owner creates and destroys it.

#include <cstddef>
#include <cstdint>

#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext/ExtSocket.h"
#include "integrations/screen-sharing/ext/MemoryStream.h"

namespace ss {

struct VncExtension {
    // Frees the record; called by its owner, never by the server.
    void (*destroy)(VncExtension* ext) = nullptr;
    // Prepares the extension for a session; 0 is a failure.
    int (*init)(VncExtension* ext) = nullptr;
    // Ends the session's use; 0 is a failure.
    int (*deinit)(VncExtension* ext) = nullptr;
    // The server extension only: before the protocol version is sent; 0 is a failure.
    int (*connect)(VncExtension* ext, ExtSocket* socket) = nullptr;
    // The server extension only: after the message loop; 0 is a failure.
    int (*disconnect)(VncExtension* ext, ExtSocket* socket) = nullptr;
    // Writes the client message types it handles, one byte each; 1 is success.
    int (*listMessages)(VncExtension* ext, VncStream* stream) = nullptr;
    // Once per output cycle; non-zero when the stream holds bytes to send to the client as they
    // are.
    int (*produceOutput)(VncExtension* ext, VncStream* stream) = nullptr;
    // The type byte has been read; reads the rest of its message from the socket; non-zero is
    // success.
    int (*handleMessage)(VncExtension* ext, std::uint8_t type, ExtSocket* socket,
                         VncStream* stream) = nullptr;
    // The client listed this registered number in SetEncodings; non-zero is success.
    int (*setEncoding)(VncExtension* ext, std::int32_t encoding) = nullptr;
    // The same for a registered pseudo-encoding.
    int (*setPseudoEncoding)(VncExtension* ext, std::int32_t encoding) = nullptr;
    // Replaces one update rectangle by VncRect records written into the stream. A record with
    // negative width and height is a solid area of the absolute size.
    void (*splitRect)(VncExtension* ext, const VncRect& rect, const Framebuffer& framebuffer,
                      VncStream* stream) = nullptr;
    // Writes one rectangle's encoded data (without its header); 0 is a failure.
    int (*encodeRect)(VncExtension* ext, const VncRect& rect, std::uint8_t encoding,
                      const Framebuffer& framebuffer, VncStream* stream) = nullptr;
    // Encodes count rectangles one after another as encodeRect would, their data written into the
    // stream in order: rectangle i's ends at ends[i], and results[i] is encodeRect's result for
    // it (0: nothing of it written).
    void (*encodeRects)(VncExtension* ext, const VncRect* rects, std::size_t count,
                        std::uint8_t encoding, const Framebuffer& framebuffer, MemoryStream* stream,
                        std::size_t* ends, int* results) = nullptr;
    // Writes the encoding numbers it serves as 32-bit values in host order; 1 is success.
    int (*listEncodings)(VncExtension* ext, VncStream* stream) = nullptr;
    // The same for pseudo-encodings.
    int (*listPseudoEncodings)(VncExtension* ext, VncStream* stream) = nullptr;
    // Writes a display name of at most size bytes (with its terminating zero); 0 when it has none.
    int (*encodingName)(VncExtension* ext, std::int32_t encoding, char* buffer,
                        std::size_t size) = nullptr;
};

}  // namespace ss
