#pragma once

// A HID transport for tests: the nodes are listed from a fixture sysfs tree (or set by the test),
// and opening a node gives a FakeHidNode whose reports the test queues and whose writes it reads
// back. A node can be made to refuse opening with an error number, to take short writes or to fail
// them, and a test can hold a write under way (onWrite), or a listing (onList), to see what other
// threads do meanwhile.

#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "integrations/headset/HidTransport.h"
#include "integrations/headset/linux/HidSysfs.h"

namespace kvlt {

struct FakeHidNodeState {
    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> reports;  // read in order, then time-outs
    std::vector<std::vector<std::uint8_t>> written;
    int writeLimit = -1;  // bytes taken of each write; -1 all
    int writeError = 0;   // when set, writes fail with this error number
    int opened = 0;
    // Called at the start of every write, outside the lock; may block.
    std::function<void()> onWrite;
    int writing = 0;             // writes under way
    int closedWhileWriting = 0;  // nodes closed while one of their writes was under way
};

class FakeHidNode final : public hi::HidNodeIo {
  public:
    explicit FakeHidNode(std::shared_ptr<FakeHidNodeState> state) : state_(std::move(state)) {}
    ~FakeHidNode() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->writing > 0)
            ++state_->closedWhileWriting;
    }
    int read(std::uint8_t* buffer, std::size_t size, int) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->reports.empty())
            return 0;
        const auto report = state_->reports.front();
        state_->reports.pop_front();
        const std::size_t n = std::min(size, report.size());
        std::copy(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n), buffer);
        return static_cast<int>(n);
    }
    int write(const std::uint8_t* data, std::size_t size) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            ++state_->writing;
            hook = state_->onWrite;
        }
        if (hook)
            hook();
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->writing;
        state_->written.emplace_back(data, data + size);
        if (state_->writeError != 0) {
            errno = state_->writeError;
            return -1;
        }
        if (state_->writeLimit >= 0 && static_cast<std::size_t>(state_->writeLimit) < size)
            return state_->writeLimit;
        return static_cast<int>(size);
    }

  private:
    std::shared_ptr<FakeHidNodeState> state_;
};

class FakeHidTransport final : public hi::HidTransport {
  public:
    std::string sysfsRoot;               // when set, nodes are listed from this tree
    std::vector<hi::HidNodeInfo> nodes;  // else these
    std::map<std::string, int> openErrors;
    // Called at the start of every listing; may block or throw.
    std::function<void()> onList;

    std::vector<hi::HidNodeInfo> listNodes() override {
        if (onList)
            onList();
        return sysfsRoot.empty() ? nodes : hi::listHidrawNodes(sysfsRoot);
    }
    std::unique_ptr<hi::HidNodeIo> open(const std::string& node, int& errorNumber) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto error = openErrors.find(node);
        if (error != openErrors.end()) {
            errorNumber = error->second;
            return nullptr;
        }
        errorNumber = 0;
        auto& state = states_[node];
        if (!state)
            state = std::make_shared<FakeHidNodeState>();
        ++state->opened;
        return std::make_unique<FakeHidNode>(state);
    }
    std::shared_ptr<FakeHidNodeState> state(const std::string& node) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& state = states_[node];
        if (!state)
            state = std::make_shared<FakeHidNodeState>();
        return state;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<FakeHidNodeState>> states_;
};

}  // namespace kvlt
