#pragma once

// The kernel's socket monitoring interface (netlink NETLINK_SOCK_DIAG) for TCP sockets: one
// request finds the socket with an exact pair of ends, with its owner and inode, whatever the
// number of sockets and processes of the machine; a dump lists every socket, as /proc/net/tcp and
// /proc/net/tcp6 do. Any user may ask; nothing is kept between calls.

#include <cstdint>
#include <vector>

#include "ext/net/TcpOwner.h"

namespace ext::sockdiag {

// The mapped form of an IPv4 address given in network byte order.
IpAddress mapped_ipv4(uint32_t networkOrder);

enum class Answer {
    found,
    absent,       // no TCP socket has these ends
    unavailable,  // the interface cannot be used here (no netlink, no TCP diagnostics)
};

// The TCP socket whose local and remote ends are exactly these; the addresses in the mapped form
// of TcpOwner.h (an IPv4 end is asked of the IPv4 table, which also holds the IPv6 sockets that
// talk to IPv4 peers). A listening socket is found with the remote end all zeros, port 0.
Answer find_socket(const IpAddress& localAddress, int localPort, const IpAddress& remoteAddress,
                   int remotePort, TcpRow& socket);

// Every TCP socket of the machine's network namespace, IPv4 first, then IPv6, in the kernel's
// order; false (rows unchanged) when the interface cannot be used.
bool dump_sockets(std::vector<TcpRow>& rows);

}  // namespace ext::sockdiag
