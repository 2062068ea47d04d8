#include "service/websocket/ForeignTexts.h"

#include <exception>
#include <utility>

#include "logging/Log.h"
#include "logging/Logger.h"

namespace kvl {

ForeignTexts::ForeignTexts(Read read, Deliver deliver)
    : read_(std::move(read)), deliver_(std::move(deliver)), thread_([this] { run(); }) {}

void ForeignTexts::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

ForeignTexts::~ForeignTexts() {
    stop();
}

void ForeignTexts::push(const std::string& source, std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ += text.size();
        ++count_;
        ++held_[source];
        queue_.push_back(Entry{source, std::move(text), rpc::Message(), false});
    }
    ready_.notify_one();
}

bool ForeignTexts::pushBehind(const std::string& source, rpc::Message& message) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto held = held_.find(source);
        if (held == held_.end())
            return false;
        ++held->second;
        ++count_;
        queue_.push_back(Entry{source, std::string(), std::move(message), true});
    }
    ready_.notify_one();
    return true;
}

bool ForeignTexts::holds(const std::string& source) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.count(source) != 0;
}

void ForeignTexts::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
    held_.clear();
    bytes_ = 0;
    count_ = 0;
    ++generation_;
}

void ForeignTexts::run() {
    nameThisThread("foreign_texts");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_)
            return;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        const std::uint64_t generation = generation_;
        lock.unlock();
        bool goesOn = entry.read;
        if (!entry.read) {
            try {
                goesOn = read_(entry.source, entry.text, entry.message);
            } catch (const std::exception& e) {
                KLOG_ERROR("couldn't read a text of {}: {}", entry.source, e.what());
                goesOn = false;
            }
        }
        lock.lock();
        if (generation != generation_)
            continue;  // cleared meanwhile, with what it counted
        bytes_ -= entry.text.size();
        --count_;
        if (goesOn) {
            try {
                deliver_(entry.message);
            } catch (const std::exception& e) {
                KLOG_ERROR("couldn't hand on a text of {}: {}", entry.source, e.what());
            }
        }
        const auto held = held_.find(entry.source);
        if (held != held_.end() && --held->second == 0)
            held_.erase(held);
    }
}

}  // namespace kvl
