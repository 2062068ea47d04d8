#pragma once

#include <string>

#include "ext/Exception.h"

namespace ext {

// A shared library loaded at run time by name (as the dynamic loader looks it up), unloaded when
// the loader goes. Movable; a moved-from loader owns nothing.
class ModuleLoader {
  public:
    // Throws ext::Exception "couldn't load module '{}', error {}" (the loader's error text).
    explicit ModuleLoader(std::string name);
    ~ModuleLoader();
    ModuleLoader(ModuleLoader&& other) noexcept;
    ModuleLoader& operator=(ModuleLoader&& other) noexcept;
    ModuleLoader(const ModuleLoader&) = delete;
    ModuleLoader& operator=(const ModuleLoader&) = delete;

    // The address of an export. Throws ext::Exception "couldn't get proc '{}' from module '{}',
    // error {}" when there is none, "couldn't get proc '{}' from module '{}': module is not loaded"
    // when the loader owns no library.
    void* getProc(const std::string& function) const;

    // getProc cast to a function pointer type, e.g. getProc<int (*)(int)>("abs").
    template <typename Function>
    Function getProc(const std::string& function) const {
        return reinterpret_cast<Function>(getProc(function));
    }

    bool loaded() const { return module_ != nullptr; }
    const std::string& name() const { return name_; }

  private:
    void* module_ = nullptr;
    std::string name_;
};

}  // namespace ext
