#pragma once

// Korvel's requests to the synchronisation program, as they arrive over the WebSocket session:
// one JSON object with "id", "message" and "msgdata", whose "command" (for "M_OUTLOOK") or "type"
// (for "E_OUTLOOK", "R_OUTLOOK" and "E_KORVEL") names the request. Every part here takes any
// text: what is not a request is logged and reported (once per process) or, for an unknown
// command, ignored. The answers come from the cache alone.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "outlook_sync/app/ItemCache.h"

namespace kvl {

enum class RequestKind {
    SearchContacts,
    GetLocalContact,
    GetAllAppointments,
    GetAllContacts,
    ResetSync,
    GetAllFolders,
};

struct Request {
    RequestKind kind = RequestKind::GetAllContacts;
    nlohmann::json message;
};

// The request in the text; none for a text that is no request.
std::optional<Request> parseRequest(const std::string& text);

// The request's name, as its log record gives it.
const char* requestName(RequestKind kind);

// The reply's message ("R_OUTLOOK", the request's "id" when that is a text), none for reset_sync.
std::optional<nlohmann::json> answerRequest(const ItemCache& cache, const Request& request);

}  // namespace kvl
