#pragma once

// The TCP client connection of the screen-sharing code: the streamer opens it to the relay server
// and hands it on to the RFB server. Reads and writes move exact byte counts and give 1 when all
// bytes moved, 0 when the peer closed the connection first (reads only) and -1 on any failure.
// The time-out of a read is a deadline for the whole count: a peer that stalls mid-message ends
// the call with -1 instead of blocking its caller. A write waits for room in the send buffer in
// steps of 5 s; the steps waited since bytes last moved count against its time-out (a write that
// finds no room waits at least one step), so a slow link that keeps taking bytes never fails a
// long write and a peer that takes nothing fails it. A closed peer never raises SIGPIPE.
// Every failure is logged once at debug level; nothing is retried.
//
// One thread at a time reads and one thread at a time writes; the object has no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ss {

class ExtSocket {
  public:
    // Takes over a connected stream socket.
    explicit ExtSocket(int fd) noexcept : fd_(fd) {}
    // Shuts the connection down in both directions and closes it.
    ~ExtSocket();
    ExtSocket(const ExtSocket&) = delete;
    ExtSocket& operator=(const ExtSocket&) = delete;

    int read(void* buffer, std::size_t count, int timeoutMs);
    int write(const void* data, std::size_t count, int timeoutMs);
    // Each write goes out at once instead of waiting to be joined with later ones (for a writer
    // that gathers whole messages itself); a socket that has no such choice stays as it is.
    void sendWithoutDelay();

    int handle() const noexcept { return fd_; }

  private:
    int fd_;
};

// The longest a connect attempt waits for one address by default.
constexpr int kConnectTimeoutMs = 10000;

// Connects to host (a dotted IPv4 address is used as it is; any other name resolves through
// getaddrinfo, IPv4 and IPv6, trying every result in order) and port. Each attempt waits at most
// timeoutMs. Null when no attempt connected.
std::unique_ptr<ExtSocket> extSocketConnect(const std::string& host, std::uint16_t port,
                                            int timeoutMs = kConnectTimeoutMs);

// The system's message for the calling thread's last socket error; "unknown" when there is none.
std::string socketErrorText();

}  // namespace ss
