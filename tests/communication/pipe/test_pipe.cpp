// The hand-over pipe against peers we did not write (python3 sockets, socat, nc -U) and against
// our own client, through kvl_platform_send_to_instance.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "communication/pipe/PipeClient.h"
#include "communication/pipe/PipeServer.h"
#include "platform/InstanceSender.h"
#include "platform/PlatformApi.h"
#include "support/Folders.h"
#include "support/Poll.h"
#include "support/Processes.h"

namespace {

struct Received {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> texts;

    kvl::PipeServer::Callback callback() {
        return [this](std::uint64_t client, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            texts.emplace_back(client, text);
        };
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.size();
    }
    std::pair<std::uint64_t, std::string> at(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return texts.at(i);
    }
};

class PipeTest : public ::testing::Test {
  protected:
    kvlt::PlatformDir dir;
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path};
    Received received;

    std::string path() { return kvl::pipePath("test.pipe"); }

    // Runs a python3 peer that connects to the pipe and runs the given statements on socket s.
    static int python(const std::string& socketPath, const std::string& body,
                      const std::string& prefix = "") {
        const std::string script =
            "import socket,sys,time\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.connect(sys.argv[1])\n" +
            body + "\n";
        return std::system((prefix + "python3 -c '" + script + "' " + socketPath).c_str());
    }
};

TEST_F(PipeTest, SocketLivesInAPrivateFolder) {
    kvl::PipeServer server(path(), received.callback());
    ASSERT_TRUE(kvlt::eventually([&] { return ::access(path().c_str(), F_OK) == 0; }));
    struct stat st {};
    ASSERT_EQ(0, ::stat((dir.path + "/korvel").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, ::lstat(path().c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(PipeTest, TextsFromForeignPeersArriveNumberedWithoutTrailingZeros) {
    kvl::PipeServer server(path(), received.callback());
    ASSERT_TRUE(kvlt::eventually([&] { return ::access(path().c_str(), F_OK) == 0; }));
    // socat writes the text and closes.
    ASSERT_EQ(0,
              std::system(("printf 'first text\\0' | socat -u - UNIX-CONNECT:" + path()).c_str()));
    ASSERT_TRUE(kvlt::eventually([&] { return received.count() == 1; }));
    // nc -U keeps the connection open after the text: the terminator ends it at the time-out.
    ASSERT_EQ(0, std::system(("printf 'from nc\\0\\0\\0' | timeout 10 nc -q 5 -U " + path() +
                              " >/dev/null 2>&1 || true")
                                 .c_str()));
    ASSERT_TRUE(kvlt::eventually([&] { return received.count() == 2; }));
    // Zero bytes inside the text stay; the text is written in pieces.
    ASSERT_EQ(0,
              python(path(), "s.send(b\"a\\0b\"); time.sleep(0.2); s.send(b\"c\\0\"); s.close()"));
    ASSERT_TRUE(kvlt::eventually([&] { return received.count() == 3; }));
    EXPECT_EQ(std::make_pair(std::uint64_t{1}, std::string("first text")), received.at(0));
    EXPECT_EQ(std::make_pair(std::uint64_t{2}, std::string("from nc")), received.at(1));
    EXPECT_EQ(std::make_pair(std::uint64_t{3}, std::string("a\0bc", 4)), received.at(2));
}

// A client that stays silent past the server's time-out: it waits for the server to hang up (at
// most 10 s, a few more than the time-out) rather than sleeping a fixed time past it.
constexpr const char* kUntilTheServerHangsUp =
    "s.settimeout(10)\n"
    "try:\n"
    "    s.recv(1)\n"
    "except OSError:\n"
    "    pass\n"
    "s.close()";

TEST_F(PipeTest, SilentZeroByteAndOverlongClientsNeverStopTheServer) {
    kvl::PipeServer server(path(), received.callback());
    ASSERT_TRUE(kvlt::eventually([&] { return ::access(path().c_str(), F_OK) == 0; }));
    // Connects and closes at once; connects and writes only zero bytes; stays silent past the
    // time-out; writes more than the limit; writes an unterminated text and stays.
    ASSERT_EQ(0, python(path(), "s.close()"));
    ASSERT_EQ(0, python(path(), "s.send(b\"\\0\\0\"); s.close()"));
    ASSERT_EQ(0, python(path(), kUntilTheServerHangsUp));
    ASSERT_EQ(0, python(path(), "s.sendall(b\"x\"*10000+b\"\\0\"); s.close()"));
    ASSERT_EQ(0,
              python(path(), std::string("s.send(b\"unterminated\")\n") + kUntilTheServerHangsUp));
    EXPECT_EQ(0u, received.count());
    ASSERT_EQ(0, python(path(), "s.sendall(b\"y\"*8192+b\"\\0\"); s.close()"));
    ASSERT_EQ(0, python(path(), "s.send(b\"still serving\\0\"); s.close()"));
    ASSERT_TRUE(kvlt::eventually([&] { return received.count() == 2; }));
    EXPECT_EQ(std::string(8192, 'y'), received.at(0).second);
    EXPECT_EQ(std::make_pair(std::uint64_t{2}, std::string("still serving")), received.at(1));
}

TEST_F(PipeTest, PeerOfAnotherUserIsRefused) {
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to make a test user";
    auto account = std::make_unique<kvlt::TestUser>("kvlt_pipe_1");
    ASSERT_TRUE(account->made);
    const std::string user = account->name;
    const std::string socketPath = path();
    kvl::PipeServer server(socketPath, received.callback());
    ASSERT_TRUE(kvlt::eventually([&] { return ::access(socketPath.c_str(), F_OK) == 0; }));
    // The folder is closed to others; open it for this one check so that only the peer check
    // stands between the foreign user and the server.
    ::chmod((dir.path + "/korvel").c_str(), 0777);
    ::chmod(dir.path.c_str(), 0777);
    ::chmod(socketPath.c_str(), 0777);
    const int rc = python(socketPath,
                          "try: s.send(b\"from another user\\0\"); s.close()\n"
                          "except OSError: pass  # the server may close first",
                          "runuser -u " + user + " -- ");
    ::chmod((dir.path + "/korvel").c_str(), 0700);
    account.reset();
    ASSERT_EQ(0, python(socketPath, "s.send(b\"own user\\0\"); s.close()"));
    ASSERT_TRUE(kvlt::eventually([&] { return received.count() == 1; }));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("own user", received.at(0).second);
}

TEST_F(PipeTest, PlatformSendReachesTheServerThroughTheClient) {
    EXPECT_EQ(-10, kvl_platform_send_to_instance("nobody listens"));
    kvl::installInstancePipeClient();
    EXPECT_EQ(-10, kvl_platform_send_to_instance("nobody listens"));
    kvl::PipeServer server(kvl::pipePath(platform::kInstancePipeName), received.callback());
    // The socket's file is there a moment before the server listens (a connect in between is
    // refused and sends nothing): the first send that goes through is the one.
    ASSERT_TRUE(kvlt::eventually(
        [&] { return kvl_platform_send_to_instance("{\"message\":\"M_CMDARGS\"}") == 0; }));
    EXPECT_EQ(-10, kvl_platform_send_to_instance(std::string(9000, 'z').c_str()));
    ASSERT_TRUE(kvlt::eventually([&] { return received.count() == 1; }));
    EXPECT_EQ("{\"message\":\"M_CMDARGS\"}", received.at(0).second);
    platform::setInstancePipeSender(nullptr);
}

TEST(PipeClient, AccessTypesAndFailedOpens) {
    kvlt::PlatformDir dir;
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path};
    rpc::Result result;
    kvl::PipeClient both("x", kvl::READ_WRITE, result);
    EXPECT_EQ("couldn't open pipe: READ_WRITE AccessType not implemented", result.text);
    EXPECT_EQ(result.text, both.send("t").text);
    kvl::PipeClient none("x", kvl::WRITE, result);
    EXPECT_EQ(-1, result.code);
    EXPECT_EQ(0u, result.text.find("couldn't open pipe '"));
    EXPECT_EQ(result.text, none.send("t").text);
}

TEST(PipeServerStop, StopsPromptlyWhileWaiting) {
    kvlt::PlatformDir dir;
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path};
    int calls = 0;
    {
        kvl::PipeServer server(kvl::pipePath("p"),
                               [&](std::uint64_t, const std::string&) { ++calls; });
    }
    EXPECT_EQ(0, calls);
}

}  // namespace
