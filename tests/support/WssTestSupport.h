#pragma once

// Helpers of the secure WebSocket tests: free ports, real peer processes (started and stopped by
// pid), and the events a server saw.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Folders.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

namespace kvlt {

// A TCP port on 127.0.0.1 that nobody held a moment ago.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once something accepts TCP connections on 127.0.0.1 at the port.
inline bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

inline std::string dataPath(const std::string& name) {
    return testDataDir() + "/wss/" + name;
}

// A peer program with its standard output and error in a file; killed by its pid when destroyed.
// Started with posix_spawnp: the child of a plain fork in this many-threaded process must not
// allocate, and the sanitizers' allocators may be locked by another thread at the fork.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::string& outputFile,
            const std::map<std::string, std::string>& env = {}, bool stdinFromNull = true)
        : output_(outputFile) {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (env.count(entry.substr(0, entry.find('='))) == 0) {
                environment.push_back(entry);
            }
        }
        for (const auto& [name, value] : env) {
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> args = pointers(argv);
        std::vector<char*> envp = pointers(environment);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (stdinFromNull) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) {
            // As a shell reports a program it could not run: a process that ends at once with
            // 127, so that callers never hold a pid of -1.
            pid_ = ::fork();
            if (pid_ == 0) {
                ::_exit(127);
            }
        }
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() { kill(); }

    // Waits for the exit and returns the exit status, or -1 when it did not end in time (the time
    // stretched by the time scale).
    int wait(int milliseconds = 60000) {
        if (exited_) {
            return status_;
        }
        auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scaledMs(milliseconds));
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // Ends the peer and every process it started (its own process group), by its pid.
    void kill() {
        if (pid_ > 0 && !exited_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            exited_ = true;
        }
    }

    pid_t pid() const { return pid_; }
    std::string output() const { return readText(output_); }
    // What the peer wrote from the byte offset on (a long output read piece by piece).
    std::string outputFrom(std::size_t offset) const {
        std::ifstream in(output_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool outputContains(const std::string& text) const {
        return output().find(text) != std::string::npos;
    }

  private:
    static std::vector<char*> pointers(const std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (const std::string& text : texts) {
            result.push_back(const_cast<char*>(text.c_str()));
        }
        result.push_back(nullptr);
        return result;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::string output_;
};

// The events a server's callbacks saw, in order, for checks from the test thread.
struct ServerEvents {
    std::mutex mutex;
    std::vector<std::string>
        log;  // "validate wss:1 <origin>", "open wss:1", "message wss:1 <text>"
    std::vector<std::string> messages;
    std::atomic<bool> accept{true};

    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(line);
    }
    bool has(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : log) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const std::string& l : log) {
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
};

}  // namespace kvlt
