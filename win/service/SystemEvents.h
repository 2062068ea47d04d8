#pragma once

// The machine's power and session events that the service host follows: the machine going to
// sleep, waking up, and a user logging on or unlocking a session. A listener delivers them to its
// sink on a thread of its own while it runs.

#include <memory>

namespace kvl {

// What a listener calls; from the listener's thread, so implementations must be thread-safe.
class SystemEventSink {
  public:
    virtual ~SystemEventSink() = default;
    // The machine is about to sleep.
    virtual void suspendControl() = 0;
    // The machine has woken up.
    virtual void resumeControl() = 0;
    // A user session has begun or been unlocked.
    virtual void sessionChangeControl() = 0;
};

class SystemEvents {
  public:
    virtual ~SystemEvents() = default;
    // Begins listening; where the events cannot be had (no system bus), logs one line and
    // delivers nothing. Never throws.
    virtual void start() = 0;
    // Ends the listening and joins its thread; safe to call when not started or called before.
    virtual void stop() = 0;

    // The platform's listener delivering to the sink, which must outlive it.
    static std::unique_ptr<SystemEvents> create(SystemEventSink& sink);
};

}  // namespace kvl
