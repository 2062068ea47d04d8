#include "ext/linux/x11/ScreenCaptureX11.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "logging/Log.h"

namespace ext::x11 {
namespace {

// The screen's pixels as 32-bit B,G,R,X words of a little-endian client.
bool screenIs32Bit(Display* display) {
    const int screen = DefaultScreen(display);
    const Visual* visual = DefaultVisual(display, screen);
    if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool found = false;
    for (int i = 0; formats && i < count; ++i)
        found |=
            formats[i].depth == DefaultDepth(display, screen) && formats[i].bits_per_pixel == 32;
    if (formats)
        XFree(formats);
    return found;
}

// Copies the image's rows into the gap-free buffer.
void copyRows(const XImage* image, int width, int height, std::uint8_t* out) {
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memcpy(out + row * y,
                    image->data + static_cast<std::size_t>(image->bytes_per_line) * y, row);
}

}  // namespace

ScreenCapture::~ScreenCapture() {
    unredirect();
    release();
}

void ScreenCapture::unredirect() {
    Display* display = x_.display();
    if (redirected_ != None && display && !x_.lost()) {
        x_.beginTrap();
        XCompositeUnredirectWindow(display, redirected_, CompositeRedirectAutomatic);
        XSync(display, False);
        x_.endTrap();
    }
    redirected_ = None;
}

void ScreenCapture::release() {
    Display* display = x_.display();
    if (shmImage_) {
        if (attached_ && display && !x_.lost()) {
            x_.beginTrap();
            XShmDetach(display, &shm_);
            x_.endTrap();
        }
        shmImage_->data = nullptr;
        XDestroyImage(shmImage_);
        shmImage_ = nullptr;
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1))
        shmdt(shm_.shmaddr);
    shm_ = XShmSegmentInfo{};
    attached_ = false;
    width_ = height_ = 0;
    pixels_.clear();
}

bool ScreenCapture::makeShared(int width, int height) {
    Display* display = x_.display();
    if (!XShmQueryExtension(display))
        return false;
    const int screen = DefaultScreen(display);
    shmImage_ =
        XShmCreateImage(display, DefaultVisual(display, screen),
                        static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                        &shm_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!shmImage_)
        return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shmImage_->bytes_per_line) * height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        KLOG_DEBUG("shmget for a {}x{} capture failed", width, height);
        return false;
    }
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        return false;
    }
    shmImage_->data = shm_.shmaddr;
    shm_.readOnly = False;
    x_.beginTrap();
    XShmAttach(display, &shm_);
    attached_ = x_.endTrap() == 0;
    // Removed now: the segment goes when both sides have detached, even after a crash.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    return attached_;
}

bool ScreenCapture::resize(int width, int height) {
    release();
    Display* display = x_.display();
    if (width <= 0 || height <= 0 || !display || x_.lost() || !screenIs32Bit(display))
        return false;
    if (!makeShared(width, height))
        release();  // a server on another machine, or no shared memory: plain image requests
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<std::size_t>(width) * height * 4, 0);
    return true;
}

bool ScreenCapture::grab(int x, int y) {
    Display* display = x_.display();
    if (width_ <= 0 || !display || x_.lost())
        return false;
    return copyFrom(DefaultRootWindow(display), x, y);
}

bool ScreenCapture::grabWindow(Window window, int x, int y) {
    Display* display = x_.display();
    if (width_ <= 0 || !display || x_.lost())
        return false;
    if (composite_ && redirected_ != window) {
        unredirect();
        int eventBase = 0, errorBase = 0, major = 0, minor = 2;
        composite_ = XCompositeQueryExtension(display, &eventBase, &errorBase) &&
                     XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
        if (composite_) {
            x_.beginTrap();
            XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
            XSync(display, False);
            if (x_.endTrap() == 0)
                redirected_ = window;
        }
    }
    if (redirected_ == window) {
        XWindowAttributes attributes{};
        x_.beginTrap();
        const Pixmap pixmap =
            XGetWindowAttributes(display, window, &attributes) &&
                    attributes.depth == DefaultDepth(display, DefaultScreen(display))
                ? XCompositeNameWindowPixmap(display, window)
                : None;
        XSync(display, False);
        const bool named = x_.endTrap() == 0 && pixmap != None;
        if (named) {
            // The pixmap holds the border too.
            const bool ok = copyFrom(pixmap, attributes.border_width, attributes.border_width);
            x_.beginTrap();
            XFreePixmap(display, pixmap);
            x_.endTrap();
            if (ok)
                return true;
        }
    }
    return copyFrom(DefaultRootWindow(display), x, y);
}

bool ScreenCapture::copyFrom(Drawable drawable, int x, int y) {
    Display* display = x_.display();
    x_.beginTrap();
    if (shmImage_) {
        const bool ok = XShmGetImage(display, drawable, shmImage_, x, y, AllPlanes);
        if (x_.endTrap() != 0 || !ok)
            return false;
        copyRows(shmImage_, width_, height_, pixels_.data());
        return true;
    }
    XImage* image = XGetImage(display, drawable, x, y, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    const bool ok = x_.endTrap() == 0 && image && image->bits_per_pixel == 32;
    if (ok)
        copyRows(image, width_, height_, pixels_.data());
    if (image)
        XDestroyImage(image);
    return ok;
}

bool ScreenCapture::drawCursor(int x, int y) {
    Display* display = x_.display();
    int eventBase = 0, errorBase = 0;
    if (width_ <= 0 || !display || x_.lost() ||
        !XFixesQueryExtension(display, &eventBase, &errorBase))
        return false;
    x_.beginTrap();
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (x_.endTrap() != 0 || !cursor) {
        if (cursor)
            XFree(cursor);
        return false;
    }
    const int left = cursor->x - cursor->xhot - x, top = cursor->y - cursor->yhot - y;
    for (int row = 0; row < cursor->height; ++row) {
        const int py = top + row;
        if (py < 0 || py >= height_)
            continue;
        for (int column = 0; column < cursor->width; ++column) {
            const int px = left + column;
            if (px < 0 || px >= width_)
                continue;
            // Premultiplied A,R,G,B in the low 32 bits of each long.
            const unsigned long argb = cursor->pixels[row * cursor->width + column];
            const unsigned alpha = (argb >> 24) & 0xff;
            if (alpha == 0)
                continue;
            std::uint8_t* out = pixels_.data() + (static_cast<std::size_t>(py) * width_ + px) * 4;
            for (int c = 0; c < 3; ++c) {
                const unsigned source = (argb >> (8 * c)) & 0xff;  // B, G, R
                out[c] = static_cast<std::uint8_t>(source + out[c] * (255 - alpha) / 255);
            }
        }
    }
    XFree(cursor);
    return true;
}

}  // namespace ext::x11
