#include "service/websocket/worker/MessageVocabulary.h"

#include <array>
#include <utility>

namespace kvl {

namespace {

constexpr std::array<const char*, 12> kKindNames = {
    "KORVEL",     "DISPATCHER", "HEADSET", "SCREEN_SHARING", "SCREEN_CONTROL", "FAXPRINTER",
    "KORVEL_FAX", "OUTLOOK",    "LOTUS",   "PHONEBOOK",      "CDR_VIEW",       "NATIVE_APP"};

}  // namespace

std::string appKindName(AppKind kind) {
    const auto value = static_cast<std::int32_t>(kind);
    if (value < 0 || value >= static_cast<std::int32_t>(kKindNames.size()))
        return "UNKNOWN";
    return kKindNames[static_cast<std::size_t>(value)];
}

std::string messageTypeFor(AppKind kind) {
    return "M_" + appKindName(kind);
}

std::string responseTypeFor(AppKind kind) {
    return "R_" + appKindName(kind);
}

std::string eventTypeFor(AppKind kind) {
    return "E_" + appKindName(kind);
}

rpc::Message makeResponse(const rpc::Message& request, nlohmann::json data, const std::string& type,
                          AppKind kind) {
    nlohmann::json value = nlohmann::json::object();
    value["target"] = request.getString("source");
    value["id"] = request.getString("id");
    value["message"] = responseTypeFor(kind);
    value["msgdata"] = std::move(data);
    rpc::Message response(std::move(value));
    response.ensureId();
    if (!type.empty())
        response.setNestedString("msgdata", "type", type);
    return response;
}

rpc::Message makeResponse(const rpc::Message& request, const nlohmann::json& data, AppKind kind) {
    return makeResponse(request, nlohmann::json(data), std::string(), kind);
}

rpc::Message makeEvent(const std::string& type, nlohmann::json data, AppKind kind) {
    nlohmann::json value = nlohmann::json::object();
    value["target"] = kBroadcastTarget;
    value["message"] = eventTypeFor(kind);
    value["msgdata"] = std::move(data);
    rpc::Message event(std::move(value));
    event.newId();
    if (!type.empty())
        event.setNestedString("msgdata", "type", type);
    return event;
}

rpc::Message makeErrorResponseWithData(const rpc::Message& request, nlohmann::json data,
                                       const std::string& reason, AppKind kind) {
    rpc::Message response = makeResponse(request, std::move(data), "error", kind);
    if (!reason.empty())
        response.setNestedString("msgdata", "reason", reason);
    return response;
}

rpc::Message makeErrorResponse(const rpc::Message& request, const std::string& reason,
                               AppKind kind) {
    return makeErrorResponseWithData(request, nlohmann::json::object(), reason, kind);
}

}  // namespace kvl
