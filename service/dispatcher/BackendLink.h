#pragma once

// The link between the dispatcher and a per-session instance (the backend of its session): the
// origins by which the dispatcher tells its own peers apart, the notices the dispatcher sends a
// backend about one of its session's web connections, and the requests a backend makes of the
// dispatcher about one of them.
//
// A notice is {"message": "M_DISPATCHER", "msgdata": {"command": ...}, "source": the web
// connection's id, "origin": "wss://dispatcher", "id": ...}: the connection closed
// ("disconnected"), it holds so much output that its peer has not taken that the backend is to
// keep what it has for it ("full"), or it took enough of it that the backend may send to it again
// ("drained"). No web text can pass for one: the dispatcher sets the "origin" of every web text.
//
// A request is a text of the backend's link shaped like the dispatcher's own disconnection notice:
// {"message": "M_DISPATCHER", "msgdata": {"command": ..., "reason": ...}, "source": the web
// connection's id, "origin": the backend's origin, "id": ...}. The dispatcher takes such a text for
// itself instead of relaying it. No relayed text can pass for one: what the instance relays to a
// web connection carries "id", "message", "msgdata" (or a piece's fields) and "source" only.

#include <cctype>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/rpc/JsonText.h"
#include "utils/rpc/Message.h"

namespace dis {

constexpr const char* kBackendOrigin = "wss://korvel";
constexpr const char* kWatchdogOrigin = "wss://watchdog";

constexpr const char* kDispatcherOrigin = "wss://dispatcher";

constexpr const char* kBackendRequestType = "M_DISPATCHER";
constexpr const char* kDisconnectedNotice = "disconnected";
constexpr const char* kFullNotice = "full";
constexpr const char* kDrainedNotice = "drained";
// The instance admitted the connection (its origin is allowed): its texts are no longer held to
// the bounds of a connection nobody admitted.
constexpr const char* kAdmittedCommand = "admitted";
// The instance cannot deliver to the connection any more (its queue passed its bound): the
// dispatcher closes it, so that its application knows and connects again.
constexpr const char* kDisconnectCommand = "disconnect";

inline std::string dispatcherNotice(const std::string& command, const std::string& webId) {
    rpc::Message notice(nlohmann::json{{"message", kBackendRequestType},
                                       {"msgdata", {{"command", command}}},
                                       {"source", webId},
                                       {"origin", kDispatcherOrigin}});
    notice.newId();
    return notice.dump();
}

inline std::string backendRequest(const std::string& command, const std::string& webId,
                                  const std::string& reason = std::string()) {
    nlohmann::json msgdata{{"command", command}};
    if (!reason.empty())
        msgdata["reason"] = reason;
    rpc::Message request(nlohmann::json{{"message", kBackendRequestType},
                                        {"msgdata", std::move(msgdata)},
                                        {"source", webId},
                                        {"origin", kBackendOrigin}});
    request.newId();
    return request.dump();
}

// Every web text the dispatcher relays to a backend ends with two members of the dispatcher's, last
// and in this order: "origin", the connection's origin, and "source", its id, whatever the sender
// wrote. relayedMembers is that end of the text: what follows the text's own members (with the
// comma before them) and the closing brace.
inline std::string relayedMembers(const std::string& origin, const std::string& connectionId) {
    return ",\"origin\":" + rpc::dumpJson(nlohmann::json(origin)) +
           ",\"source\":" + rpc::dumpJson(nlohmann::json(connectionId)) + "}";
}

// Those members read from the end of a relayed text, without reading the rest of it (a reader can
// tell by them which connection a long text is of before it parses the text); false when the text
// does not end with them. An unescaped quote never stands inside a JSON string, so the last
// ',"source":"' and ',"origin":"' before it are the members themselves.
inline bool readRelayedMembers(std::string_view text, std::string& origin, std::string& source) {
    static constexpr std::string_view kSource = ",\"source\":\"";
    static constexpr std::string_view kOrigin = "\"origin\":\"";
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    if (last == std::string_view::npos || last < 1 || text[last] != '}' || text[last - 1] != '"')
        return false;
    const std::size_t member = text.rfind(kSource, last);
    if (member == std::string_view::npos)
        return false;
    const std::size_t first = member + kSource.size();
    for (std::size_t i = first; i + 1 < last; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '*' && c != '-' &&
            c != '_' && c != '.')
            return false;
    }
    const std::size_t named = text.rfind(kOrigin, member);
    if (named == std::string_view::npos || named == 0 ||
        (text[named - 1] != ',' && text[named - 1] != '{'))
        return false;
    const std::size_t value = named + kOrigin.size() - 1;  // at its opening quote
    try {
        const nlohmann::json read = nlohmann::json::parse(text.substr(value, member - value));
        if (!read.is_string())
            return false;
        origin = read.get<std::string>();
    } catch (const std::exception&) {
        return false;
    }
    source.assign(text.substr(first, last - 1 - first));
    return !source.empty();
}

// Whether a parsed text of a backend's link is a request to the dispatcher.
inline bool isBackendRequest(const nlohmann::json& message) {
    if (!message.is_object())
        return false;
    const auto type = message.find("message");
    const auto origin = message.find("origin");
    return type != message.end() && *type == kBackendRequestType && origin != message.end() &&
           *origin == kBackendOrigin;
}

}  // namespace dis
