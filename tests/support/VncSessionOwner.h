#pragma once

// The owner's part of an RFB session in tests and benchmarks, as the streamer runs it: desktop
// changes into the server every 20 ms, the server's capture requests back into the desktop.

#include <atomic>
#include <mutex>
#include <thread>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext-vnc/VncServer.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"

namespace kvlt {

class VncSessionOwner {
  public:
    VncSessionOwner(ss::VncServer* server, ss::WinDesktop* desktop)
        : server_(server), desktop_(desktop) {
        thread_ = std::thread([this] {
            while (!stop_) {
                ss::Region* changed = desktop_->grabupdates();
                server_->updateFramebuffer(desktop_->appliedWidth(), desktop_->appliedHeight(),
                                           changed);
                ss::regionFree(changed);
                if (ss::Region* capture = server_->takeCaptureRegion()) {
                    std::lock_guard<std::mutex> lock(desktop_->mutex());
                    pixman_region_union(desktop_->changedRegion(), desktop_->changedRegion(),
                                        capture);
                    ss::regionFree(capture);
                }
                kvl::sleepMs(20);
            }
        });
    }
    ~VncSessionOwner() {
        stop_ = true;
        thread_.join();
    }
    VncSessionOwner(const VncSessionOwner&) = delete;
    VncSessionOwner& operator=(const VncSessionOwner&) = delete;

  private:
    ss::VncServer* server_;
    ss::WinDesktop* desktop_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kvlt
