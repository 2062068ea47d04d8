#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wss {

// The library's handle of a connection: a weak reference to the connection object.
using ConnectionHandle = std::weak_ptr<void>;

// The bytes of text frames written to one connection and not yet sent to its socket. Frames still
// held by the library when the connection is forgotten keep the counter alive.
using OutputCounter = std::shared_ptr<std::atomic<std::size_t>>;

// The table between connection ids ("wss:" and a number) and the library's connection handles,
// with the text fragments of unfinished messages. Every operation takes the registry's mutex for
// its own duration only, so it may be called from any thread.
class ConnectionRegistry {
  public:
    // Counts the last number up and returns the id made from it; numbers are never reused.
    std::string nextId();

    // Enters both directions, but only while the handle still names a live connection.
    bool add(const std::string& connectionId, const ConnectionHandle& handle);

    // The id of the connection, or an empty text.
    std::string idOf(const ConnectionHandle& handle) const;

    // The handle of the id, or an empty handle.
    ConnectionHandle handleOf(const std::string& connectionId) const;

    // The handle of the id with the counter of its queued output; an empty handle and no counter
    // for an unknown id.
    ConnectionHandle handleOf(const std::string& connectionId, OutputCounter& queued) const;

    void appendFragment(const std::string& connectionId, std::string text);

    // The id's buffered fragments in arrival order followed by the text; empties the buffer. A text
    // without buffered fragments is handed back as it came, without a copy.
    std::string takeJoined(const std::string& connectionId, std::string text);

    // Forgets the connection of the handle: both directions and its fragments. Returns its id, or
    // an empty text when it was not entered.
    std::string remove(const ConnectionHandle& handle);

    // Takes every connection out, leaving the registry empty (the counter keeps its value).
    std::map<std::string, ConnectionHandle> takeAll();

    // The number of entered connections.
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<ConnectionHandle, std::string, std::owner_less<ConnectionHandle>> idsByConnection_;
    std::map<std::string, ConnectionHandle> connectionsById_;
    std::map<std::string, std::list<std::string>> fragments_;
    std::map<std::string, OutputCounter> queued_;
    std::uint64_t lastNumber_ = 0;
};

}  // namespace wss
