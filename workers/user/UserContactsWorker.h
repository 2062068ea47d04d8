#pragma once

// Answers the phone-book requests ("M_PHONEBOOK") from the system's address book: searches by
// words ("searchcontacts") and lookups by id or number ("getcontact") are queued and served on the
// worker's thread from a snapshot of the contacts, taken at most every 10 s while requests wait; a
// request is answered from a snapshot taken after it arrived, or from the last one once it is 2 s
// old. "showcontact" asks the system to show a contact.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ext/Clock.h"
#include "service/websocket/worker/Worker.h"

namespace kvl {

class UserContactsWorker : public Worker {
  public:
    // Fills the array with the system's contacts; may throw.
    using Snapshot = std::function<void(nlohmann::json& contacts)>;

    // Starts the contacts thread, which takes snapshots with `snapshot` (the platform's address
    // book when empty); throws std::system_error when the thread cannot be started.
    explicit UserContactsWorker(Snapshot snapshot = {});
    ~UserContactsWorker() override;

    std::string name() const override { return "user_contacts_worker"; }
    bool isSupported(const std::string& messageType) const override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // Whether the contact matches every blank-separated word of the search text (an empty word
    // matches nothing), letter case ignored.
    static bool matchesSearch(const nlohmann::json& contact, const std::string& text);
    // Whether the contact is the one a lookup names: by its whole "id" for a text that begins with
    // "id:", else by a phone number equal to the text once both are sanitized.
    static bool matchesLookup(const nlohmann::json& contact, const std::string& text);

    std::int64_t snapshotCount() const { return snapshots.load(); }

    struct Request {
        rpc::Message message;
        std::string text;
        std::int32_t limit = 0;
        bool lookup = false;
        std::int64_t snapshot = 0;
        TimePoint queued = 0;
    };

  private:
    void contactsThread();
    void serve(const Request& request);
    void queueRequest(const rpc::Message& message, std::string text, std::int32_t limit,
                      bool lookup);

    const Snapshot snapshot;
    std::mutex queueMutex;
    std::deque<Request> requests;
    std::condition_variable requestCame;  // a request was queued, or the stop (under queueMutex)
    std::mutex cacheMutex;
    nlohmann::json cache = nlohmann::json::array();
    std::atomic<std::int64_t> snapshots{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace kvl
