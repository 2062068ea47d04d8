// Korvel's entry: logs its start, waits until it is asked to stop (SIGINT or SIGTERM) and exits.

#include <signal.h>

#include "logging/Log.h"

int main() {
    // Block the stop signals before anything else runs, so that they are only taken by sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    KLOG_INFO("Korvel {} starting", KORVEL_VERSION_TEXT);
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    KLOG_INFO("Korvel stopping on signal {}", signal);
    return 0;
}
