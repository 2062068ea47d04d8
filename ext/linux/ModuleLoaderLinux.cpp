#include <dlfcn.h>

#include <utility>

#include "ext/Exception.h"
#include "ext/module/ModuleLoader.h"
#include "logging/Log.h"

namespace ext {

namespace {
std::string lastDlError() {
    const char* text = ::dlerror();
    return text ? text : "unknown error";
}
}  // namespace

ModuleLoader::ModuleLoader(std::string name) : name_(std::move(name)) {
    ::dlerror();
    module_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_)
        throw Exception("couldn't load module '{}', error {}", name_, lastDlError());
    KLOG_TRACE("loaded module '{}'", name_);
}

ModuleLoader::~ModuleLoader() {
    if (module_) {
        ::dlclose(module_);
        KLOG_TRACE("unloaded module '{}'", name_);
    }
}

ModuleLoader::ModuleLoader(ModuleLoader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), name_(other.name_) {}

ModuleLoader& ModuleLoader::operator=(ModuleLoader&& other) noexcept {
    if (this != &other) {
        if (module_)
            ::dlclose(module_);
        module_ = std::exchange(other.module_, nullptr);
        name_ = other.name_;
    }
    return *this;
}

void* ModuleLoader::getProc(const std::string& function) const {
    if (!module_)
        throw Exception("couldn't get proc '{}' from module '{}': module is not loaded", function,
                        name_);
    ::dlerror();
    void* address = ::dlsym(module_, function.c_str());
    if (!address)
        throw Exception("couldn't get proc '{}' from module '{}', error {}", function, name_,
                        lastDlError());
    return address;
}

}  // namespace ext
