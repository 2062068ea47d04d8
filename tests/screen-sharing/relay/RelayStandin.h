#pragma once

// The relay stand-in (tests/tools/relay_standin.py) as a test peer: started with its options, its
// JSON lines read into a list of events, commands written to it; stopped by its pid. Also the
// settings folders of the process, pointed into a temporary folder before anything reads the
// settings.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ext/Clock.h"
#include "support/Folders.h"
#include "support/LinePeer.h"
#include "support/TestPaths.h"

namespace relayt {

using json = nlohmann::json;

// The settings (which the streamer reads for its markers) live in a folder of the test's own.
inline void isolateSettings() {
    static const kvlt::IsolatedFolders* folders = new kvlt::IsolatedFolders();
    (void)folders;
}

// Whether a stand-in event is a JSON frame of the message (and id, when one is given).
inline bool hasFrameJson(const json& event, const std::string& message,
                         const std::string& id = "") {
    if (event.value("event", "") != "frame" || event.value("type", 0) != 65)
        return false;
    const json text = json::parse(event.value("text", ""), nullptr, false);
    return text.is_object() && text.value("message", "") == message &&
           (id.empty() || text.value("id", "") == id);
}

// The JSON text of a frame event.
inline json frameJson(const json& event) {
    return json::parse(event.value("text", "{}"), nullptr, false);
}

class Standin {
  public:
    explicit Standin(const std::vector<std::string>& options) : peer_(command(options)) {
        const json ready = waitFor([](const json& e) { return e["event"] == "ready"; }, 60000);
        if (!ready.is_null()) {
            port = ready["port"].get<int>();
            viewerPort = ready["viewer_port"].get<int>();
        }
    }

    // A failed test shows what the stand-in saw.
    ~Standin() {
        if (!::testing::Test::HasFailure())
            return;
        collect(1000);
        for (const json& e : events_)
            std::cerr << "relay stand-in: " << e.dump() << "\n";
    }
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    bool ok() const { return port > 0; }

    // The first event since the last match (or all events with fromStart) that satisfies the
    // predicate; null after the time-out. Events read meanwhile are kept.
    template <typename Predicate>
    json waitFor(Predicate predicate, std::int64_t timeoutMs = 20000) {
        const kvl::TimePoint start = kvl::steadyNowNs();
        for (;;) {
            for (; next_ < events_.size(); ++next_)
                if (predicate(events_[next_]))
                    return events_[next_++];
            const std::int64_t left = timeoutMs - kvl::elapsedMs(start);
            if (left <= 0)
                return nullptr;
            const std::string line = peer_.readLine(left);
            if (line.empty())
                return nullptr;
            events_.push_back(json::parse(line, nullptr, false));
        }
    }
    // The next event of the name (for the session when one is given).
    json waitEvent(const std::string& name, int session = 0, std::int64_t timeoutMs = 20000) {
        return waitFor(
            [&](const json& e) {
                return e.value("event", "") == name &&
                       (session == 0 || e.value("session", 0) == session);
            },
            timeoutMs);
    }
    // The next relay frame of the type.
    json waitFrame(int type, std::int64_t timeoutMs = 20000) {
        return waitFor(
            [&](const json& e) {
                return e.value("event", "") == "frame" && e.value("type", 0) == type;
            },
            timeoutMs);
    }
    // Reads what arrives for the given time; the events are kept.
    void collect(std::int64_t ms) {
        waitFor([](const json&) { return false; }, ms);
    }
    // Every event read so far.
    const std::vector<json>& events() const { return events_; }
    // Goes back to the start of the list for the next waitFor.
    void rewind() { next_ = 0; }

    void send(const json& order) { peer_.writeLine(order.dump()); }
    void sendJson(const json& message) { send({{"cmd", "json"}, {"text", message.dump()}}); }

    int port = 0;
    int viewerPort = 0;

  private:
    static std::vector<std::string> command(const std::vector<std::string>& options) {
        std::vector<std::string> args{"python3", "-u",
                                      kvlt::sourceDir() + "/tests/tools/relay_standin.py"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    kvlt::LinePeer peer_;
    std::vector<json> events_;
    std::size_t next_ = 0;
};

}  // namespace relayt
