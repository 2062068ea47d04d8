#include "ext/display/DisplayInfo.h"

#include <atomic>

#include "ext/Result.h"
#include "logging/Log.h"

namespace ext {
namespace {

std::atomic<DisplaySource>& displaySource() {
    static std::atomic<DisplaySource> source{nullptr};
    return source;
}

}  // namespace

void setDisplaySource(DisplaySource source) {
    displaySource().store(source);
}

}  // namespace ext

int ext_displayinfo(ExtDisplayInfo* infos, int* count) {
    if (!infos || !count || *count <= 0)
        return ext::kBadArguments;
    const ext::DisplaySource source = ext::displaySource().load();
    if (!source) {
        KLOG_DEBUG("no display source is installed: this program has no desktop");
        *count = 0;
        return ext::kNotSupported;
    }
    return source(infos, count);
}
