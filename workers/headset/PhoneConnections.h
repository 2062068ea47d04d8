#pragma once

// The web connections of the headset worker: the "main" one, whose call the headset follows and
// which receives the headset's events, and those that were main before it, oldest first.

#include <mutex>
#include <string>
#include <vector>

#include "service/websocket/worker/AppIdentity.h"

namespace kvl {

class PhoneConnections {
  public:
    // The sender's connection becomes main; the previous main joins the others.
    void setMain(const AppIdentity& sender);
    // True when there is no main connection or the id is the main one.
    bool isMain(const std::string& connectionId) const;
    std::string mainConnection() const;
    // The id leaves the record; a main that leaves is replaced by the most recently demoted
    // connection. True when no other connection remains.
    bool disconnect(const std::string& connectionId);

  private:
    // Every entry equal to the id leaves the others. Under the mutex.
    void remove(const std::string& connectionId);

    mutable std::mutex mutex;
    std::string main;
    std::vector<std::string> others;
};

}  // namespace kvl
