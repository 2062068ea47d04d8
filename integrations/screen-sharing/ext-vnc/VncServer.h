#pragma once

// The RFB server of one screen-sharing session. It never listens: its owner hands it a connected
// socket, and the peer at the far end is the RFB client. It speaks protocol version 3.3 with the
// security type None, takes the viewer's key and pointer input to the attached desktop and sends
// updates of its framebuffer in Raw or in an encoding that an extension supplies.
//
// Two threads of its own: the main thread does the handshake and then reads client messages; the
// output thread copies desktop changes into the framebuffer and sends extension data, DesktopSize
// and the updates the client asked for. Shared by an intrusive reference count; the last release
// shuts the socket down and joins both threads before anything is freed.
//
// Lock order: state lock, then desktop lock, then the desktop's own mutex; state lock, then
// capture-request lock. Extension messages are read without the state lock, so a peer that stalls
// inside one never holds up the output thread. The wake mutex is never held with another lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext-vnc/Framebuffer.h"
#include "integrations/screen-sharing/ext-vnc/Region.h"
#include "integrations/screen-sharing/ext-vnc/VncExtension.h"
#include "integrations/screen-sharing/ext-vnc/VncProfiler.h"
#include "integrations/screen-sharing/ext/ExtSocket.h"
#include "integrations/screen-sharing/ext/MemoryStream.h"

namespace ss {

class WinDesktop;

// What endState reports.
enum VncEndState : std::int32_t {
    kVncRunning = 0,
    kVncFailure = 1,
    kVncClientGone = 2,
    kVncEnded = 3,
};

class VncServer {
  public:
    // Starts a server on the connected socket (owned from here on) for a framebuffer of width ×
    // height, with the extensions in order (not owned). One reference; null when the main thread
    // cannot be started.
    static VncServer* create(std::unique_ptr<ExtSocket> socket, std::int32_t width,
                             std::int32_t height, VncExtension* const* extensions,
                             std::size_t count);

    void addRef();
    void release();

    // Attaches a desktop (the server takes a reference of its own) or detaches it (null).
    void setDesktop(WinDesktop* desktop);
    // The desktop's size and changed areas from the owner; the caller keeps the region.
    void updateFramebuffer(std::int32_t width, std::int32_t height, const Region* damage);
    // The area the owner is to capture afresh (the caller frees it), null when there is none.
    Region* takeCaptureRegion();
    // Ends the session once what the extensions hold for the client has been written, in any
    // phase of the session: the client is not waited for any more, a handshake it has not
    // finished is completed from the server's side first (so that the extensions' frames follow
    // the server's messages as they do in a running session), an update being sent is finished,
    // then the extensions' output goes out and the connection is shut down. True once the main
    // thread has ended, false when ms milliseconds passed first.
    bool closeAfterOutput(std::int64_t ms);
    // 0 while running, then a VncEndState.
    std::int32_t endState() const { return endState_.load(); }

    // The name ServerInit announces: "host\user", cut to at most 231 bytes on a character
    // boundary; empty when the account cannot be read.
    static std::string accountName();

  private:
    VncServer(std::unique_ptr<ExtSocket> socket, std::int32_t width, std::int32_t height);
    ~VncServer();

    // Main thread (VncServer.cpp).
    void mainThread();
    // The handshake: versions, security type None, client init, server init; then the session
    // runs and the output thread starts. False (logged) when the client cannot go on.
    bool handshake();
    bool exchangeVersions();
    // A client of another major version is told why it is refused.
    void refuseVersion();
    bool sendSecurityType();
    bool receiveClientInit();
    // The framebuffer's size, pixel format and the account's name; the framebuffer is made.
    bool sendServerInit();
    void registerExtensions();
    void messageLoop();
    // One client message by its type: the standard ones here (the colour map entries, the cut
    // text and the scale factor are read and dropped), the rest by the extension that registered
    // the type; an unknown type ends the session.
    void handleMessage(std::uint8_t type);
    void handleExtensionMessage(std::uint8_t type);
    // Reads a message body; on failure logs gone or failed and records the end state.
    bool readBody(void* buffer, std::size_t count, const char* goneText, const char* failedText);
    void handleSetPixelFormat();
    void handleSetEncodings();
    void handleUpdateRequest();
    void handleKeyEvent();
    void handlePointerEvent();
    bool skipBytes(std::uint64_t count, const char* goneText, const char* failedText);
    void fail(std::int32_t state);
    // Sends on the socket; a failure records end state 1.
    bool send(const void* data, std::size_t count);
    // The bytes of one update are gathered and sent in writes of some tens of kilobytes: many small
    // rectangles would otherwise each wait on the network, and the client decodes one write while
    // the next is encoded instead of the whole update after its end.
    bool queue(const void* data, std::size_t count);
    bool flushQueued();

    // Output thread (VncServerOutput.cpp); the state lock held by the caller, except for the
    // pause between two cycles and the main thread's wake for a request.
    void outputThread();
    void waitForCycle();
    void wakeForRequest();
    void updateSent();
    // One cycle: the extensions' output, a new desktop size, the update of what is both modified
    // and requested, and once, 2 s after the session started, a capture of the whole framebuffer.
    void outputCycle(bool firstCycle);
    void sendExtensionOutput();
    // The new size as a desktop-size rectangle; the whole framebuffer is modified and captured
    // again.
    void sendDesktopSize();
    void sendRequestedUpdate();
    void copyDamage();
    bool sendUpdate(const Region* region);
    bool encodeAndSendRect(const VncRect& rect, std::int32_t encoding, VncExtension* extension);
    bool sendRect(const VncRect& rect, std::int32_t encoding, bool encoded,
                  const std::uint8_t* data, std::size_t size);
    bool sendRawData(VncRect rect);
    void rebuildFramebuffer();
    void joinPendingRequests();
    VncExtension* currentExtension() const;
    void addCaptureRequest(const VncRect& rect);
    VncRect framebufferRect() const { return VncRect{0, 0, width_, height_}; }

    std::atomic<int> references_{1};
    std::unique_ptr<ExtSocket> socket_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closing_{false};  // closeAfterOutput: the client is not read any more
    std::atomic<std::int32_t> endState_{kVncRunning};
    std::string clientLabel_;
    std::int32_t clientMajor_ = 0;
    std::int32_t clientMinor_ = 0;
    const int ioTimeoutMs_ = 3000;

    std::vector<VncExtension*> extensions_;
    VncExtension* serverExtension_ = nullptr;
    std::map<std::uint8_t, VncExtension*> messageRegistry_;
    std::map<std::uint32_t, VncExtension*> encodingRegistry_;
    std::map<std::uint32_t, VncExtension*> pseudoEncodingRegistry_;
    std::map<std::uint32_t, std::string> names_;

    // Guarded by the state lock.
    std::int32_t currentEncoding_ = 0;
    bool encodingsReceived_ = false;
    bool pixelFormatPending_ = false;
    bool fullRefreshDone_ = false;
    bool desktopResize_ = false;
    bool immediateUpdate_ = false;
    bool sizeChanged_ = false;
    kvl::TimePoint sessionStart_ = 0;
    kvl::TimePoint lastRebuild_ = 0;
    std::unique_ptr<Framebuffer> framebuffer_;
    PixelFormat format_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    struct PendingRequest {
        pixman_box16_t box;
        bool full;  // non-incremental: the area is also modified
    };
    std::vector<PendingRequest> pendingRequests_;  // not yet joined to requested and modified
    Region* requested_ = nullptr;
    Region* modified_ = nullptr;
    Region* damage_ = nullptr;
    MemoryStream* extensionMessages_ = nullptr;
    MemoryStream* rectData_ = nullptr;
    MemoryStream* splitOutput_ = nullptr;
    MemoryStream* updateData_ = nullptr;  // an update's encoded rectangles, one after another
    MemoryStream* extensionOutput_ = nullptr;
    std::vector<std::uint8_t> queued_;  // update bytes not yet sent (output thread)

    Region* captureRequest_ = nullptr;  // guarded by the capture-request lock
    WinDesktop* desktop_ = nullptr;     // guarded by the desktop lock

    VncProfiler profiler_;
    std::size_t timerWork_ = 0, timerIdle_ = 0, timerNetwork_ = 0, timerSplit_ = 0,
                timerEncoding_ = 0;

    // The pause between two output cycles: an update request that arrives ends it early once the
    // last update is a pause old, once per update sent.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool requestArrived_ = false;        // guarded by the wake mutex
    kvl::TimePoint lastUpdateSent_ = 0;  // output thread
    bool earlyCycleDone_ = false;        // output thread

    // Set when the main thread has ended (the connection is shut down).
    std::mutex endMutex_;
    std::condition_variable ended_;
    bool mainEnded_ = false;  // guarded by the end mutex

    std::mutex desktopLock_;
    std::mutex captureLock_;
    std::mutex stateLock_;
    std::thread mainThread_;
    std::thread outputThread_;
};

}  // namespace ss
