#pragma once

namespace kvl {

// The process-wide object of type T, built on the first call (thread-safe one-time
// initialisation) and destroyed at process exit; nothing is built at load time.
template <typename T>
struct Singleton {
    static T& instance() {
        static T object;
        return object;
    }
};

}  // namespace kvl
