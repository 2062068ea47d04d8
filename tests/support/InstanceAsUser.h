#pragma once

// The fixture of the tests that run the program's dispatcher and per-session instance as a test
// user on the product's ports (8888..8890): a copy of the build (korvel with its resources folder)
// in a temporary folder every user can read, the user, whose home is the folder's "home", the
// folders "system", "home" and "run" that only the user may enter, and the peers started with the
// environment that points the program at them (the machine's folders included). Needs root; skips
// without it. A test that finds its dispatcher's port by what the dispatcher logs may share the
// ports with other tests: it waits for one of them to be free instead of asking for all three.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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

// The messages a ws_client.js peer received, parsed, in the order they came.
inline std::vector<nlohmann::json> receivedMessages(const Process& client) {
    std::vector<nlohmann::json> messages;
    std::istringstream in(client.output());
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == "message")
            messages.push_back(nlohmann::json::parse(event.value("data", ""), nullptr, false));
    }
    return messages;
}

class InstanceAsUser : public ::testing::Test {
  protected:
    // program: the copy's file name (an instance looks for its dispatcher among the processes of
    // its own executable name).
    explicit InstanceAsUser(std::string user, std::string program = "korvel",
                            bool sharedPorts = false)
        : userName_(std::move(user)), programName_(std::move(program)), sharedPorts_(sharedPorts) {}

    // A subclass's SetUp calls this first and returns when IsSkipped() or HasFatalFailure().
    void SetUp() override {
        namespace fs = std::filesystem;
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run the peers as a test user";
        if (sharedPorts_) {
            ASSERT_TRUE(kvlt::eventually(
                [] {
                    for (int port : {8888, 8889, 8890})
                        if (!kvlt::canConnect(port))
                            return true;
                    return false;
                },
                180000))
                << "the ports 8888..8890 are taken";
        } else {
            for (int port : {8888, 8889, 8890})
                ASSERT_FALSE(kvlt::canConnect(port)) << "port " << port << " is taken";
        }
        user_ = std::make_unique<TestUser>(userName_, dir_.file("home"));
        ASSERT_TRUE(user_->made) << "useradd " << userName_ << " failed";
        ::chmod(dir_.path.c_str(), 0755);
        // The program as it is shipped: the executable with its resources folder beside it.
        program_ = dir_.file(programName_);
        fs::copy_file(binaryDir() + "/korvel", program_);
        fs::copy(binaryDir() + "/resources", dir_.file("resources"), fs::copy_options::recursive);
        fs::copy_file(kvlt::dataPath("ws_client.js"), dir_.file("ws_client.js"));
        for (const char* sub : {"system", "home", "run"})
            ASSERT_TRUE(makeFolderOf(sub, *user_));
        // The machine's runtime folder (machine-wide names, such as the headset SDK's), root's
        // and open to everyone as on a machine, but the test's own.
        std::filesystem::create_directory(dir_.file("systemrun"));
        ::chmod(dir_.file("systemrun").c_str(), 01777);
    }
    void TearDown() override {
        stopPeers();
        user_.reset();
    }

    // Ends every peer started so far; the user stays.
    void stopPeers() { peers_.clear(); }

    // A folder of the test's that only owner may enter.
    bool makeFolderOf(const std::string& name, const TestUser& owner) const {
        std::filesystem::create_directory(dir_.file(name));
        ::chmod(dir_.file(name).c_str(), 0700);
        return ::chown(dir_.file(name).c_str(), static_cast<uid_t>(owner.uid),
                       static_cast<gid_t>(owner.gid)) == 0;
    }

    // The instance's writable folder and the authority certificate the dispatcher makes.
    std::string writableDir() const { return dir_.file("home") + "/.config/Tavrin/Korvel"; }
    std::string certificate() const {
        return dir_.file("system") + "/" + wss::kAuthorityCertificateFileName;
    }

    // The instance's settings file, written before it starts; the user owns its home after.
    void writeSettings(const nlohmann::json& settings) const {
        std::filesystem::create_directories(writableDir());
        std::ofstream(writableDir() + "/kvlsettings.json") << settings.dump();
        (void)std::system(("chown -R " + userName_ + " " + dir_.file("home")).c_str());
    }

    std::vector<std::string> asUser(const std::vector<std::string>& argv) const {
        return user_->as(argv);
    }

    // What every peer's environment holds: the program's folders and Node's module path.
    virtual std::map<std::string, std::string> environment() const {
        return programEnvironment(dir_.path);
    }

    // A peer under a name, its output in "<name>.out"; a later start under a name in use ends the
    // earlier peer of that name. A later start should take a name of its own: a reused output
    // file could still show the earlier process's lines until the new one has opened it.
    kvlt::Process& start(const std::string& name, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
        peers_[name] = std::make_unique<kvlt::Process>(argv, dir_.file(name + ".out"), env);
        return *peers_[name];
    }
    kvlt::Process& start(const std::string& name, const std::vector<std::string>& argv) {
        return start(name, argv, environment());
    }
    kvlt::Process& startAsUser(const std::string& name, const std::vector<std::string>& argv) {
        return start(name, asUser(argv));
    }
    kvlt::Process& peer(const std::string& name) { return *peers_.at(name); }

    // The dispatcher as the test user, once it listens on the port.
    kvlt::Process& startDispatcher(const std::string& name = "dispatcher",
                                   int expectedPort = 8888) {
        return awaitDispatcher(startAsUser(name, {program_, "--dispatcher"}), expectedPort);
    }
    kvlt::Process& awaitDispatcher(kvlt::Process& dispatcher, int expectedPort) {
        EXPECT_TRUE(kvlt::eventually([&] {
            return dispatcher.outputContains("context created on port " +
                                             std::to_string(expectedPort));
        })) << dispatcher.output();
        return dispatcher;
    }
    // The per-session instance as the test user, once it is connected to its dispatcher.
    kvlt::Process& startInstance(const std::string& name = "instance") {
        kvlt::Process& instance = startAsUser(name, {program_});
        EXPECT_TRUE(kvlt::eventually([&] {
            return instance.outputContains("onWssClientConnected!!!");
        })) << instance.output();
        return instance;
    }

    // A ws_client.js peer of the test user connected to the port from the origin; its steps go
    // through a file, as they may be too long for a command line. caFile: the authority the client
    // trusts, the dispatcher's by default.
    kvlt::Process& webClient(const std::string& name, int port, const std::string& origin,
                             const nlohmann::json& steps, const std::string& caFile = {}) {
        const std::string stepsFile = dir_.file(name + ".steps.json");
        std::ofstream(stepsFile) << steps.dump();
        ::chmod(stepsFile.c_str(), 0644);
        return startAsUser(
            name, {"node", dir_.file("ws_client.js"), "wss://127.0.0.1:" + std::to_string(port),
                   origin, caFile.empty() ? certificate() : caFile, "@" + stepsFile});
    }

    kvlt::TempDir dir_{"kvl_wss_test_"};
    std::string program_;
    std::unique_ptr<TestUser> user_;

  private:
    std::string userName_;
    std::string programName_;
    bool sharedPorts_;
    std::map<std::string, std::unique_ptr<kvlt::Process>> peers_;
};

}  // namespace kvlt
