#include "ext/net/TcpOwner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "ext/linux/ProcFs.h"
#include "ext/linux/SockDiag.h"
#include "ext/linux/SocketHolders.h"
#include "ext/proc/ProcessList.h"
#include "ext/proc/Session.h"
#include "logging/Log.h"

namespace ext {
namespace {

using sockdiag::mapped_ipv4;

// /proc/net/tcp prints an address as the hex of its 32-bit words in host order.
bool parse_hex_address(const std::string& hex, IpAddress& address) {
    if (hex.size() == 8) {
        address = mapped_ipv4(static_cast<uint32_t>(std::stoul(hex, nullptr, 16)));
        return true;
    }
    if (hex.size() != 32)
        return false;
    for (int word = 0; word < 4; ++word) {
        const uint32_t value =
            static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(address.data() + word * 4, &value, 4);
    }
    return true;
}

bool parse_endpoint(const std::string& text, IpAddress& address, int& port) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || !parse_hex_address(text.substr(0, colon), address))
        return false;
    port = static_cast<int>(std::stoul(text.substr(colon + 1), nullptr, 16));
    return true;
}

void read_table(const char* path, std::vector<TcpRow>& rows) {
    const auto text = procfs::read_file(path);
    if (!text)
        return;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        // sl local remote st tx:rx tr:when retransmits uid timeout inode ...
        std::istringstream words(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        TcpRow row;
        words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> row.uid;
        std::string timeout;
        words >> timeout >> row.inode;
        try {
            if (!words || !parse_endpoint(local, row.localAddress, row.localPort) ||
                !parse_endpoint(remote, row.remoteAddress, row.remotePort))
                continue;
            row.state = static_cast<int>(std::stoul(state, nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        rows.push_back(row);
    }
}

// The socket inode of a descriptor link "socket:[12345]", 0 for anything else.
uint64_t socket_inode(const char* link) {
    unsigned long long inode = 0;
    return std::sscanf(link, "socket:[%llu]", &inode) == 1 ? inode : 0;
}

// Walks the descriptors of the processes, calling visit(pid, inode) for each socket; stops when
// visit returns false.
template <typename Visit>
void walk_sockets(const std::vector<pid_t>& pids, Visit visit) {
    for (const pid_t pid : pids) {
        const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
        if (!dir)
            continue;
        const int dirFd = dirfd(dir.get());
        while (const dirent* entry = readdir(dir.get())) {
            if (entry->d_name[0] == '.')
                continue;
            char link[64];
            const ssize_t n = readlinkat(dirFd, entry->d_name, link, sizeof link - 1);
            if (n <= 0)
                continue;
            link[n] = '\0';
            const uint64_t inode = socket_inode(link);
            if (inode != 0 && !visit(pid, inode))
                return;
        }
    }
}

}  // namespace

bool parse_ip_address(const std::string& text, IpAddress& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address = mapped_ipv4(v4.s_addr);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(address.data(), &v6, 16);
        return true;
    }
    return false;
}

bool is_ipv4(const IpAddress& address) {
    static const IpAddress kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(address.begin(), address.begin() + 12, kMappedPrefix.begin());
}

std::vector<TcpRow> tcp_table() {
    std::vector<TcpRow> rows;
    if (sockdiag::dump_sockets(rows))
        return rows;
    read_table("/proc/net/tcp", rows);
    read_table("/proc/net/tcp6", rows);
    if (rows.empty() && access("/proc/net/tcp", R_OK) != 0)
        KLOG_ERROR("UNABLE to get TCP table (/proc/net/tcp), code: {}", errno);
    return rows;
}

int64_t pid_of_socket_inode(uint64_t inode) {
    int64_t owner = 0;
    if (inode == 0)
        return owner;
    walk_sockets(procfs::pids(), [&](pid_t pid, uint64_t socket) {
        if (socket != inode)
            return true;
        owner = pid;
        return false;
    });
    return owner;
}

TcpOwner tcp_owner(const IpAddress& localAddress, int localPort, const IpAddress& remoteAddress,
                   int remotePort) {
    TcpRow socket;
    bool found = false;
    switch (sockdiag::find_socket(localAddress, localPort, remoteAddress, remotePort, socket)) {
        case sockdiag::Answer::found:
            found = true;
            break;
        case sockdiag::Answer::absent:
            break;
        case sockdiag::Answer::unavailable:
            for (const auto& row : tcp_table()) {
                if (row.localPort == localPort && row.remotePort == remotePort &&
                    row.localAddress == localAddress && row.remoteAddress == remoteAddress) {
                    socket = row;
                    found = true;
                    break;
                }
            }
            break;
    }
    if (!found)
        return {};
    const int64_t pid = SocketHolders::instance().holderOf(socket.inode, socket.uid);
    return {pid, socket.uid, pid > 0 ? socket.inode : 0};
}

int64_t pid_by_tcp_port(int port) {
    // Rows of closed connections (TIME_WAIT) keep the port but belong to no socket (inode 0).
    for (const auto& row : tcp_table()) {
        if (row.localPort == port && row.inode != 0)
            return pid_of_socket_inode(row.inode);
    }
    return -1;
}

bool PortHolder::ofUserSession() const {
    return held() && session_of_uid(static_cast<uint32_t>(uid)) > 0;
}

PortHolder tcp_port_holder(int port) {
    PortHolder holder;
    uint64_t inode = 0;
    for (const auto& row : tcp_table()) {
        if (row.localPort != port || row.inode == 0)
            continue;
        const PortHolder candidate{static_cast<int64_t>(row.uid), -1};
        if (!holder.held() || (candidate.ofUserSession() && !holder.ofUserSession())) {
            holder = candidate;
            inode = row.inode;
        }
    }
    if (holder.held())
        holder.pid = pid_of_socket_inode(inode);
    return holder;
}

int tcp_port_by_pid(int64_t pid) {
    if (pid <= 0)
        return -1;
    std::unordered_set<uint64_t> inodes;
    walk_sockets({static_cast<pid_t>(pid)}, [&](pid_t, uint64_t inode) {
        inodes.insert(inode);
        return true;
    });
    for (const auto& row : tcp_table()) {
        if (inodes.count(row.inode) != 0)
            return row.localPort;
    }
    return -1;
}

std::string process_image_path(int64_t pid) {
    if (pid <= 0)
        return {};
    return procfs::exe_path(static_cast<pid_t>(pid));
}

std::vector<TcpRow> listening_sockets(const std::vector<int64_t>& pids) {
    std::vector<pid_t> wanted;
    for (const int64_t pid : pids) {
        if (pid > 0)
            wanted.push_back(static_cast<pid_t>(pid));
    }
    std::unordered_set<uint64_t> inodes;
    walk_sockets(wanted, [&](pid_t, uint64_t inode) {
        inodes.insert(inode);
        return true;
    });
    std::vector<TcpRow> rows;
    for (const auto& row : tcp_table()) {
        if (row.state == kTcpStateListen && inodes.count(row.inode) != 0)
            rows.push_back(row);
    }
    return rows;
}

std::map<int32_t, int32_t> port_pid_map() {
    KLOG_DEBUG("getting port to pid map");
    std::unordered_map<uint64_t, pid_t> pidOfInode;
    walk_sockets(procfs::pids(), [&](pid_t pid, uint64_t inode) {
        pidOfInode.emplace(inode, pid);
        return true;
    });
    std::map<int32_t, int32_t> ports;
    for (const auto& row : tcp_table()) {
        const auto owner = pidOfInode.find(row.inode);
        if (row.inode != 0 && owner != pidOfInode.end())
            ports[row.localPort] = owner->second;
    }
    KLOG_DEBUG("got {} port to pid map entries", ports.size());
    return ports;
}

}  // namespace ext
