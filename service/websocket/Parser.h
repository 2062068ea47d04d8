#pragma once

// The router of the per-session service with its access control. Every incoming message passes
// through route once, on the loop thread: pipe messages go to the pipe table, web messages are
// checked against their connection record and the access tables and go to a command of the
// dispatcher, to another application, or to the workers. Every refusal is answered with an error
// reply to the sender and reported as a usage error event; malformed messages are logged and
// dropped.

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "service/websocket/Dispatcher.h"
#include "service/websocket/connection/ConnectionInfo.h"
#include "utils/rpc/Message.h"

namespace kvl {

class Parser {
  public:
    using Handler = std::function<void(const rpc::Message&)>;
    using PrefixSet = std::unordered_set<std::string>;

    // The dispatcher outlives the parser.
    explicit Parser(Dispatcher& dispatcher);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Routes one incoming message. Never throws for a malformed message; an exception of a
    // handler reaches the caller.
    void route(rpc::Message message);

    // Whether the first n characters of text (n = the length of the set's entries) are one of
    // the set.
    static bool startsWithAny(const std::string& text, const PrefixSet& prefixes);

  private:
    void routePipe(const rpc::Message& message, const std::string& type);
    void routeWeb(const rpc::Message& message, const std::string& source, const std::string& type);
    // The road of a web message past the commands: the workers, another application, or an
    // error reply. True when the message has been answered or passed on for good.
    bool forwardWeb(const rpc::Message& message, ConnectionInfo& connection,
                    const std::string& type, bool blocked, bool& handled);
    bool handleCommand(const rpc::Message& message, ConnectionInfo& connection, bool& replied);
    bool relayToApplication(const rpc::Message& message);
    void reject(const rpc::Message& message, const std::string& usageName,
                const std::string& reason, ConnectionInfo& connection);

    Dispatcher& dispatcher;
    std::unordered_map<std::string, Handler> pipeTable;
    std::unordered_map<std::string, Handler> commandTable;
};

}  // namespace kvl
