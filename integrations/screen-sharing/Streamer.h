#pragma once

// One screen-sharing session: the streamer connects out to the relay server that the web
// application names, proves itself with the marker handshake and the DES challenge, and runs the
// program's RFB server on that connection with the relay link's frames (TavrinServer) between the
// RFB messages. Its thread feeds the server with the changes of the shared display or window every
// 50 ms, PINGs the relay every 5 s, reconnects up to 30 times after an error, follows display-size
// changes and runs the relay's commands. Showing another display or window, or switching remote
// control on, at the relay's request waits for the user's consent: the request is held and the
// allow-control request flag raised for the integration.
//
// Status changes reach the integration through the callback as {"status": "connected", ...} or
// {"status": "disconnected", "reason": ...}; an applied change of the display or of remote control
// as {"type": "parameters", "control": bool, "display": n}, with "user": true when it was forced
// (the user's own choice in the tray).
//
// The state lives in a shared core: the connection threads and the threads that drop a server or
// a desktop target hold it too, so whatever they use outlives the streamer object. Lock order: the
// integration's mutex, the streamer's mutex (recursive), the relay link's mutex.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/rpc/Message.h"

namespace ss {

class ExtSocket;

// The two 10-character texts of the relay handshake: the program sends the request marker, the
// relay answers with the reply marker.
struct RelayMarkers {
    std::string request;
    std::string reply;
};

// The markers of the settings "relayRequestMarker" and "relayReplyMarker" (main settings file);
// a missing setting, or one that is not a text of 10 characters, gives the default.
RelayMarkers relayMarkers();
RelayMarkers defaultRelayMarkers();

// The longest ptrn and host the relay link takes; longer ones are refused, never cut.
constexpr std::size_t kMaxPtrnBytes = 244;
constexpr std::size_t kMaxHostBytes = 511;

// Every send and receive of the handshake (and the connect) waits at most this long.
constexpr int kRelayHandshakeTimeoutMs = 3000;

// The handshake on a connected socket: request marker, "_" and ptrn padded with "X" to 24
// characters; the reply marker; a 16-digit challenge; the relay's DES answer gives the second key
// with which the room (16 bytes, zero-padded) is encrypted and sent. False on any failure (logged).
// The handshake hides the room from a casual reader only; it is no authentication of the relay.
bool relayAuthenticate(ExtSocket& socket, const std::string& room, const std::string& ptrn,
                       const RelayMarkers& markers);

// The "display" and "control" fields of a parameters change, each when it is given; control 1 for
// on, 0 for off.
void parameterFields(const nlohmann::json& fields, std::optional<std::int32_t>& display,
                     std::optional<std::int32_t>& control);

// The number of the streamers' detached threads (connection attempts, dropped servers and
// desktop targets, desktop re-creation) still running in the process.
int streamerDetachedThreads();

class Streamer {
  public:
    using Callback = std::function<void(const rpc::Message&)>;

    // The status the last iteration computed.
    enum Status : std::int32_t { kStreaming = 0, kError = 1, kConnectionGone = 2, kNone = 3 };
    // What the user allowed: 0 no remote control, 1 allowed, 2 allowed once.
    enum AllowType : std::int32_t { kNotAllowed = 0, kAllowed = 1, kAllowedOnce = 2 };

    // The parameters held for the user's consent.
    struct Pending {
        std::int32_t display = 0;
        bool control = false;
        std::string app;
        bool processTool = false;
    };

    // The link's waits. Tests of the keep-alive and of reconnecting shorten them.
    struct Timing {
        // Without a PONG for one and a half times this, the session has failed.
        std::int64_t pongTimeoutBaseMs = 10000;
        // The pause before each new attempt after an error.
        std::int64_t reconnectDelayMs = 4000;
    };

    // Starts the streamer thread; the framebuffer size is the first display's (the X screen's
    // without a display list).
    explicit Streamer(Callback callback);
    Streamer(Callback callback, const Timing& timing);
    // Stops the thread, waits at most 5 s for a running connection attempt and drops the server;
    // after stop the server first writes the shutdown frames, in whatever phase its RFB session
    // is (at most 5 s more).
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    // peer: host, ":" and port.
    void start(const std::string& peer, const std::string& room, const std::string& ptrn);
    // Ends the session: the callback hears "disconnected" with the reason, the relay gets the
    // shutdown reason 0 and the shutdown JSON message. A second call does nothing.
    void stop(const std::string& reason);
    // Changes what is shared and whether remote control is on; held for consent unless forced,
    // only switching control off, or allowed. control: greater than 0 is on.
    void setParameters(std::optional<std::int32_t> display, std::optional<std::int32_t> control,
                       std::optional<std::string> app, bool forced);
    // Sends the current configuration to the relay.
    void sendConfig();
    // One relay command (a JSON text), as it came from the relay link.
    void handleServerCommand(const std::string& text);

    // The fields the integration reads and writes; take mutex() around a group of them.
    std::recursive_mutex& mutex();
    // Reads and clears the allow-control request flag.
    bool takeAllowControlRequest();
    std::int32_t allowType() const;
    void setAllowType(std::int32_t type);
    Pending pending() const;
    // Clears the held process-tool request; whether there was one.
    bool takePendingProcessTool();
    bool control() const;
    std::int32_t display() const;
    std::string app() const;
    std::int32_t status() const;
    // True once stopped, or once the thread gave up reconnecting.
    bool stopped() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace ss
