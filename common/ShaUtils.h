#pragma once

#include <string>

namespace kvl {

// SHA-256 of any bytes as 64 lower-case hexadecimal digits; "" after a logged failure. Never
// throws.
std::string sha256Hex(const std::string& data) noexcept;

// SHA-256 of a file's content, read in chunks so that memory stays flat whatever its size; "" when
// the file cannot be read (logged). Never throws.
std::string sha256FileHex(const std::string& path) noexcept;

}  // namespace kvl
