// Claims a name and reports "held" or "taken" on standard output; a holder then keeps the name
// until it is killed. Usage: kvlt_mutex_holder guard|global NAME
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "utils/NamedMutex.h"
#include "utils/SingleInstanceGuard.h"

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    bool held = false;
    std::unique_ptr<kvl::NamedMutex> mutex;
    if (std::strcmp(argv[1], "guard") == 0) {
        held = kvl::SingleInstanceGuard::acquire(argv[2]);
    } else {
        mutex = std::make_unique<kvl::NamedMutex>(argv[2], false);
        held = mutex->tryLock();
    }
    std::printf("%s\n", held ? "held" : "taken");
    std::fflush(stdout);
    if (!held)
        return 1;
    for (;;)
        ::pause();
}
