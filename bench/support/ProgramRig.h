#pragma once

// The program as a user meets it, for the benchmarks that measure its processes: a copy of
// `korvel` and its resources in a folder of its own, `korvel --dispatcher` as a process (as root,
// the system side, when the bench runs as root; the instance and the clients then run as a user
// made for the bench), the user's per-session instance with one web origin allowed, and beside
// them a Node `ws` TLS server (`bench/wss/ws_echo_server.js`) with the dispatcher's own
// certificate and key. Every process is ended by its pid when the rig goes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/wss/TlsMaterial.h"
#include "support/Processes.h"
#include "support/ProgramEnvironment.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

namespace kvlt {

// The last JSON line of a peer's output whose "event" is the name, or null.
inline nlohmann::json lastEvent(const Process& peer, const std::string& name) {
    nlohmann::json found;
    std::istringstream lines(peer.output());
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == name)
            found = event;
    }
    return found;
}

class ProgramRig {
  public:
    // userName: the account made for the instance and the clients when the bench runs as root.
    ProgramRig(std::string userName, std::string origin)
        : userName_(std::move(userName)), origin_(std::move(origin)) {}

    // Copies the program, starts the dispatcher and the Node server; false (with what went wrong
    // on the standard error) when one of them does not come up.
    bool start() {
        namespace fs = std::filesystem;
        ::chmod(dir_.path.c_str(), 0755);
        if (::geteuid() == 0) {
            // The dispatcher binds a peer to the session of its process's user: the clients and
            // the instance run as a user of their own, the dispatcher as root (the system side).
            user_ = std::make_unique<TestUser>(userName_, dir_.file("home"));
            if (!user_->made) {
                std::fprintf(stderr, "useradd %s failed\n", userName_.c_str());
                return false;
            }
        }
        // The program as it is shipped, where the user may run it.
        program_ = dir_.file("korvel");
        fs::copy_file(binaryDir() + "/korvel", program_);
        fs::copy(binaryDir() + "/resources", dir_.file("resources"), fs::copy_options::recursive);
        for (const char* sub : {"system", "systemrun", "home", "run"}) {
            fs::create_directories(dir_.file(sub));
            ::chmod(dir_.file(sub).c_str(), 0755);
        }
        ::chmod(dir_.file("systemrun").c_str(), 01777);
        if (user_) {
            for (const char* sub : {"home", "run"})
                (void)::chown(dir_.file(sub).c_str(), static_cast<uid_t>(user_->uid),
                              static_cast<gid_t>(user_->gid));
            ::chmod(dir_.file("run").c_str(), 0700);
        }

        dispatcher_ = start("dispatcher", {program_, "--dispatcher"}, false);
        if (!eventually([&] { return !dispatcherPort().empty(); }, 20000)) {
            std::fprintf(stderr, "the dispatcher does not listen:\n%s\n",
                         dispatcher_->output().c_str());
            return false;
        }
        nodePort_ = freePort();
        const std::string system = dir_.file("system");
        node_ = std::make_unique<Process>(
            std::vector<std::string>{"node", sourceDir() + "/bench/wss/ws_echo_server.js",
                                     std::to_string(nodePort_), wss::certificatePath(system),
                                     system + "/" + wss::kPrivateKeyFileName},
            dir_.file("node.out"), environment());
        return eventually([&] { return node_->outputContains("listening"); });
    }

    std::string dispatcherPort() const {
        const std::string text = dispatcher_->output();
        const std::string marker = "context created on port ";
        const std::size_t at = text.find(marker);
        if (at == std::string::npos)
            return {};
        return text.substr(
            at + marker.size(),
            text.find_first_not_of("0123456789", at + marker.size()) - at - marker.size());
    }
    std::string dispatcherUrl() const { return "wss://127.0.0.1:" + dispatcherPort(); }
    int nodePort() const { return nodePort_; }
    std::string nodeUrl() const { return "wss://127.0.0.1:" + std::to_string(nodePort_); }
    std::string authority() const { return wss::authorityCertificatePath(dir_.file("system")); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& folder() const { return dir_.path; }

    pid_t dispatcherPid() const { return dispatcher_->pid(); }
    pid_t instancePid() const { return instance_ ? instance_->pid() : -1; }
    pid_t nodePid() const { return node_->pid(); }

    // Copies a file of the source tree into the rig's folder, where the bench's user may read it;
    // its path there.
    std::string copyIn(const std::string& sourcePath) {
        const std::string copy = dir_.file(std::filesystem::path(sourcePath).filename().string());
        std::filesystem::copy_file(sourceDir() + "/" + sourcePath, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0644);
        return copy;
    }

    // A peer of the user's session (the user's own account when the bench runs as root), its
    // output in "<name>.out".
    std::unique_ptr<Process> startAsUser(const std::string& name,
                                         const std::vector<std::string>& argv) {
        return start(name, argv, true);
    }

    // Runs Node clients to their end; the event they printed, null when they failed.
    nlohmann::json clients(const std::string& name, const std::vector<std::string>& argv,
                           const std::string& event) {
        std::unique_ptr<Process> peer = start(name, argv, true);
        if (peer->wait(600000) != 0) {
            std::fprintf(stderr, "%s failed:\n%s\n", name.c_str(), peer->output().c_str());
            return nullptr;
        }
        return lastEvent(*peer, event);
    }

    // The per-session instance of the user, connected to the dispatcher, with the origin allowed.
    bool startInstance() {
        const std::string config = dir_.file("home") + "/.config/Tavrin/Korvel";
        std::filesystem::create_directories(config);
        std::ofstream(config + "/kvlsettings.json") << nlohmann::json{
            {"analytics_host", "127.0.0.1:" + std::to_string(freePort())},
            {"whitelist", {{origin_, true}}}}.dump();
        if (user_)
            (void)std::system(("chown -R " + userName_ + " " + dir_.file("home")).c_str());
        instance_ = start("instance", {program_}, true);
        return eventually([&] { return instance_->outputContains("onWssClientConnected!!!"); },
                          60000);
    }

  private:
    std::map<std::string, std::string> environment() const { return programEnvironment(dir_.path); }
    std::unique_ptr<Process> start(const std::string& name, const std::vector<std::string>& argv,
                                   bool asUser) {
        std::map<std::string, std::string> env = environment();
        if (!asUser) {
            // The system side keeps its runtime names apart from the user's.
            env["XDG_RUNTIME_DIR"] = dir_.file("systemrun");
            env["HOME"] = dir_.file("system");
        }
        return std::make_unique<Process>(asUser && user_ ? user_->as(argv) : argv,
                                         dir_.file(name + ".out"), env);
    }

    const std::string userName_;
    const std::string origin_;
    TempDir dir_{"kvl_wss_test_"};
    std::unique_ptr<TestUser> user_;
    std::string program_;
    int nodePort_ = 0;
    std::unique_ptr<Process> dispatcher_;
    std::unique_ptr<Process> node_;
    std::unique_ptr<Process> instance_;
};

}  // namespace kvlt
