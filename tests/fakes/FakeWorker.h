#pragma once

// A worker for the tests of the registry, the parser and the dispatcher: it takes the message
// types it is given, records every call, answers each handled message with a reply of its own
// kind, and can be made to throw or to take its time.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/websocket/worker/MessageVocabulary.h"
#include "service/websocket/worker/Worker.h"

namespace kvlt {

class FakeWorker : public kvl::Worker {
  public:
    explicit FakeWorker(std::string name, std::set<std::string> types = {})
        : name_(std::move(name)), types_(std::move(types)) {}

    std::string name() const override { return name_; }
    bool isSupported(const std::string& type) const override { return types_.count(type) > 0; }

    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("disconnected " + connectionId + " '" + applicationName + "'");
        if (throwing)
            throw std::runtime_error("disconnect failed");
    }
    void onAppConnected(const kvl::AppIdentity& identity) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("connected " + identity.connectionId + " " + identity.name);
        if (throwing)
            throw std::runtime_error("auth failed");
    }
    bool onMessage(const rpc::Message& message, const kvl::AppIdentity& sender) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back("message " + message.getString("message") + " from " +
                            sender.connectionId);
        }
        if (throwing)
            throw std::runtime_error("message failed");
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        if (!handles)
            return false;
        enqueue(kvl::makeResponse(message, nlohmann::json{{"worker", name_}}, "done"));
        return true;
    }

    std::vector<std::string> takeCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }

    std::atomic<bool> throwing{false};
    std::atomic<bool> handles{true};
    std::chrono::milliseconds delay{0};

  private:
    const std::string name_;
    const std::set<std::string> types_;
    std::mutex mutex;
    std::vector<std::string> calls;
};

}  // namespace kvlt
