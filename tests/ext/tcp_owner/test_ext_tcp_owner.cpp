// Owners of local TCP connections against ss: helper processes (socat) connect to listeners of
// this test over IPv4 and IPv6 loopback, and every lookup must name the process ss names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>

#include "ext/linux/ProcFs.h"
#include "ext/net/TcpOwner.h"
#include "ext/proc/Process.h"
#include "ext/proc/ProcessList.h"
#include "support/Command.h"
#include "support/Poll.h"

namespace {

struct Endpoint {
    std::string address;
    int port = 0;
};

Endpoint endpointOf(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, ntohs(v4.sin_port)};
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return {text, ntohs(v6.sin6_port)};
}

// A listener on an ephemeral loopback port. Its sockets are close-on-exec, so that ss (started
// through a shell) does not list its shell as a holder of them.
class Listener {
  public:
    explicit Listener(bool ipv6)
        : fd_(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage storage{};
        socklen_t length;
        if (ipv6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof v4;
        }
        bind(fd_, reinterpret_cast<sockaddr*>(&storage), length);
        listen(fd_, 16);
        length = sizeof storage;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
        port_ = endpointOf(storage).port;
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    int accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  private:
    int fd_;
    int port_ = 0;
};

struct Connection {
    ExtWinProcess* helper = nullptr;
    int accepted = -1;
    Endpoint local, peer;  // of the accepted socket
};

// The pid ss names for the socket whose local end is local and remote end is remote.
int64_t ssOwner(const std::string& ss, const Endpoint& local, const Endpoint& remote) {
    const auto bracket = [](const Endpoint& e) {
        return (e.address.find(':') != std::string::npos ? "[" + e.address + "]" : e.address) +
               ":" + std::to_string(e.port);
    };
    std::istringstream lines(ss);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string state, recvQ, sendQ, l, r;
        words >> state >> recvQ >> sendQ >> l >> r;
        if (l != bracket(local) || r != bracket(remote))
            continue;
        const size_t pid = line.find("pid=");
        return pid == std::string::npos ? 0 : std::stoll(line.substr(pid + 4));
    }
    return -1;
}

ext::IpAddress ip(const std::string& text) {
    ext::IpAddress address{};
    EXPECT_TRUE(ext::parse_ip_address(text, address)) << text;
    return address;
}

// A socat helper connected to the listener at the address ("TCP4:127.0.0.1", "TCP6:[::1]"), with
// socat's options for its end (",bind=..."); accepted -1 when it did not connect.
Connection socatConnection(Listener& listener, const std::string& address,
                           const std::string& options = "") {
    Connection c;
    const std::string args =
        "-u " + address + ":" + std::to_string(listener.port()) + options + " OPEN:/dev/null";
    if (ext_popen("/usr/bin/socat", args.c_str(), nullptr, nullptr, &c.helper) != 0)
        return c;
    c.accepted = listener.accept();
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(c.accepted, reinterpret_cast<sockaddr*>(&storage), &length);
    c.local = endpointOf(storage);
    length = sizeof storage;
    getpeername(c.accepted, reinterpret_cast<sockaddr*>(&storage), &length);
    c.peer = endpointOf(storage);
    return c;
}

void end(Connection& c) {
    close(c.accepted);
    ext_pclose(c.helper, 0);
}

TEST(ExtTcpOwner, LookupsAgreeWithSs) {
    Listener v4(false), v6(true);
    std::vector<Connection> connections;
    for (int i = 0; i < 4; ++i) {
        connections.push_back(i % 2 ? socatConnection(v6, "TCP6:[::1]")
                                    : socatConnection(v4, "TCP4:127.0.0.1"));
        ASSERT_GE(connections.back().accepted, 0);
    }
    const std::string ss = kvlt::commandOutput("ss -tnpH");
    for (const auto& c : connections) {
        const int64_t helperPid = c.helper->pid;
        // The helper's own end: its local end is our peer.
        ASSERT_EQ(helperPid, ssOwner(ss, c.peer, c.local)) << ss;
        const ext::TcpOwner client =
            ext::tcp_owner(ip(c.peer.address), c.peer.port, ip(c.local.address), c.local.port);
        EXPECT_EQ(helperPid, client.pid);
        EXPECT_EQ(static_cast<int64_t>(geteuid()), client.uid);
        // Our end of the same connection.
        EXPECT_EQ(getpid(), ssOwner(ss, c.local, c.peer));
        EXPECT_EQ(
            getpid(),
            ext::tcp_owner(ip(c.local.address), c.local.port, ip(c.peer.address), c.peer.port).pid);
        EXPECT_EQ(helperPid, ext::pid_by_tcp_port(c.peer.port));
        EXPECT_EQ(c.peer.port, ext::tcp_port_by_pid(helperPid));
        EXPECT_EQ("/usr/bin/socat", ext::process_image_path(helperPid));
    }
    EXPECT_EQ(getpid(), ext::pid_by_tcp_port(v4.port()));
    EXPECT_EQ(getpid(), ext::pid_by_tcp_port(v6.port()));
    const auto ports = ext::port_pid_map();
    for (const auto& c : connections)
        EXPECT_EQ(static_cast<int32_t>(c.helper->pid), ports.at(c.peer.port));
    EXPECT_EQ(getpid(), ports.at(v4.port()));

    // A tuple that matches in part only names nobody.
    const auto& c = connections.front();
    EXPECT_EQ(
        -1,
        ext::tcp_owner(ip(c.peer.address), c.peer.port, ip(c.local.address), c.local.port + 1).pid);
    for (auto& connection : connections)
        end(connection);
}

// The whole pair names the socket: a connection from another loopback address with the same port
// is another socket with its own holder, and a pair no connection has names nobody, also when its
// local end is a listener's (which the kernel offers for such a pair). A listener is found by its
// local end with the remote end all zeros.
TEST(ExtTcpOwner, TheWholePairNamesTheSocket) {
    Listener v4(false);
    Connection first = socatConnection(v4, "TCP4:127.0.0.1");
    ASSERT_GE(first.accepted, 0);
    Connection second =
        socatConnection(v4, "TCP4:127.0.0.1", ",bind=127.0.0.2:" + std::to_string(first.peer.port));
    ASSERT_GE(second.accepted, 0);
    ASSERT_EQ("127.0.0.2", second.peer.address);
    ASSERT_EQ(first.peer.port, second.peer.port);

    const ext::IpAddress loopback = ip("127.0.0.1");
    for (const Connection* c : {&first, &second}) {
        const ext::TcpOwner owner =
            ext::tcp_owner(ip(c->peer.address), c->peer.port, loopback, v4.port());
        EXPECT_EQ(c->helper->pid, owner.pid) << c->peer.address;
        EXPECT_NE(0u, owner.inode);
    }
    EXPECT_NE(ext::tcp_owner(loopback, first.peer.port, loopback, v4.port()).inode,
              ext::tcp_owner(ip("127.0.0.2"), first.peer.port, loopback, v4.port()).inode);
    EXPECT_EQ(-1, ext::tcp_owner(ip("127.0.0.3"), first.peer.port, loopback, v4.port()).pid);
    EXPECT_EQ(-1, ext::tcp_owner(loopback, v4.port(), ip("127.0.0.9"), 1).pid);
    EXPECT_EQ(getpid(), ext::tcp_owner(loopback, v4.port(), ip("0.0.0.0"), 0).pid);
    end(first);
    end(second);
}

// What the lookup remembers never outlives what it names: a descriptor closed and taken again by
// a new socket, a holder that ended and another that came, and a socket its owner handed to a
// process of another user (which does not count as its holder).
TEST(ExtTcpOwner, AnswersFollowReusedDescriptorsAndNewHolders) {
    Listener v4(false);
    const ext::IpAddress loopback = ip("127.0.0.1");
    auto connectOwn = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(v4.port()));
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
        return fd;
    };
    auto localPort = [](int fd) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
        return endpointOf(storage).port;
    };
    for (int round = 0; round < 3; ++round) {
        const int own = connectOwn();
        const int accepted = v4.accept();
        EXPECT_EQ(getpid(), ext::tcp_owner(loopback, localPort(own), loopback, v4.port()).pid);
        close(own);
        close(accepted);
    }
    int64_t previous = 0;
    Endpoint previousEnd;
    for (int round = 0; round < 3; ++round) {
        Connection c = socatConnection(v4, "TCP4:127.0.0.1");
        ASSERT_GE(c.accepted, 0);
        EXPECT_EQ(c.helper->pid, ext::tcp_owner(loopback, c.peer.port, loopback, v4.port()).pid);
        if (previous != 0) {
            EXPECT_NE(previous,
                      ext::tcp_owner(loopback, previousEnd.port, loopback, v4.port()).pid);
        }
        previous = c.helper->pid;
        previousEnd = c.peer;
        end(c);
    }

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a socket to another user";
    const int handed = connectOwn();
    const int accepted = v4.accept();
    const int port = localPort(handed);
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) == 0 && setuid(65534) == 0)
            pause();
        _exit(1);
    }
    close(handed);
    ASSERT_TRUE(kvlt::eventually([&] { return ext::procfs::status(child)->realUid == 65534; }));
    const ext::TcpOwner owner = ext::tcp_owner(loopback, port, loopback, v4.port());
    EXPECT_EQ(0, owner.pid);
    EXPECT_EQ(0, owner.uid);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(accepted);
}

// Only the listening sockets count, of both families, and only those of the processes asked for.
TEST(ExtTcpOwner, ListeningSocketsOfProcesses) {
    Listener v4(false), v6(true);
    Connection c = socatConnection(v4, "TCP4:127.0.0.1");
    ASSERT_GE(c.accepted, 0);
    std::vector<int> ports;
    for (const ext::TcpRow& row : ext::listening_sockets({getpid(), -1})) {
        EXPECT_EQ(ext::kTcpStateListen, row.state);
        ports.push_back(row.localPort);
    }
    EXPECT_EQ((std::vector<int>{v4.port(), v6.port()}), ports);
    EXPECT_TRUE(ext::listening_sockets({static_cast<int64_t>(c.helper->pid)}).empty());
    EXPECT_TRUE(ext::listening_sockets({}).empty());
    end(c);
}

TEST(ExtTcpOwner, AbsentOwnersAndAddresses) {
    EXPECT_EQ(-1, ext::tcp_port_by_pid(-5));
    ExtWinProcess* sleeper = nullptr;
    ASSERT_EQ(0, ext_popen("/bin/sleep", "30", nullptr, nullptr, &sleeper));
    EXPECT_EQ(-1, ext::tcp_port_by_pid(sleeper->pid));
    ext_pclose(sleeper, 0);
    EXPECT_EQ("", ext::process_image_path(-1));
    EXPECT_EQ("", ext::process_image_path(999999999));

    ext::IpAddress a{}, b{};
    EXPECT_TRUE(ext::parse_ip_address("127.0.0.1", a));
    EXPECT_TRUE(ext::parse_ip_address("::ffff:127.0.0.1", b));
    EXPECT_EQ(a, b);  // an IPv4 peer of an IPv6 listener is the same endpoint
    EXPECT_TRUE(ext::parse_ip_address("::1", b));
    EXPECT_NE(a, b);
    EXPECT_FALSE(ext::parse_ip_address("localhost", a));
}

}  // namespace
