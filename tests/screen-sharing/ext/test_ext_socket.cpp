// ExtSocket against listeners on the loopback address that this test runs itself: lookups, the
// connect time-out on a full backlog, a read that ends at its deadline, a write to a peer that
// takes nothing and one to a peer that takes bytes slowly, a peer that closes mid-message, and
// writes to a closed peer (no SIGPIPE).

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/Clock.h"
#include "integrations/screen-sharing/ext/ExtSocket.h"
#include "logging/Log.h"
#include "support/Command.h"
#include "support/Poll.h"

// Counts the program's name lookups and hands them on to the C library.
static std::atomic<int> lookups{0};
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** results) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    ++lookups;
    return real(node, service, hints, results);
}

namespace {

// A listening socket on a free port of the loopback address (IPv4 or IPv6).
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;

    explicit Listener(int family = AF_INET, int backlog = 16, int receiveBuffer = 0) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, backlog) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    }
    ~Listener() {
        if (fd >= 0)
            ::close(fd);
    }
    int accept() const { return ::accept(fd, nullptr, nullptr); }
};

// A peer thread on one accepted connection, joined (and its socket closed) at the end. A body
// that closes the socket itself sets fd to -1.
struct Peer {
    std::thread thread;
    std::atomic<int> fd{-1};
    std::atomic<bool> done{false};
    std::atomic<bool> finished{false};

    template <typename Body>
    Peer(const Listener& listener, Body body) {
        thread = std::thread([this, &listener, body] {
            while (!done) {
                pollfd pfd{listener.fd, POLLIN, 0};
                if (::poll(&pfd, 1, 10) == 1) {
                    fd = listener.accept();
                    body(fd, done);
                    break;
                }
            }
            finished = true;
        });
    }
    ~Peer() {
        done = true;
        thread.join();
        if (fd >= 0)
            ::close(fd);
    }
};

void waitUntilDone(const std::atomic<bool>& done) {
    while (!done)
        kvl::sleepMs(5);
}

class ExtSocketTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        logDir = new kvlt::TempDir("kvlt_ss_socket_");
        kvl::Logger::configure(logDir->path, "socket.txt", 10000);
        kvl::setLogLevel(kvl::severityLevel::debug);
    }
    static std::string logText() { return kvlt::readFile(logDir->path + "/socket.txt"); }
    static kvlt::TempDir* logDir;
};
kvlt::TempDir* ExtSocketTest::logDir = nullptr;

TEST_F(ExtSocketTest, ConnectsByAddressWithoutLookupAndByNameThroughGetaddrinfo) {
    Listener listener;
    ASSERT_GE(listener.fd, 0);
    {
        Peer peer(listener,
                  [](std::atomic<int>&, std::atomic<bool>& done) { waitUntilDone(done); });
        const int before = lookups;
        auto socket = ss::extSocketConnect("127.0.0.1", listener.port);
        ASSERT_NE(socket, nullptr);
        EXPECT_EQ(lookups, before);
    }
    Listener second;
    ASSERT_GE(second.fd, 0);
    {
        Peer peer(second, [](std::atomic<int>& fd, std::atomic<bool>&) {
            char buffer[5];
            if (::recv(fd, buffer, 5, MSG_WAITALL) == 5)
                ::send(fd, buffer, 5, MSG_NOSIGNAL);
        });
        const int before = lookups;
        auto socket = ss::extSocketConnect("localhost", second.port);
        ASSERT_NE(socket, nullptr);
        EXPECT_EQ(lookups, before + 1);
        EXPECT_EQ(socket->write("hello", 5, 1000), 1);
        char echo[6] = {};
        EXPECT_EQ(socket->read(echo, 5, 1000), 1);
        EXPECT_STREQ(echo, "hello");
        EXPECT_EQ(socket->read(echo, 0, 0), 1);
        EXPECT_EQ(socket->write(echo, 0, 0), 1);
    }
}

TEST_F(ExtSocketTest, Ipv6AddressResolvesThroughGetaddrinfo) {
    // Any text other than a dotted IPv4 address goes through getaddrinfo, which also yields IPv6
    // addresses: a listener on ::1 alone is reached.
    Listener listener(AF_INET6);
    if (listener.fd < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    Peer peer(listener, [](std::atomic<int>&, std::atomic<bool>& done) { waitUntilDone(done); });
    const int before = lookups;
    EXPECT_NE(ss::extSocketConnect("::1", listener.port), nullptr);
    EXPECT_EQ(lookups, before + 1);
}

TEST_F(ExtSocketTest, UnresolvableNameOrRefusedPortGivesNull) {
    EXPECT_EQ(ss::extSocketConnect("no-such-host.invalid", 5900, 1000), nullptr);
    EXPECT_NE(logText().find("getaddrinfo('no-such-host.invalid') failed with error: "),
              std::string::npos);

    std::uint16_t closedPort;
    {
        Listener gone;
        closedPort = gone.port;
    }
    EXPECT_EQ(ss::extSocketConnect("127.0.0.1", closedPort, 1000), nullptr);
    EXPECT_NE(logText().find("'127.0.0.1:" + std::to_string(closedPort) +
                             "') failed with error: Connection refused"),
              std::string::npos);
}

TEST_F(ExtSocketTest, FullBacklogGivesNullAtTheTimeOut) {
    Listener listener(AF_INET, 0);
    ASSERT_GE(listener.fd, 0);
    // Fill the accept queue with connections nobody accepts; later handshakes are dropped.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener.port);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    kvl::sleepMs(50);
    const kvl::TimePoint start = kvl::steadyNowNs();
    auto socket = ss::extSocketConnect("127.0.0.1", listener.port, 300);
    const std::int64_t elapsed = kvl::elapsedMs(start);
    EXPECT_EQ(socket, nullptr);
    // Given up at its time-out, not at the kernel's own connect time-out (over a minute); a
    // loaded machine may wake the caller late.
    EXPECT_GE(elapsed, 300);
    EXPECT_LT(elapsed, 5000);
    EXPECT_NE(logText().find("failed with error: Connection timed out"), std::string::npos);
    for (const int fd : fillers)
        ::close(fd);
}

TEST_F(ExtSocketTest, PeerClosingMidMessageGivesZero) {
    Listener listener;
    Peer peer(listener, [](std::atomic<int>& fd, std::atomic<bool>&) {
        ::send(fd, "abc", 3, MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_RDWR);
    });
    auto socket = ss::extSocketConnect("127.0.0.1", listener.port);
    ASSERT_NE(socket, nullptr);
    char buffer[12];
    EXPECT_EQ(socket->read(buffer, 12, 2000), 0);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);
    EXPECT_NE(logText().find(", 9) zero response with 3 bytes in buffer"), std::string::npos);
}

TEST_F(ExtSocketTest, StalledPeerEndsTheReadAtItsDeadline) {
    Listener listener;
    Peer peer(listener, [](std::atomic<int>& fd, std::atomic<bool>& done) {
        ::send(fd, "abc", 3, MSG_NOSIGNAL);
        waitUntilDone(done);
    });
    auto socket = ss::extSocketConnect("127.0.0.1", listener.port);
    ASSERT_NE(socket, nullptr);
    char buffer[12];
    const kvl::TimePoint start = kvl::steadyNowNs();
    EXPECT_EQ(socket->read(buffer, 12, 400), -1);
    const std::int64_t elapsed = kvl::elapsedMs(start);
    EXPECT_GE(elapsed, 350);
    EXPECT_LE(elapsed, 2000);  // the deadline, with room for a loaded machine
    EXPECT_NE(logText().find("...) timed out with 9 bytes left to receive"), std::string::npos);
}

// Small buffers on both ends, as a slow link has them, so that the write's bytes cannot all wait
// in the kernel whatever the system's limits.
constexpr int kSmallBuffer = 8192;

void useSmallSendBuffer(const ss::ExtSocket& socket) {
    ::setsockopt(socket.handle(), SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
}

TEST_F(ExtSocketTest, PeerThatNeverReadsEndsTheWriteOnceItsWaitsReachTheTimeOut) {
    Listener listener(AF_INET, 16, kSmallBuffer);
    Peer peer(listener, [](std::atomic<int>&, std::atomic<bool>& done) { waitUntilDone(done); });
    auto socket = ss::extSocketConnect("127.0.0.1", listener.port);
    ASSERT_NE(socket, nullptr);
    useSmallSendBuffer(*socket);
    const std::vector<char> data(1024 * 1024, 'x');
    const kvl::TimePoint start = kvl::steadyNowNs();
    EXPECT_EQ(socket->write(data.data(), data.size(), 400), -1);
    const std::int64_t elapsed = kvl::elapsedMs(start);
    // One wait for room (5 s) already passes the time-out.
    EXPECT_GE(elapsed, 4950);
    EXPECT_LE(elapsed, 9000);  // with room for a loaded machine
    EXPECT_NE(logText().find("bytes left to send"), std::string::npos);
}

TEST_F(ExtSocketTest, SlowReaderKeepsALongWriteGoingPastItsTimeOut) {
    // The peer takes 64 KB a second, steadily: 256 KB need four times the write's time-out.
    constexpr std::size_t kSize = 256 * 1024;
    constexpr double kBytesPerMs = 65.536;
    std::atomic<std::size_t> received{0};
    Listener listener(AF_INET, 16, kSmallBuffer);
    Peer peer(listener, [&](std::atomic<int>& fd, std::atomic<bool>& done) {
        const kvl::TimePoint start = kvl::steadyNowNs();
        char chunk[4096];
        while (!done && received < kSize) {
            // Never more than the rate allows since the start.
            const auto allowed = static_cast<std::size_t>(kvl::elapsedMs(start) * kBytesPerMs);
            if (allowed <= received) {
                kvl::sleepMs(10);
                continue;
            }
            const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, allowed - received), 0);
            if (n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
        waitUntilDone(done);
    });
    auto socket = ss::extSocketConnect("127.0.0.1", listener.port);
    ASSERT_NE(socket, nullptr);
    useSmallSendBuffer(*socket);
    const std::vector<char> data(kSize, 'z');
    const kvl::TimePoint start = kvl::steadyNowNs();
    EXPECT_EQ(socket->write(data.data(), data.size(), 1000), 1);
    EXPECT_GE(kvl::elapsedMs(start), 2000) << "the peer read faster than the link allows";
    EXPECT_TRUE(kvlt::eventually([&] { return received == kSize; }));
}

TEST_F(ExtSocketTest, WriteToAClosedPeerFailsWithoutSigpipe) {
    Listener listener;
    Peer peer(listener, [](std::atomic<int>& fd, std::atomic<bool>&) {
        // An unread byte makes the close a reset, which every later send sees.
        char bytes[2];
        ::recv(fd, bytes, 1, MSG_WAITALL);
        ::close(fd.exchange(-1));
    });
    auto socket = ss::extSocketConnect("127.0.0.1", listener.port);
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(socket->write("ab", 2, 1000), 1);
    ASSERT_TRUE(kvlt::eventually([&] { return peer.finished.load(); }));
    const std::vector<char> data(1024 * 1024, 'y');
    int result = 1;
    for (int i = 0; i < 20 && result == 1; ++i)
        result = socket->write(data.data(), data.size(), 1000);
    EXPECT_EQ(result, -1);  // and the process is still here
    EXPECT_NE(logText().find("unexpected error: "), std::string::npos);
}

}  // namespace
