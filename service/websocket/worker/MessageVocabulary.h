#pragma once

// The words every handler of the per-session service speaks: the application kinds that message
// types are made of ("M_" request, "R_" reply, "E_" event followed by the kind's text), the
// builders of replies, events and error replies, and the reasons an error reply gives.
//
// A reply repeats the request's "id" and takes its "target" from the request's "source"; an event
// goes to every web connection ("wss:*") with a new id. The builders only build: the caller queues
// the message.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/rpc/Message.h"

namespace kvl {

// The component or application that a message type addresses; the numbers are stable.
enum class AppKind : std::int32_t {
    KORVEL = 0,
    DISPATCHER = 1,
    HEADSET = 2,
    SCREEN_SHARING = 3,
    SCREEN_CONTROL = 4,
    FAXPRINTER = 5,
    KORVEL_FAX = 6,
    OUTLOOK = 7,
    LOTUS = 8,
    PHONEBOOK = 9,
    CDR_VIEW = 10,
    NATIVE_APP = 11,
};

// "KORVEL", "DISPATCHER", ... ; "UNKNOWN" for a value outside the enumeration.
std::string appKindName(AppKind kind);
// "M_" + appKindName(kind): the request type workers compare against.
std::string messageTypeFor(AppKind kind);
// "R_" + appKindName(kind).
std::string responseTypeFor(AppKind kind);
// "E_" + appKindName(kind).
std::string eventTypeFor(AppKind kind);

// Message types with fixed texts.
inline constexpr const char* kChunkMessageType = "C_KORVEL";
// The address of every web connection that receives broadcasts.
inline constexpr const char* kBroadcastTarget = "wss:*";

// The reasons of error replies, exactly as peers compare them ("unsuppoted" included).
namespace reason {
inline constexpr const char* kAccessDenied = "access_denied";
inline constexpr const char* kUnprocessed = "unprocessed";
inline constexpr const char* kOriginBlocked = "origin_blocked";
inline constexpr const char* kUnsupported = "unsuppoted";
inline constexpr const char* kMissingCommandField = "missing_command_field";
inline constexpr const char* kMissingMsgdata = "missing_msgdata";
inline constexpr const char* kInvalidParameter = "invalid_parameter";
inline constexpr const char* kInvalidParams = "invalid_params";
inline constexpr const char* kRequestFailed = "request_failed";
}  // namespace reason

// The reply to `request`: {"id": the request's "id" (a new UUID when it has none), "message":
// "R_" + kind, "msgdata": data, "target": the request's "source" (empty when it has none)}; when
// type is not empty, msgdata "type" = type (a data value that is not an object is replaced by one).
rpc::Message makeResponse(const rpc::Message& request, nlohmann::json data, const std::string& type,
                          AppKind kind = AppKind::KORVEL);
// The same without a "type".
rpc::Message makeResponse(const rpc::Message& request, const nlohmann::json& data,
                          AppKind kind = AppKind::KORVEL);

// An event to every web connection: {"id": a new UUID, "message": "E_" + kind, "msgdata": data,
// "target": "wss:*"}, msgdata "type" = type when type is not empty. A caller that wants it for one
// peer overwrites "target"; for one application it sets "required".
rpc::Message makeEvent(const std::string& type, nlohmann::json data,
                       AppKind kind = AppKind::KORVEL);

// makeResponse(request, data, "error", kind) with msgdata "reason" = reason unless it is empty.
rpc::Message makeErrorResponseWithData(const rpc::Message& request, nlohmann::json data,
                                       const std::string& reason, AppKind kind = AppKind::KORVEL);
// The same with empty data.
rpc::Message makeErrorResponse(const rpc::Message& request, const std::string& reason,
                               AppKind kind = AppKind::KORVEL);

}  // namespace kvl
