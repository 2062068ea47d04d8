#include "outlook_sync/app/Requests.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/app/SyncUsageReporter.h"
#include "utils/Singleton.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

using json = nlohmann::json;

namespace {

struct RequestEntry {
    bool command;  // named by "command" of an "M_OUTLOOK" message, else by "type"
    std::string_view name;
    RequestKind kind;
};

constexpr std::array<RequestEntry, 6> kRequests{{
    {true, "search_contacts", RequestKind::SearchContacts},
    {true, "get_local_contact", RequestKind::GetLocalContact},
    {true, "get_all_appointments", RequestKind::GetAllAppointments},
    {false, "get_all_contacts", RequestKind::GetAllContacts},
    {false, "reset_sync", RequestKind::ResetSync},
    {false, "get_all_folders", RequestKind::GetAllFolders},
}};

void reject(const std::string& description) {
    SYNC_ERROR("{}", description);
    Singleton<SyncUsageReporter>::instance().reportErrorOnce(SyncError::InvalidMessage,
                                                             description);
}

std::string textParameter(const json& msgdata, std::string_view name) {
    return jsonToString(rpc::fieldOrNull(msgdata, name));
}

}  // namespace

std::optional<Request> parseRequest(const std::string& text) {
    json message;
    try {
        message = json::parse(text);
    } catch (const std::exception& e) {
        reject(fmt::format("Couldn't parse message: {}", e.what()));
        return std::nullopt;
    }
    if (!message.is_object()) {
        reject("Message is not an object");
        return std::nullopt;
    }
    const std::string kind = jsonToString(rpc::fieldOrNull(message, "message"));
    if (kind != "M_OUTLOOK" && kind != "E_OUTLOOK" && kind != "R_OUTLOOK" && kind != "E_KORVEL") {
        reject(fmt::format("Invalid message kind '{}'", kind));
        return std::nullopt;
    }
    const json& msgdata = rpc::fieldOrNull(message, "msgdata");
    if (!msgdata.is_object()) {
        reject("No msgdata");
        return std::nullopt;
    }
    const bool command = kind == "M_OUTLOOK";
    const std::string name = textParameter(msgdata, command ? "command" : "type");
    for (const RequestEntry& entry : kRequests)
        if (entry.command == command && entry.name == name)
            return Request{entry.kind, std::move(message)};
    return std::nullopt;
}

const char* requestName(RequestKind kind) {
    for (const RequestEntry& entry : kRequests)
        if (entry.kind == kind)
            return entry.name.data();
    return "";
}

std::optional<json> answerRequest(const ItemCache& cache, const Request& request) {
    const json& msgdata = rpc::fieldOrNull(request.message, "msgdata");
    json data;
    switch (request.kind) {
        case RequestKind::SearchContacts:
            data = cache.searchContacts(textParameter(msgdata, "substring"),
                                        getJsonInt(msgdata, "limit"));
            break;
        case RequestKind::GetLocalContact:
            data = cache.localContact(textParameter(msgdata, "number"));
            break;
        case RequestKind::GetAllAppointments: {
            const std::int32_t start = getJsonInt(msgdata, "start");
            const std::int32_t limit = getJsonInt(msgdata, "limit");
            SYNC_INFO("Requested appointments range: ({}, {})", start, limit);
            data = cache.allAppointments(start, limit);
            break;
        }
        case RequestKind::GetAllContacts:
            data = cache.allContacts();
            break;
        case RequestKind::GetAllFolders:
            data = cache.allFolders();
            break;
        case RequestKind::ResetSync:
            return std::nullopt;
    }
    return json{{"id", jsonToString(rpc::fieldOrNull(request.message, "id"))},
                {"message", "R_OUTLOOK"},
                {"msgdata", std::move(data)}};
}

std::vector<std::string> replyTexts(const json& reply, std::size_t maxBytes) {
    const json& msgdata = rpc::fieldOrNull(reply, "msgdata");
    const json& contacts = rpc::fieldOrNull(msgdata, "contacts");
    if (jsonToString(rpc::fieldOrNull(msgdata, "type")) != "all_contacts" || !contacts.is_array())
        return {jsonToText(reply)};
    // The message of each page around an empty list, its contacts written between the brackets:
    // compact JSON of a list is its elements' texts joined by commas, so a page is exactly the
    // text of its message. No text inside the message can hold the member unescaped.
    constexpr std::string_view kEmptyList = "\"contacts\":[]";
    auto around = [&](const char* type) {
        // The reply without its contacts, which are not copied.
        json page = json::object();
        for (const auto& [key, value] : reply.items())
            if (key != "msgdata")
                page[key] = value;
        json& data = page["msgdata"] = json::object();
        for (const auto& [key, value] : msgdata.items())
            if (key != "contacts")
                data[key] = value;
        data["contacts"] = json::array();
        data["type"] = type;
        std::string text = jsonToText(page);
        const std::size_t open = text.find(kEmptyList) + kEmptyList.size() - 1;
        return std::pair<std::string, std::string>(text.substr(0, open), text.substr(open));
    };
    const auto first = around("all_contacts");
    const auto further = around("new_contacts");
    const std::pair<std::string, std::string>* frame = &first;
    std::vector<std::string> texts;
    std::string page = frame->first;
    std::size_t inPage = 0;
    for (const json& contact : contacts) {
        const std::string text = jsonToText(contact);
        if (inPage > 0 && page.size() + 1 + text.size() + frame->second.size() > maxBytes) {
            page += frame->second;
            texts.push_back(std::move(page));
            frame = &further;
            page = frame->first;
            inPage = 0;
        }
        if (inPage++ > 0)
            page += ',';
        page += text;
    }
    page += frame->second;
    texts.push_back(std::move(page));
    return texts;
}

}  // namespace kvl
