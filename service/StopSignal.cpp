#include "service/StopSignal.h"

#include <pthread.h>

namespace kvl {

StopSignal::StopSignal() {
    sigemptyset(&stopSignals_);
    sigaddset(&stopSignals_, SIGINT);
    sigaddset(&stopSignals_, SIGTERM);
    sigaddset(&stopSignals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals_, &previous_);
}

StopSignal::~StopSignal() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

int StopSignal::wait() {
    int signal = 0;
    while (sigwait(&stopSignals_, &signal) != 0) {
    }
    return signal;
}

int StopSignal::waitFor(int ms) {
    const timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    const int signal = sigtimedwait(&stopSignals_, nullptr, &wait);
    return signal > 0 ? signal : 0;
}

}  // namespace kvl
