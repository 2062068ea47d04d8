#include "utils/SingleInstanceGuard.h"

#include <mutex>
#include <vector>

#include "ext/Mutex.h"

namespace kvl {

namespace {

// A lock file's claim belongs to the process, not to a thread, so holding a name needs no thread
// of its own: the guard keeps the claimed handles until they are given back.
struct Held {
    std::mutex callMutex;
    std::vector<int> handles;

    ~Held() {
        for (int handle : handles)
            ext_mtxrelease(handle);
    }
};

// Created on first use, released at process exit.
Held& held() {
    static Held instance;
    return instance;
}

}  // namespace

std::string instanceName(const std::string& mode) {
    return kInstanceNamePrefix + mode;
}

bool SingleInstanceGuard::acquire(const std::string& name) {
    Held& guard = held();
    std::lock_guard<std::mutex> lock(guard.callMutex);
    int handle = -1;
    const int rc = ext_mtxclaim(name.c_str(), 1, &handle);
    if (rc == ext::kNameTaken)
        return false;
    if (rc == 0)
        guard.handles.push_back(handle);
    return true;
}

void SingleInstanceGuard::releaseAll() {
    Held& guard = held();
    std::lock_guard<std::mutex> lock(guard.callMutex);
    for (int handle : guard.handles)
        ext_mtxrelease(handle);
    guard.handles.clear();
}

}  // namespace kvl
