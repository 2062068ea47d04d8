#pragma once

// The per-session service core as the tests drive it: connection records made by hand (with the
// allowed and blocked flags a test wants), a registry of fake workers, the dispatcher on a
// settings file in a temporary folder, and the parser. Messages are routed as the loop thread
// routes them, and what reached each connection is read back from its outgoing queue. Usage
// reports are recorded instead of sent.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/LiveConfigImpl.h"
#include "service/websocket/Dispatcher.h"
#include "service/websocket/Parser.h"
#include "support/Folders.h"

namespace kvlt {

// Origins under the default maker hosts: the maker's web domain (asks the user), a q-lark host, a
// Porva host (trusted), and a browser extension (asks the user).
inline constexpr const char* kWeb = "https://web.tavrin.example";
inline constexpr const char* kQLark = "https://q-lark.tavrin.example";
inline constexpr const char* kPorva = "https://porva.tavrin.example";
inline constexpr const char* kExtension = "chrome-extension://abcdefabcdefabcdefabcdefabcdefab";

// An error reply as it is written to the connection.
inline nlohmann::json errorReply(const std::string& id, const std::string& reason) {
    return {
        {"id", id}, {"message", "R_KORVEL"}, {"msgdata", {{"reason", reason}, {"type", "error"}}}};
}

struct UsageRecord {
    std::string errorType;  // empty for numbered events
    int eventId = -1;
    nlohmann::json data;
};

class UsageRecorder {
  public:
    kvl::UsageSink sink() {
        kvl::UsageSink usage;
        usage.error = [this](const std::string& type, const nlohmann::json& data) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back({type, -1, data});
        };
        usage.event = [this](kvl::UsageEvent id, const nlohmann::json& data) {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back({"", static_cast<int>(id), data});
        };
        return usage;
    }
    std::vector<UsageRecord> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(records, {});
    }
    // The error types taken, in order.
    std::vector<std::string> takeErrorTypes() {
        std::vector<std::string> types;
        for (const UsageRecord& record : take())
            if (!record.errorType.empty())
                types.push_back(record.errorType);
        return types;
    }

  private:
    std::mutex mutex;
    std::vector<UsageRecord> records;
};

// The "id" of each message, in order ("" for a message without one).
inline std::vector<std::string> idsOf(const std::vector<nlohmann::json>& messages) {
    std::vector<std::string> all;
    for (const nlohmann::json& message : messages)
        all.push_back(message.value("id", ""));
    return all;
}

class FakeSession {
  public:
    explicit FakeSession(const std::string& settingsFile = "") {
        settingsPath = settingsFile.empty() ? folders.root / "kvlsettings.json" : settingsFile;
        start();
    }
    ~FakeSession() { stop(); }

    // Destroys the core (settings saved) and builds it anew on the same settings file: a restart
    // of the service. Connection records and workers stay with the test.
    void restart() {
        stop();
        start();
    }

    // A record with the origin; allowed unless told otherwise.
    kvl::ConnectionsHolder::Record connect(const std::string& id, const std::string& origin,
                                           bool allowed = true) {
        auto record = connections.createConnection(id, origin);
        if (allowed)
            record->setAllowed();
        return record;
    }

    // Routes a message as the loop thread does; "origin" is the record's when not given.
    void route(nlohmann::json message) {
        const std::string source = message.value("source", "");
        if (!message.contains("origin"))
            if (const auto record = connections.getConnection(source))
                message["origin"] = record->getOrigin();
        parser->route(rpc::Message(std::move(message)));
    }

    static nlohmann::json command(const std::string& source, const std::string& name,
                                  nlohmann::json extra = nlohmann::json::object(),
                                  const std::string& id = "req-1") {
        nlohmann::json msgdata = {{"command", name}};
        if (extra.is_object())
            msgdata.update(extra);
        return {{"message", "M_KORVEL"}, {"id", id}, {"source", source}, {"msgdata", msgdata}};
    }

    // Routes "authorize" for the application on the connection and gives the reply's msgdata.
    nlohmann::json authorize(const std::string& source, nlohmann::json auth,
                             const std::string& id = "auth-1") {
        route(command(source, "authorize", {{"msgdata", std::move(auth)}}, id));
        const auto replies = taken(source);
        for (const nlohmann::json& reply : replies)
            if (reply.value("id", "") == id)
                return reply["msgdata"];
        return "no reply";
    }

    static nlohmann::json palvane(const std::string& host = "pbx.example", int port = 443,
                                  bool secure = true, const std::string& extension = "201") {
        return {{"app", "palvane"},
                {"version", "7.1"},
                {"pbx", {{"hostname", host}, {"port", port}, {"secure", secure}}},
                {"user", {{"extension", extension}}}};
    }

    // Everything queued for the connection, in order, as it would be written; the queue empties.
    std::vector<nlohmann::json> taken(const std::string& id) {
        std::vector<nlohmann::json> all;
        const auto record = connections.getConnection(id);
        if (!record)
            return all;
        while (record->hasPendingMessages())
            all.push_back(record->takeMessage().value());
        return all;
    }

    // Delivers the outgoing queue (one loop step's delivery).
    void deliver() { dispatcher->collectWorkerMessages(); }

    IsolatedFolders folders;
    std::string settingsPath;
    UsageRecorder usage;
    kvl::ConnectionsHolder connections;
    kvl::WorkersHolder workers;
    std::unique_ptr<cfg::LiveConfigImpl> settings;
    std::unique_ptr<kvl::Dispatcher> dispatcher;
    std::unique_ptr<kvl::Parser> parser;
    std::vector<std::pair<bool, bool>> permissionCalls;

  private:
    void start() {
        settings = std::make_unique<cfg::LiveConfigImpl>(settingsPath);
        kvl::Dispatcher::Options options;
        options.settings = settings.get();
        options.usage = usage.sink();
        dispatcher = std::make_unique<kvl::Dispatcher>(
            connections, workers,
            [this](bool accessibility, bool contacts) {
                permissionCalls.emplace_back(accessibility, contacts);
            },
            options);
        parser = std::make_unique<kvl::Parser>(*dispatcher);
        dispatcher->loadAuthSettings();
    }
    void stop() {
        parser.reset();
        dispatcher.reset();
        settings.reset();
    }
};

}  // namespace kvlt
