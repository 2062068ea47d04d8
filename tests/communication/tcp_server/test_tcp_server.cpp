// The local TCP server against python3 socket peers: framing at odd boundaries in both
// directions, silent, flooding and non-reading clients, and a client of another user.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication/tcp/TcpServer.h"
#include "ext/net/TcpOwner.h"
#include "support/Command.h"
#include "support/Poll.h"
#include "support/Processes.h"
#include "support/TestTime.h"
#include "support/WssTestSupport.h"

namespace {

class TcpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = kvlt::freePort();
        server.start(
            port,
            [this](std::int64_t id) {
                std::lock_guard<std::mutex> lock(mutex);
                connected.push_back(id);
            },
            [this](std::int64_t id) {
                std::lock_guard<std::mutex> lock(mutex);
                disconnected.push_back(id);
            },
            [this](std::int64_t id, const rpc::Message& message) {
                std::lock_guard<std::mutex> lock(mutex);
                received.emplace_back(id, message.dump());
            });
        ASSERT_TRUE(kvlt::eventually([&] {
            for (const auto& row : ext::tcp_table())
                if (row.state == ext::kTcpStateListen && row.localPort == port)
                    return true;
            return false;
        }));
    }

    // Runs a python3 peer in the background; s is the connected socket, recv_msgs(n) reads n
    // zero-terminated messages and prints each on a line.
    std::future<std::string> peer(const std::string& body, const std::string& prefix = "") {
        const std::string script =
            "import socket,sys,time\n"
            "s=socket.create_connection((\"127.0.0.1\"," +
            std::to_string(port) +
            "))\n"
            "buf=b\"\"\n"
            "def recv_msgs(n):\n"
            "  global buf\n"
            "  while buf.count(b\"\\0\")<n:\n"
            "    d=s.recv(65536)\n"
            "    if not d: print(\"closed\"); return\n"
            "    buf+=d\n"
            "  parts=buf.split(b\"\\0\")\n"
            "  for p in parts[:n]: print(p.decode())\n"
            "  buf=b\"\\0\".join(parts[n:])\n"
            "def wait_closed():\n"
            "  try:\n"
            "    while s.recv(65536): pass\n"
            "  except ConnectionResetError: pass\n"
            "  print(\"closed\")\n" +
            body + "\n";
        const std::string command = prefix + "python3 -c '" + script + "' 2>&1";
        return std::async(std::launch::async, [command] { return kvlt::commandOutput(command); });
    }

    std::size_t count(const std::vector<std::int64_t>& list) {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    std::vector<std::pair<std::int64_t, std::string>> messages() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    int port = 0;
    std::mutex mutex;
    std::vector<std::int64_t> connected, disconnected;
    std::vector<std::pair<std::int64_t, std::string>> received;
    tcp::TcpServer server;
};

TEST_F(TcpServerTest, ListensOnLoopbackOnly) {
    ext::IpAddress loopback{};
    ASSERT_TRUE(ext::parse_ip_address("127.0.0.1", loopback));
    for (const auto& row : ext::tcp_table())
        if (row.state == ext::kTcpStateListen && row.localPort == port) {
            EXPECT_EQ(loopback, row.localAddress);
        }
}

TEST_F(TcpServerTest, SeveralMessagesBothWaysAtOddBoundaries) {
    auto output = peer(
        "s.send(b\"{\\\"a\\\":1}\\0{\\\"b\\\":\"); time.sleep(0.3)\n"
        "s.send(b\"2}\\0\\0\\0{\\\"c\\\":\\\"\" + b\"x\"*5000 + b\"\\\"}\\0not "
        "json\\0{\\\"d\\\":4}\\0\")\n"
        "recv_msgs(3)\n");
    ASSERT_TRUE(kvlt::eventually([&] { return messages().size() == 4; }));
    const auto got = messages();
    EXPECT_EQ(std::make_pair(std::int64_t{1}, std::string("{\"a\":1}")), got[0]);
    EXPECT_EQ("{\"b\":2}", got[1].second);
    EXPECT_EQ("{\"c\":\"" + std::string(5000, 'x') + "\"}", got[2].second);
    EXPECT_EQ("{\"d\":4}", got[3].second);
    // One to the client by id, one to everybody, and one to a client that is not there.
    server.send(rpc::Message(std::string("{\"client_id\":1,\"n\":1}")));
    server.send(rpc::Message(std::string("{\"client_id\":7,\"n\":2}")));
    server.send(rpc::Message(std::string("{\"n\":3}")));
    server.send(rpc::Message(std::string("{\"n\":4}")));
    EXPECT_EQ("{\"client_id\":1,\"n\":1}\n{\"n\":3}\n{\"n\":4}\n", output.get());
    ASSERT_TRUE(kvlt::eventually([&] { return count(disconnected) == 1; }));
}

TEST_F(TcpServerTest, SilentClientIsClosedAndAKeepingClientStays) {
    auto silent = peer("s.send(b\"{\\\"partial\\\":\"); wait_closed()\n");
    auto talking = peer(
        "for i in range(3):\n"
        "  s.send(b\"{}\\0\"); time.sleep(2)\n"
        "s.send(b\"{\\\"last\\\":1}\\0\"); s.close()\n");
    EXPECT_EQ("closed\n", silent.get());
    EXPECT_EQ("", talking.get());
    ASSERT_TRUE(kvlt::eventually([&] { return count(disconnected) == 2; }));
    ASSERT_EQ(4u, messages().size());  // three keep-alive {} and the last
    EXPECT_EQ("{\"last\":1}", messages()[3].second);
    EXPECT_EQ(2u, count(connected));
}

TEST_F(TcpServerTest, FloodingClientIsClosedOthersGoOn) {
    auto flood = peer(
        "try:\n"
        "  s.sendall(b\"[\" * (17*1024*1024))\n"
        "except OSError: pass\n"
        "wait_closed()\n");
    EXPECT_EQ("closed\n", flood.get());
    auto fine = peer("s.send(b\"{\\\"ok\\\":1}\\0\"); s.close()\n");
    EXPECT_EQ("", fine.get());
    ASSERT_TRUE(kvlt::eventually([&] { return messages().size() == 1; }));
    EXPECT_EQ("{\"ok\":1}", messages()[0].second);
}

TEST_F(TcpServerTest, ClientThatStopsReadingDoesNotHoldUpOthers) {
    // Keeps itself alive but never reads what the server sends, until the server closes it or a
    // deadline that holds on a busy machine (half-second rounds).
    auto stuck = peer("for i in range(" + std::to_string(kvlt::scaledMs(60000) / 500) +
                      "):\n"
                      "  try: s.send(b\"{}\\0\")\n"
                      "  except OSError: print(\"closed\"); break\n"
                      "  time.sleep(0.5)\n");
    ASSERT_TRUE(kvlt::eventually([&] { return count(connected) == 1; }));
    // One message sent eight times: parsing its 4 MiB once is enough.
    const rpc::Message big("{\"big\":\"" + std::string(4 * 1024 * 1024, 'b') + "\"}");
    for (int i = 0; i < 8; ++i)
        server.send(big);
    ASSERT_TRUE(kvlt::eventually([&] { return count(disconnected) == 1; }));
    // Messages to all that were still queued may reach this client first.
    auto reader = peer(
        "while b\"{\\\"to\\\"\" not in buf:\n"
        "  s.send(b\"{}\\0\"); d=s.recv(1<<20)\n"
        "  if not d: break\n"
        "  buf=(buf+d)[-64:]\n"
        "print(\"got\")\n");
    ASSERT_TRUE(kvlt::eventually([&] { return count(connected) == 2; }));
    server.send(rpc::Message(std::string("{\"to\":\"all\"}")));
    EXPECT_EQ("got\n", reader.get());
    EXPECT_EQ("closed\n", stuck.get());
}

TEST_F(TcpServerTest, ClientOfAnotherUserIsRefused) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to make a test user";
    auto account = std::make_unique<kvlt::TestUser>("kvlt_tcp_1");
    ASSERT_TRUE(account->made);
    const std::string user = account->name;
    auto foreign =
        peer("s.send(b\"{\\\"x\\\":1}\\0\"); wait_closed()\n", "runuser -u " + user + " -- ");
    const std::string out = foreign.get();
    account.reset();
    EXPECT_EQ("closed\n", out);
    EXPECT_EQ(0u, count(connected));
    EXPECT_TRUE(messages().empty());
}

}  // namespace
