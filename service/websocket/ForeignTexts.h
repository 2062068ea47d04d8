#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "utils/rpc/Message.h"

namespace kvl {

// The texts of the dispatcher's link that are of web connections the user has not allowed (which
// a page of any origin may send, as long and as many as the dispatcher lets through), read on a
// thread of their own: the link's thread, which reads the allowed connections' texts too, only
// tells by their end which connection they are of, and so never makes an allowed connection's
// text wait while it parses them. The texts of one connection keep their order: while any text of
// a connection is here, its later texts, read or not, come here too and go on behind it.
class ForeignTexts {
  public:
    // On the reader's thread: read parses a text of the connection source into message, true
    // when the message goes on; deliver hands a message on, under the object's lock, so that no
    // text of the connection overtakes it and none is handed on after clear returned.
    using Read =
        std::function<bool(const std::string& source, const std::string& text, rpc::Message&)>;
    using Deliver = std::function<void(rpc::Message&)>;

    ForeignTexts(Read read, Deliver deliver);
    // Ends the reader's thread once the text being read went on; what is still here is dropped.
    // Nothing is handed on after it returned.
    void stop();
    // Stops.
    ~ForeignTexts();
    ForeignTexts(const ForeignTexts&) = delete;
    ForeignTexts& operator=(const ForeignTexts&) = delete;

    // Queues a text of the connection to be read.
    void push(const std::string& source, std::string text);
    // Queues a message of the connection that is already read behind its texts here; false, with
    // nothing done, when none of them is here (the caller hands it on).
    bool pushBehind(const std::string& source, rpc::Message& message);
    // Whether a text of the connection is here or being read.
    bool holds(const std::string& source) const;
    // Drops every text here; one being read is not handed on.
    void clear();

    // What waits here: bytes of texts not read yet, and texts and messages.
    std::size_t bytes() const { return bytes_; }
    std::size_t size() const { return count_; }

  private:
    struct Entry {
        std::string source;
        std::string text;
        rpc::Message message;
        bool read = false;
    };

    void run();

    const Read read_;
    const Deliver deliver_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Entry> queue_;
    std::map<std::string, std::size_t> held_;  // by connection: its entries here or being read
    std::uint64_t generation_ = 0;             // raised by clear
    bool stop_ = false;
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

}  // namespace kvl
