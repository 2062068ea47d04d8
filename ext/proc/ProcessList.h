#pragma once

// The process walks of the service core in C++: the machine's processes with their owner, session
// and image path, the program's own image name, and the listening sockets processes hold. Each call
// reads /proc afresh; nothing is kept. An image name is the lower-cased file name of an executable,
// the form in which the program's processes are recognised.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ext/net/TcpOwner.h"
#include "ext/proc/Process.h"

namespace ext {

// Every process of the machine in ascending pid order; ext::Exception "ext_enumproc() returned
// {}" when /proc cannot be read.
std::vector<ProcessEntry> process_list();

// What tells a process by name: its pid, the name process_list gives it (the executable's file
// name, or the kernel's short name where the executable link is unreadable) and its argument
// vector.
struct ProcessNames {
    int64_t pid = 0;
    std::string name;
    std::vector<std::string> arguments;
};

// The names of every process of the machine in ascending pid order, reading only what they need
// (no status, owner or session): for watchers that look for a program now and then. A kernel
// thread (no executable, no arguments) is left out. Throws as process_list.
std::vector<ProcessNames> process_names();

// The processes whose image name is imageName (given lower-cased), in ascending pid order; throws
// as process_list.
std::vector<ProcessEntry> processes_named(const std::string& imageName);

// The process with this id; nullopt when it does not run.
std::optional<ProcessEntry> find_process(int64_t pid);

// The lower-cased file name of an executable path ("" for "" or a path ending in '/').
std::string image_name(const std::string& path);

// The image name of the calling process; "" when its executable cannot be read.
std::string own_image_name();

// The rows of listening sockets that one of the processes holds, in the TCP table's order. The
// descriptors of another user's process can be read only by root: without them its sockets do
// not show here.
std::vector<TcpRow> listening_sockets(const std::vector<int64_t>& pids);

}  // namespace ext
