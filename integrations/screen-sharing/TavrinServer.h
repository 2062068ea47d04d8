#pragma once

// The relay link's own messages, carried between the RFB messages on the connection to the
// screen-sharing relay: keep-alive PING and PONG, JSON commands and replies, the program's system
// information and the reason a session was stopped. An extension of the RFB server: the server
// hands it the client messages 63 to 66 and asks it for pending frames on every output cycle.
//
// Frame: type (8 bits), magic 0xAA55, body length (16 bits), body; big-endian. The streamer
// creates one object and gives it to every server it runs; queued items survive a reconnection.
// Every queue is guarded by the link mutex, taken after the server's state lock or the streamer's
// mutex, never before them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "integrations/screen-sharing/ext-vnc/VncExtension.h"

namespace ss {

enum TavrinMessage : std::uint8_t {
    kTavrinPrivateInfo = 62,     // program to relay: base64 of the system-information JSON
    kTavrinPrivateData = 63,     // relay to program: base64 of a text that is only logged
    kTavrinPing = 64,            // both ways: kind (0 PING, else PONG), sequence number
    kTavrinJson = 65,            // both ways: base64 of a JSON text
    kTavrinShutdownReason = 66,  // program to relay: reason code
};

// The magic of every frame, and the longest JSON text a frame can carry (its base64 form fills
// the 16-bit body length).
constexpr std::uint16_t kTavrinMagic = 0xAA55;
constexpr std::size_t kTavrinMaxJsonBytes = 49149;

struct TavrinServer : VncExtension {
    // Queues the streamer's PING with this sequence number.
    void sendPing(std::uint16_t sequence);
    // Queues a JSON text; false (logged) when it is too long to be framed: it is never cut.
    bool sendJson(const std::string& text);
    // Queues a SHUTDOWN_REASON frame.
    void sendShutdownReason(std::uint16_t code);
    // Takes the oldest PONG sequence number or received JSON text; false when there is none.
    bool takePong(std::uint16_t& sequence);
    bool takeJson(std::string& text);
    // How many sessions have started on the link. A server starts its session only after the one
    // before it has ended, its output included, so what is queued once this has grown goes out
    // through the new session.
    std::uint64_t sessionCount();

    std::deque<std::string> receivedJson;
    std::deque<std::string> outgoingJson;
    std::deque<std::string> outgoingInfo;
    std::deque<std::uint16_t> outgoingShutdown;
    std::deque<std::uint16_t> outgoingPing;
    std::deque<std::uint16_t> receivedPong;
    std::deque<std::uint16_t> receivedPing;
    std::uint64_t sessions = 0;
    std::mutex linkMutex;
};

// A new link with empty queues; its destroy operation frees it (pending frames are dropped).
TavrinServer* tavrinServerCreate();

// The system-information message announced at the start of every session: "M_SCREEN_SHARING"
// with a new id, the program's version, the system's name, version and architecture and the
// account name.
std::string tavrinSystemInfo();

// Standard base64 as the relay writes it: decoding stops at the first "=" or at the first
// character outside the alphabet; a final group of 2 or 3 characters gives 1 or 2 bytes.
std::string tavrinBase64Decode(const std::uint8_t* data, std::size_t size);

}  // namespace ss
