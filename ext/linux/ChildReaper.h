#pragma once

// Reaps children whose owner no longer waits for them, so that none stays a zombie. The reaper's
// thread starts with the first child handed to it.

namespace ext {

// Takes ownership of the pidfd of a child of this process: the child is reaped when it ends and
// the pidfd closed then.
void reap_later(int pidfd);

}  // namespace ext
