// The output side of the RFB server: the output thread's cycle, the sending of updates and
// rectangles, and the framebuffer updates that the owner delivers.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "integrations/screen-sharing/ext-vnc/VncServer.h"
#include "integrations/screen-sharing/ext-vnc/VncServerWire.h"
#include "integrations/screen-sharing/ext-vnc/desktop/WinDesktop.h"
#include "logging/Log.h"
#include "logging/Logger.h"

namespace ss {

namespace {

constexpr std::size_t kMaxDamageRects = 2048;
constexpr std::size_t kMaxRectsPerUpdate = 65534;
constexpr int kCycleMs = 50;
constexpr std::int64_t kFullRefreshMs = 2000;
constexpr std::int64_t kRebuildIntervalMs = 1000;
constexpr std::int32_t kDesktopSizeEncoding = -223;

std::vector<VncRect> rectsOf(const Region* region) {
    std::vector<VncRect> rects(regionRectCount(region));
    rects.resize(regionRects(region, rects.data(), rects.size()));
    return rects;
}

void unionRect(Region* region, const VncRect& rect) {
    Region* add = regionFromRect(rect);
    pixman_region_union(region, region, add);
    regionFree(add);
}

void rectHeader(WireWriter& out, const VncRect& r, std::int32_t encoding) {
    out.u16(static_cast<std::uint16_t>(r.x));
    out.u16(static_cast<std::uint16_t>(r.y));
    out.u16(static_cast<std::uint16_t>(std::abs(r.width)));
    out.u16(static_cast<std::uint16_t>(std::abs(r.height)));
    out.u32(static_cast<std::uint32_t>(encoding));
}

}  // namespace

bool VncServer::queue(const void* data, std::size_t count) {
    constexpr std::size_t kQueueLimit = 32 * 1024;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    queued_.insert(queued_.end(), bytes, bytes + count);
    return queued_.size() < kQueueLimit || flushQueued();
}

bool VncServer::flushQueued() {
    if (queued_.empty())
        return true;
    profiler_.start(timerNetwork_);
    const bool sent = send(queued_.data(), queued_.size());
    profiler_.stop(timerNetwork_);
    queued_.clear();
    return sent;
}

void VncServer::addCaptureRequest(const VncRect& rect) {
    std::lock_guard<std::mutex> lock(captureLock_);
    unionRect(captureRequest_, rect);
}

VncExtension* VncServer::currentExtension() const {
    if (currentEncoding_ == 0)
        return nullptr;
    const auto found = encodingRegistry_.find(static_cast<std::uint32_t>(currentEncoding_));
    return found == encodingRegistry_.end() ? nullptr : found->second;
}

void VncServer::rebuildFramebuffer() {
    kvl::stampNow(lastRebuild_);
    if (framebuffer_) {
        VNC_LOG(info, "deleting old {}x{} {}bpp framebuffer", framebuffer_->width,
                framebuffer_->height, framebuffer_->format.bitsPerPixel);
        framebuffer_.reset();
    }
    pixelFormatPending_ = false;
    if (format_.bitsPerPixel == 0)
        return;
    framebuffer_ = std::make_unique<Framebuffer>();
    framebuffer_->reset(width_, height_, format_);
    VNC_LOG(info, "new {}x{} {}bpp framebuffer", width_, height_, format_.bitsPerPixel);
    // The new framebuffer starts from the desktop's current picture, and the whole of it is
    // captured afresh, so that nothing sent from it is the blank of a new buffer.
    {
        std::lock_guard<std::mutex> lock(desktopLock_);
        if (desktop_) {
            std::lock_guard<std::mutex> frameLock(desktop_->mutex());
            if (!desktop_->frame().pixels.empty())
                Framebuffer::copyFrom(*framebuffer_, 0, 0, desktop_->frame(), nullptr);
        }
    }
    if (width_ > 0 && height_ > 0)
        addCaptureRequest(framebufferRect());
}

void VncServer::updateFramebuffer(std::int32_t width, std::int32_t height, const Region* damage) {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (width != width_ || height != height_) {
        VNC_LOG(info, "framebuffer size changed {}x{} -> {}x{}", width_, height_, width, height);
        width_ = width;
        height_ = height;
        sizeChanged_ = true;
        pixelFormatPending_ = true;
    }
    if (pixelFormatPending_ && kvl::hasElapsedMs(lastRebuild_, kRebuildIntervalMs))
        rebuildFramebuffer();
    if (damage)
        pixman_region_union(damage_, damage_, const_cast<Region*>(damage));
}

void VncServer::copyDamage() {
    std::lock_guard<std::mutex> lock(desktopLock_);
    if (!framebuffer_ || !desktop_)
        return;
    std::vector<VncRect> rects = rectsOf(damage_);
    // Nothing changed: the desktop's frame copy is not needed, nor its mutex, which the desktop
    // holds while it captures.
    if (rects.empty())
        return;
    const bool all = rects.size() <= kMaxDamageRects;
    if (!all)
        rects.resize(kMaxDamageRects);
    {
        std::lock_guard<std::mutex> frameLock(desktop_->mutex());
        const Framebuffer& frame = desktop_->frame();
        for (const VncRect& r : rects)
            if (!frame.pixels.empty())
                Framebuffer::copyFrom(*framebuffer_, r.x, r.y, frame, &r);
    }
    for (const VncRect& r : rects) {
        if (r.width <= 0 || r.height <= 0)
            continue;
        unionRect(modified_, r);
        // The rest of the damage waits for the next cycle.
        if (!all) {
            Region* done = regionFromRect(r);
            pixman_region_subtract(damage_, damage_, done);
            regionFree(done);
        }
    }
    if (all)
        regionClear(damage_);
}

void VncServer::wakeForRequest() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        requestArrived_ = true;
    }
    wake_.notify_one();
}

void VncServer::waitForCycle() {
    // Updates are paced: a cycle begins a pause after the previous one ended. A client that asks
    // for an update during the pause, when the last update went out a pause ago or more, does not
    // wait for the rest of it: nothing was sent meanwhile that the pause would space out. Once
    // per update sent, so that requests alone never run the cycles faster than the pauses.
    constexpr std::int64_t kCycleNs = std::int64_t(kCycleMs) * 1000000;
    std::unique_lock<std::mutex> lock(wakeMutex_);
    const kvl::TimePoint pauseEnd = kvl::steadyNowNs() + kCycleNs;
    kvl::TimePoint deadline = pauseEnd;
    kvl::TimePoint now = 0;
    for (;;) {
        now = kvl::steadyNowNs();
        if (requestArrived_ && !earlyCycleDone_)
            deadline = std::min(pauseEnd, std::max(now, lastUpdateSent_ + kCycleNs));
        if (stop_ || now >= deadline)
            break;
        wake_.wait_for(lock, std::chrono::nanoseconds(deadline - now));
    }
    if (now < pauseEnd)
        earlyCycleDone_ = true;
    requestArrived_ = false;
}

void VncServer::updateSent() {
    kvl::stampNow(lastUpdateSent_);
    earlyCycleDone_ = false;
}

void VncServer::outputThread() {
    kvl::LogScopeGuard scope("out vnc");
    profiler_.start(timerIdle_);
    bool first = true;
    while (!stop_) {
        waitForCycle();
        std::lock_guard<std::mutex> lock(stateLock_);
        profiler_.stop(timerIdle_);
        profiler_.start(timerWork_);
        outputCycle(first);
        first = false;
        if (endState_ != kVncRunning)
            stop_ = true;
        profiler_.stop(timerWork_);
        profiler_.start(timerIdle_);
    }
    profiler_.stop(timerIdle_);
}

void VncServer::joinPendingRequests() {
    if (pendingRequests_.empty())
        return;
    std::vector<pixman_box16_t> all, full;
    all.reserve(pendingRequests_.size());
    for (const PendingRequest& r : pendingRequests_) {
        all.push_back(r.box);
        if (r.full)
            full.push_back(r.box);
    }
    pendingRequests_.clear();
    const auto join = [](Region* into, std::vector<pixman_box16_t>& boxes) {
        if (boxes.empty())
            return;
        Region add;
        pixman_region_init_rects(&add, boxes.data(), static_cast<int>(boxes.size()));
        pixman_region_union(into, into, &add);
        pixman_region_fini(&add);
    };
    join(requested_, all);
    join(modified_, full);
}

void VncServer::outputCycle(bool firstCycle) {
    copyDamage();
    joinPendingRequests();
    sendExtensionOutput();
    if (sizeChanged_ && desktopResize_ && !firstCycle)
        sendDesktopSize();
    // A pixel format the client asked for and the framebuffer does not have yet holds updates back:
    // the client would read them in its new format.
    if (pixelFormatPending_ && kvl::hasElapsedMs(lastRebuild_, kRebuildIntervalMs))
        rebuildFramebuffer();
    sendRequestedUpdate();
    if (!fullRefreshDone_ && kvl::hasElapsedMs(sessionStart_, kFullRefreshMs)) {
        VNC_LOG(debug, "performing full framebuffer request");
        if (width_ > 0 && height_ > 0)
            addCaptureRequest(framebufferRect());
        fullRefreshDone_ = true;
    }
}

void VncServer::sendExtensionOutput() {
    for (VncExtension* ext : extensions_) {
        if (!ext->produceOutput)
            continue;
        memoryStreamEmpty(extensionOutput_);
        if (ext->produceOutput(ext, extensionOutput_) == 0 || extensionOutput_->data.empty())
            continue;
        profiler_.start(timerNetwork_);
        const bool sent = send(extensionOutput_->data.data(), extensionOutput_->data.size());
        profiler_.stop(timerNetwork_);
        if (!sent)
            VNC_LOG(error, "couldn't send extension data");
    }
}

void VncServer::sendDesktopSize() {
    sizeChanged_ = false;
    VNC_LOG(info, "send desktop_resize: {}x{}", width_, height_);
    WireWriter header;
    header.u8(0);
    header.u8(0);
    header.u16(1);
    profiler_.start(timerNetwork_);
    if (!send(header.data.data(), header.data.size())) {
        VNC_LOG(error, "couldn't send update message header");
    } else {
        WireWriter rect;
        rectHeader(rect, framebufferRect(), kDesktopSizeEncoding);
        if (!send(rect.data.data(), rect.data.size()))
            VNC_LOG(error, "couldn't send update message rect header");
    }
    profiler_.stop(timerNetwork_);
    updateSent();
    regionClear(modified_);
    regionClear(requested_);
    if (width_ > 0 && height_ > 0) {
        unionRect(modified_, framebufferRect());
        addCaptureRequest(framebufferRect());
    }
}

void VncServer::sendRequestedUpdate() {
    Region* update = regionFromRect(VncRect{});
    pixman_region_union(update, update, modified_);
    if (width_ > 0 && height_ > 0)
        regionIntersectRect(update, framebufferRect());
    pixman_region_intersect(update, update, requested_);
    if (framebuffer_ && encodingsReceived_ && !pixelFormatPending_ && !regionIsEmpty(update)) {
        pixman_region_subtract(modified_, modified_, update);
        pixman_region_subtract(requested_, requested_, update);
        const pixman_box16_t* box = pixman_region_extents(update);
        VNC_LOG(debug, "send framebuffer_update: x:{} y:{} w:{} h:{}", box->x1, box->y1,
                box->x2 - box->x1, box->y2 - box->y1);
        sendUpdate(update);
        updateSent();
    }
    regionFree(update);
}

bool VncServer::sendUpdate(const Region* region) {
    std::vector<VncRect> rects = rectsOf(region);
    if (rects.empty())
        return true;
    VncExtension* ext = currentExtension();
    const std::int32_t encoding = ext ? currentEncoding_ : 0;
    if (ext && ext->splitRect) {
        profiler_.start(timerSplit_);
        std::vector<VncRect> pieces;
        for (const VncRect& r : rects) {
            memoryStreamEmpty(splitOutput_);
            ext->splitRect(ext, r, *framebuffer_, splitOutput_);
            const std::size_t size = splitOutput_->data.size();
            if (size % sizeof(VncRect) != 0)
                VNC_LOG(error, "rects data size mismatch ({})", size % sizeof(VncRect));
            const std::size_t count = size / sizeof(VncRect);
            const std::size_t at = pieces.size();
            pieces.resize(at + count);
            if (count > 0)
                std::memcpy(pieces.data() + at, splitOutput_->data.data(), count * sizeof(VncRect));
        }
        rects.swap(pieces);
        profiler_.stop(timerSplit_);
    }
    VNC_LOG(trace, "sending {} rects", rects.size());
    // An extension that encodes many rectangles at once gets the whole update in one call.
    const bool together = framebuffer_ && ext && ext->encodeRects;
    std::vector<std::size_t> ends;
    std::vector<int> results;
    if (together) {
        ends.resize(rects.size());
        results.resize(rects.size());
        memoryStreamEmpty(updateData_);
        profiler_.start(timerEncoding_);
        ext->encodeRects(ext, rects.data(), rects.size(),
                         static_cast<std::uint8_t>(encoding & 0xFF), *framebuffer_, updateData_,
                         ends.data(), results.data());
        profiler_.stop(timerEncoding_);
    }
    std::size_t next = 0;
    while (next < rects.size()) {
        const std::size_t count = std::min(rects.size() - next, kMaxRectsPerUpdate);
        WireWriter header;
        header.u8(0);
        header.u8(0);
        header.u16(static_cast<std::uint16_t>(count));
        if (!queue(header.data.data(), header.data.size())) {
            VNC_LOG(error, "couldn't send message header");
            queued_.clear();
            return false;
        }
        for (std::size_t i = next; i < next + count; ++i) {
            bool sent;
            if (together) {
                const std::size_t from = i == 0 ? 0 : ends[i - 1];
                sent = sendRect(rects[i], encoding, results[i] != 0,
                                updateData_->data.data() + from, ends[i] - from);
            } else {
                sent = encodeAndSendRect(rects[i], encoding, ext);
            }
            if (!sent) {
                queued_.clear();
                return false;
            }
        }
        next += count;
    }
    if (!flushQueued()) {
        VNC_LOG(error, "couldn't send encoded data");
        return false;
    }
    return true;
}

bool VncServer::sendRawData(VncRect rect) {
    rect.width = std::abs(rect.width);
    rect.height = std::abs(rect.height);
    const std::size_t rowBytes =
        static_cast<std::size_t>(rect.width) * framebuffer_->format.bytesPerPixel();
    // Rectangles larger than the data buffer go out in bands of rows that fit it.
    const std::int32_t band = static_cast<std::int32_t>(
        std::max<std::size_t>(1, rowBytes ? rectData_->maxSize / rowBytes : 1));
    for (std::int32_t row = 0; row < rect.height; row += band) {
        VncRect part{rect.x, rect.y + row, rect.width, std::min(band, rect.height - row)};
        const VncRect wanted = part;
        memoryStreamEmpty(rectData_);
        if (Framebuffer::readRect(*framebuffer_, rectData_, part) != 1 ||
            part.width != wanted.width || part.height != wanted.height) {
            VNC_LOG(error, "couldn't send raw data");
            fail(kVncFailure);
            return false;
        }
        if (!queue(rectData_->data.data(), rectData_->data.size())) {
            VNC_LOG(error, "couldn't send raw data");
            return false;
        }
    }
    return true;
}

bool VncServer::encodeAndSendRect(const VncRect& rect, std::int32_t encoding, VncExtension* ext) {
    if (!framebuffer_)
        return false;
    // The data is made before the header goes out, so that a failed encoder can still send the
    // rectangle in Raw.
    bool encoded = false;
    if (ext && ext->encodeRect) {
        memoryStreamEmpty(rectData_);
        profiler_.start(timerEncoding_);
        encoded = ext->encodeRect(ext, rect, static_cast<std::uint8_t>(encoding & 0xFF),
                                  *framebuffer_, rectData_) != 0;
        profiler_.stop(timerEncoding_);
    }
    return sendRect(rect, encoding, encoded, rectData_->data.data(), rectData_->data.size());
}

bool VncServer::sendRect(const VncRect& rect, std::int32_t encoding, bool encoded,
                         const std::uint8_t* data, std::size_t size) {
    if (!framebuffer_)
        return false;
    WireWriter header;
    rectHeader(header, rect, encoded ? encoding : 0);
    if (!queue(header.data.data(), header.data.size())) {
        VNC_LOG(error, "couldn't send rect header");
        return false;
    }
    if (!encoded)
        return sendRawData(rect);
    const bool sent = queue(data, size);
    if (!sent)
        VNC_LOG(error, "couldn't send encoded data");
    return sent;
}

}  // namespace ss
