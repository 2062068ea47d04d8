#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace rpc {

// The outcome of parsing a message or reading one of its fields: code 0 with an empty text on
// success, code -1 with a fixed error text on failure. Callers pass an ok result in and test it
// after the call.
struct Result {
    std::int32_t code = 0;
    std::string text;

    bool ok() const noexcept { return code == 0; }
    explicit operator bool() const noexcept { return ok(); }

    static Result success() { return Result{}; }
    static Result error(std::string text) { return Result{-1, std::move(text)}; }

    void setOk() {
        code = 0;
        text.clear();
    }
    void setError(std::string errorText) {
        code = -1;
        text = std::move(errorText);
    }
};

}  // namespace rpc
