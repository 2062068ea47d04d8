#include "utils/NamedMutex.h"

#include <mutex>
#include <utility>

#include "ext/Mutex.h"

namespace kvl {

struct NamedMutex::Impl {
    std::string name;
    int local = 0;
    int handle = -1;  // set while the name is held
    std::mutex mutex;
};

NamedMutex::NamedMutex(std::string name, bool local) : impl(std::make_unique<Impl>()) {
    impl->name = std::move(name);
    impl->local = local ? 1 : 0;
}

NamedMutex::~NamedMutex() {
    unlock();
}

bool NamedMutex::tryLock() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->handle >= 0)
        return true;
    int handle = -1;
    if (ext_mtxclaim(impl->name.c_str(), impl->local, &handle) != 0)
        return false;
    impl->handle = handle;
    return true;
}

void NamedMutex::unlock() {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->handle >= 0) {
        ext_mtxrelease(impl->handle);
        impl->handle = -1;
    }
}

}  // namespace kvl
