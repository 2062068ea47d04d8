#pragma once

// Small folder helpers shared by the Linux platform code.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace ext::linux_detail {

// Creates dir and every missing parent with the given mode; true when dir is a folder afterwards.
// On failure errno tells why.
bool makeDirs(const std::string& dir, mode_t mode);

// The folder that holds path ("." for a bare name).
std::string parentOf(const std::string& path);

}  // namespace ext::linux_detail
