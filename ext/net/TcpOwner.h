#pragma once

// Owners of local TCP connections: the machine's TCP table (IPv4 rows first, then IPv6 rows, in the
// kernel's order) with the uid that owns each socket, and the process that holds a socket found by
// its inode among the processes' descriptors. The tables and every answer are read afresh; only
// the search for the process that holds a socket remembers where it looked before.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ext {

// An address of either family; IPv4 addresses are held in their IPv4-mapped IPv6 form, so that a
// socket of an IPv6 listener that accepted an IPv4 peer compares equal to the IPv4 endpoint.
using IpAddress = std::array<uint8_t, 16>;

// Parses "127.0.0.1", "::1" or "::ffff:127.0.0.1"; false for any other text.
bool parse_ip_address(const std::string& text, IpAddress& address);

// Whether the address is an IPv4 one (in its mapped form).
bool is_ipv4(const IpAddress& address);

constexpr int kTcpStateEstablished = 1;  // the kernel's TCP_ESTABLISHED
constexpr int kTcpStateListen = 10;      // the kernel's TCP_LISTEN

struct TcpRow {
    int state = 0;  // the kernel's TCP state number
    IpAddress localAddress{};
    int localPort = 0;
    IpAddress remoteAddress{};
    int remotePort = 0;
    uint32_t uid = 0;    // the user that owns the socket
    uint64_t inode = 0;  // 0 for sockets no process holds any more (TIME_WAIT and the like)
};

// The process and user behind a socket; pid -1 when the socket was not found, 0 when it exists
// but no process of its owner holds it (or the caller may not look into the process that does).
struct TcpOwner {
    int64_t pid = -1;
    int64_t uid = -1;    // the user that owns the socket
    uint64_t inode = 0;  // the socket's, 0 when it was not found or no process holds it
};

// Every TCP socket of the machine (the rows /proc/net/tcp and /proc/net/tcp6 show); empty when
// they cannot be read.
std::vector<TcpRow> tcp_table();

// The owner of the socket with exactly this local and remote end (a listening socket: the remote
// end all zeros, port 0): its user, and a process running as that user (real or effective uid)
// that holds it. One request to the kernel finds the socket; the process is looked for among the
// descriptors of its user's processes only, those that held sockets asked for before first, so
// the cost does not grow with the machine's sockets and processes. Any user may ask; the holder of
// another user's socket shows only to root (pid 0 otherwise).
TcpOwner tcp_owner(const IpAddress& localAddress, int localPort, const IpAddress& remoteAddress,
                   int remotePort);

// The process holding the first row (any state, any address) whose local port is port; -1 when
// there is none.
int64_t pid_by_tcp_port(int port);

// Who holds a local port: the owner of a socket with that local port (any state, either address
// family; rows no process holds, such as TIME_WAIT, do not count), one of a user's session
// (ext::session_of_uid above 0) before any other. uid -1 when nothing holds the port; pid 0 when
// the holding process cannot be found.
struct PortHolder {
    int64_t uid = -1;
    int64_t pid = -1;
    bool held() const { return uid >= 0; }
    bool ofUserSession() const;
};
PortHolder tcp_port_holder(int port);

// The local port of the first row held by the process; -1 when there is none.
int tcp_port_by_pid(int64_t pid);

// The full path of a process's executable; empty when it cannot be read.
std::string process_image_path(int64_t pid);

// Local port to owning process for every row held by a process (the last row of a port wins).
std::map<int32_t, int32_t> port_pid_map();

// The pid of the first process that holds a descriptor of the socket inode; 0 when none does.
int64_t pid_of_socket_inode(uint64_t inode);

}  // namespace ext
