#pragma once

// The dummy probe run mode: a throw-away secure WebSocket server that the watchdog starts as a
// reference when the dispatcher does not answer. It listens on the first usable port of a range
// (10000 to 10099), accepts only the origin "wss://watchdog", answers every "M_WATCHDOG" message
// with "R_KORVEL" {"status": "ok", "type": "dummy"} and ends on its own after at most 120 s.

#include <cstdint>
#include <memory>

#include "communication/wss/TlsMaterial.h"
#include "service/Service.h"

namespace kvl {

struct DummyWssOptions {
    int firstPort = 10000;
    int lastPort = 10099;
    std::int64_t lifetimeMs = 120000;
    std::int64_t openRetryMs = 3000;
    wss::TlsSettings tls = wss::TlsSettings::defaults();
};

class DummyWssService : public Service {
  public:
    // The listening port, 0 while not listening.
    virtual int port() const = 0;
    // Ends run early; any thread.
    virtual void stop() = 0;

    static std::unique_ptr<DummyWssService> create(const DummyWssOptions& options = {});
};

}  // namespace kvl
