// Sets values in a settings file as fast as it can and saves after every change, until killed:
//     liveconfig_writer <settings path>
// Every save holds "counter" (one more than the count it found at its start) and a "payload" whose length depends on
// the counter, so that a file cut short or mixed from two saves is told apart from a whole one.

#include <string>

#include "config/LiveConfigImpl.h"

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    cfg::LiveConfigImpl config(argv[1]);
    for (long counter = config.get("counter", 0).get<long>() + 1;; ++counter) {
        config.set("counter", counter);
        config.set("payload", std::string(static_cast<std::size_t>(counter % 4096), 'x'));
        config.flush();
    }
}
