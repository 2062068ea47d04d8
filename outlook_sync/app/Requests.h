#pragma once

// Korvel's requests to the synchronisation program, as they arrive over the WebSocket session:
// one JSON object with "id", "message" and "msgdata", whose "command" (for "M_OUTLOOK") or "type"
// (for "E_OUTLOOK", "R_OUTLOOK" and "E_KORVEL") names the request. Every part here takes any
// text: what is not a request is logged and reported (once per process) or, for an unknown
// command, ignored. The answers come from the cache alone.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// Bytes of text a message to Korvel holds at most where a reply can be cut: far below what every
// hop to its receiver takes in one message, whatever the address book's size.
inline constexpr std::size_t kReplyMessageBytes = std::size_t(1) << 20;

// The texts that carry the reply, in order. An "all_contacts" reply longer than maxBytes is cut
// between contacts: the first text is the "all_contacts" reply with the first contacts, each
// further one a "new_contacts" message of the same id and kind with the next ones, which Korvel
// hands to the presence program as contacts to add, so that it ends with the whole list; a contact
// longer than the limit goes alone. Any other reply is one text. Each text is what jsonToText
// writes for its message.
std::vector<std::string> replyTexts(const nlohmann::json& reply,
                                    std::size_t maxBytes = kReplyMessageBytes);

}  // namespace kvl
