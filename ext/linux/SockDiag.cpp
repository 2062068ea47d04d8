#include "ext/linux/SockDiag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace ext::sockdiag {
namespace {

constexpr uint32_t kAllStates = ~0u;

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

const nlmsghdr* header(const char* at) {
    return reinterpret_cast<const nlmsghdr*>(at);
}

// Whether a whole message starts at `at`, with length bytes left of what was received (what
// NLMSG_OK checks, without its comparison of signed and unsigned).
bool whole(const char* at, std::size_t length) {
    return length >= sizeof(nlmsghdr) && header(at)->nlmsg_len >= sizeof(nlmsghdr) &&
           header(at)->nlmsg_len <= length;
}

// Where the message at `at` is followed by the next, within length.
std::size_t after(const char* buffer, std::size_t at, std::size_t length) {
    return std::min<std::size_t>(length, at + NLMSG_ALIGN(header(buffer + at)->nlmsg_len));
}

// A netlink socket of the interface, closed with the object.
class DiagSocket {
  public:
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
    ~DiagSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Sends the request and hands each inet_diag_msg of the answer to take; 0 when the answer
    // ended well, else the negative errno the kernel or a call gave.
    template <typename Take>
    int ask(Request& request, Take take) {
        if (fd_ < 0)
            return -errno;
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        request.header.nlmsg_seq = ++sequence_;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) < 0)
            return -errno;
        const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
        alignas(nlmsghdr) char buffer[32768];
        for (;;) {
            const ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
            if (received < 0) {
                if (errno == EINTR)
                    continue;
                return -errno;
            }
            const std::size_t length = static_cast<std::size_t>(received);
            for (std::size_t at = 0; whole(buffer + at, length - at);
                 at = after(buffer, at, length)) {
                const nlmsghdr* message = header(buffer + at);
                if (message->nlmsg_seq != request.header.nlmsg_seq)
                    continue;
                if (message->nlmsg_type == NLMSG_DONE)
                    return 0;
                if (message->nlmsg_type == NLMSG_ERROR) {
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    return message->nlmsg_len < NLMSG_LENGTH(sizeof *error) ? -EPROTO
                                                                            : error->error;
                }
                if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                    take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(message)));
                if (!dump)
                    return 0;
            }
        }
    }

  private:
    int fd_;
    uint32_t sequence_ = 0;
};

Request requestFor(uint8_t family, uint16_t flags) {
    Request request{};
    request.header.nlmsg_flags = flags;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = kAllStates;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

IpAddress addressOf(uint8_t family, const __be32* words) {
    if (family == AF_INET)
        return mapped_ipv4(words[0]);
    IpAddress address{};
    std::memcpy(address.data(), words, address.size());
    return address;
}

void putAddress(const IpAddress& address, __be32* words) {
    if (is_ipv4(address))
        std::memcpy(words, address.data() + 12, 4);
    else
        std::memcpy(words, address.data(), address.size());
}

TcpRow rowOf(const inet_diag_msg& message) {
    TcpRow row;
    row.state = message.idiag_state;
    row.localAddress = addressOf(message.idiag_family, message.id.idiag_src);
    row.localPort = ntohs(message.id.idiag_sport);
    row.remoteAddress = addressOf(message.idiag_family, message.id.idiag_dst);
    row.remotePort = ntohs(message.id.idiag_dport);
    row.uid = message.idiag_uid;
    row.inode = message.idiag_inode;
    return row;
}

// A dump answers only where the kernel has TCP diagnostics (an exact request for a socket that
// does not exist and one of a kernel without them give the same "no such entry").
bool available() {
    static std::once_flag probed;
    static bool usable = false;
    std::call_once(probed, [] {
        DiagSocket diag;
        Request request = requestFor(AF_INET, NLM_F_REQUEST | NLM_F_DUMP);
        request.body.idiag_states = 1u << kTcpStateListen;
        usable = diag.ask(request, [](const inet_diag_msg&) {}) == 0;
    });
    return usable;
}

}  // namespace

IpAddress mapped_ipv4(uint32_t networkOrder) {
    IpAddress address{};
    address[10] = address[11] = 0xFF;
    std::memcpy(address.data() + 12, &networkOrder, 4);
    return address;
}

Answer find_socket(const IpAddress& localAddress, int localPort, const IpAddress& remoteAddress,
                   int remotePort, TcpRow& socket) {
    if (!available())
        return Answer::unavailable;
    // Both ends of one family: an IPv4 end with an IPv6 one names no socket.
    if (is_ipv4(localAddress) != is_ipv4(remoteAddress))
        return Answer::absent;
    Request request = requestFor(is_ipv4(localAddress) ? AF_INET : AF_INET6, NLM_F_REQUEST);
    request.body.id.idiag_sport = htons(static_cast<uint16_t>(localPort));
    request.body.id.idiag_dport = htons(static_cast<uint16_t>(remotePort));
    putAddress(localAddress, request.body.id.idiag_src);
    putAddress(remoteAddress, request.body.id.idiag_dst);
    bool matched = false;
    DiagSocket diag;
    const int result = diag.ask(request, [&](const inet_diag_msg& message) {
        // The kernel answers a pair no connection has with the listener of the local end, if
        // there is one: only the socket with exactly these ends counts.
        const TcpRow row = rowOf(message);
        if (row.localPort == localPort && row.remotePort == remotePort &&
            row.localAddress == localAddress && row.remoteAddress == remoteAddress) {
            socket = row;
            matched = true;
        }
    });
    if (result == 0 || result == -ENOENT)
        return matched ? Answer::found : Answer::absent;
    return Answer::unavailable;
}

bool dump_sockets(std::vector<TcpRow>& rows) {
    if (!available())
        return false;
    std::vector<TcpRow> found;
    DiagSocket diag;
    for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
        Request request = requestFor(family, NLM_F_REQUEST | NLM_F_DUMP);
        const int result = diag.ask(
            request, [&](const inet_diag_msg& message) { found.push_back(rowOf(message)); });
        // A kernel without IPv6 has no table for it.
        if (result != 0 && !(family == AF_INET6 && result == -ENOENT))
            return false;
    }
    rows = std::move(found);
    return true;
}

}  // namespace ext::sockdiag
