#pragma once

// The listening sockets of a local endpoint on both loopback addresses, and listening sockets
// handed to a process at its start.

#include <string>
#include <vector>

namespace ext {

// Binds and listens on 127.0.0.1 and ::1 at the port (SO_REUSEADDR, so that connections of an
// earlier listener in TIME_WAIT do not keep the port): a program listening on one loopback address
// only would leave the other to any account, and browsers reach "localhost" by either. ::1 is
// left out only where the machine has no IPv6 loopback. The descriptors (close-on-exec), the IPv4
// one first; empty, with the reason in error, when either address cannot be had (nothing stays
// bound then).
std::vector<int> listen_on_loopback(int port, std::string& error);

// The listening TCP sockets this process was handed at its start by the protocol of systemd's
// socket activation: LISTEN_PID names this process and LISTEN_FDS the number of descriptors from
// 3 on (a child, whose pid differs, takes nothing from the variables it inherits). The
// descriptors become close-on-exec; descriptors that are not listening TCP sockets are closed and
// left out. Empty when the process was handed none; the first call takes them, later ones find
// none.
std::vector<int> take_inherited_listeners();

// The local port of a socket, -1 when it cannot be read.
int socket_local_port(int fd);

}  // namespace ext
