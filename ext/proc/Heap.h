#pragma once

// The process heap's handling of large blocks.

namespace ext {

// Serves blocks of up to 32 MiB from the heap and keeps up to 64 MiB of freed memory at its top
// for reuse, instead of mapping every large block afresh and returning it to the system when it
// is freed. A process that handles texts of many megabytes one after the other then touches the
// same memory again instead of faulting in new pages for every text. Process-wide; any thread
// may call it, and calling it again changes nothing.
void heap_keep_large_blocks();

}  // namespace ext
