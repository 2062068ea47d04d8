#pragma once

// Named mutexes of the platform layer: a claim on a system-wide name that another party can see is
// taken. Nobody waits on them; holding the name is the point. The name of a process that ends,
// however it ends, is free again at once. Scopes: "Local" is per user session, "Global" is
// machine-wide.

// Claims name in the scope (local non-zero: "Local", zero: "Global"). Returns 0 and stores a handle
// when the caller holds the name now, 1 when another holder has it (in this or another process),
// -1 for a null or empty name or one that contains '/' (or is "." or ".."), -10 when a system call
// failed. Names longer than 513 bytes are cut.
int ext_mtxclaim(const char* name, int local, int* handle);

namespace ext {
constexpr int kNameTaken = 1;  // ext_mtxclaim: another holder has the name
}  // namespace ext

// Gives a claimed name back. Returns 0, or -1 for a negative handle.
int ext_mtxrelease(int handle);
