#pragma once

// The hosts-file entry that maps the local integration host name to the loopback address.

#include <string>

namespace platform {

// The hosts file: "hosts" in the System known folder (/etc), or the file named by
// KORVEL_HOSTS_FILE.
std::string hostsFilePath();

// Whether the text of a hosts file maps host to address: a line that is not commented out whose
// address field equals address and one of whose name fields equals host (names compare without
// regard to ASCII case, as the resolver does). Gives that line (trimmed), or an empty text.
std::string findHostsEntry(const std::string& text, const std::string& address,
                           const std::string& host);

enum class HostsEntryResult {
    present,  // the file already maps host to address; nothing written
    written,  // the entry was added, or replaced a line that mapped host elsewhere
    failed,   // the file could not be read or written (logged)
};

// Makes the hosts file at path map host to address with a line "<address><separator><host>".
// Lines that map host to another address are rewritten: host is taken out of them (a line left
// without names is dropped) and the entry takes the place of the first of them; otherwise the
// entry is appended on a line of its own. The file is replaced atomically where its folder allows,
// and rewritten in place otherwise (a bind-mounted /etc/hosts cannot be renamed over).
HostsEntryResult ensureHostsEntry(const std::string& path, const std::string& address,
                                  const std::string& host, const std::string& separator);

}  // namespace platform
