#pragma once

// The per-session instance's hand-over pipe: a Unix domain stream socket in the user's runtime
// folder (mode 0700), through which a second start hands its command line to the running instance.
// One connection carries one text ended by a zero byte; there is no reply. Only peers running as
// this process's user are read (SO_PEERCRED). A peer that stays silent, writes nothing or writes
// more than kMaxPipeText bytes is dropped with a log line and the server goes on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "ext/Clock.h"

namespace kvl {

// The longest text a pipe connection may carry (without its terminator); a longer one is refused
// whole, never cut.
constexpr std::size_t kMaxPipeText = 8192;

// How long one connection may take to deliver its text.
constexpr std::int64_t kPipeClientTimeoutMs = 3000;

// The full socket path of a pipe name: the name inside the user's runtime folder. Throws
// ext::Exception when the folder cannot be made safe.
std::string pipePath(const std::string& pipeName);

class PipeServer {
  public:
    // Called on the "pipe" thread with the client number (from 1) and the text.
    using Callback = std::function<void(std::uint64_t client, const std::string& text)>;

    // Listens on path (a socket path, see pipePath) and starts the "pipe" thread at once.
    PipeServer(std::string path, Callback callback);
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Stops the thread within one poll step (20 ms) and removes the socket file. The callback
    // must not destroy its own server.
    ~PipeServer();

  private:
    void pipeThread();
    int openListener();
    // One client: accepted (parse), its text read and judged (decide), handed on (act).
    void serveClient(int listenFd, char* buffer);
    // Waits for the next client and accepts it; -1 when stopped, refused or gone meanwhile.
    int acceptClient(int listenFd);
    // Reads the client's text into buffer (kMaxPipeText + 1 bytes) until the peer closes (closed
    // set), the deadline or a stop; false when the text is refused as too long.
    bool readClient(int client, char* buffer, std::size_t& length, bool& closed);

    std::thread thread;
    Callback callback;
    std::string path;
    kvl::StopFlag stop;
    std::atomic<bool> waiting{false};
    std::uint64_t clientCounter = 0;
};

}  // namespace kvl
