#include "workers/user/UserContactsWorker.h"

#include <exception>
#include <utility>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "platform/PlatformApi.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/Utils.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kPollMs = 10;
constexpr std::int64_t kRefreshMs = 10000;
constexpr std::int64_t kLongestWaitMs = 2000;
constexpr std::int32_t kDefaultLimit = 10000;
constexpr const char* kLists[] = {"emails", "phones", "addresses"};

void addText(std::vector<std::string>& texts, const json& contact, const char* key) {
    const auto it = contact.find(key);
    if (it != contact.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        texts.push_back(toUpper(it->get<std::string>()));
}

// The contact with its three lists made arrays.
json answerForm(json contact) {
    for (const char* key : kLists)
        if (!contact.contains(key) || !contact[key].is_array())
            contact[key] = json::array();
    return contact;
}

}  // namespace

UserContactsWorker::UserContactsWorker(Snapshot snapshot_)
    : snapshot(snapshot_ ? std::move(snapshot_)
                         : Snapshot([](json& contacts) { kvl_platform_get_contacts(contacts); })) {
    thread = std::thread([this] { contactsThread(); });
}

UserContactsWorker::~UserContactsWorker() {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        stop = true;
    }
    requestCame.notify_all();
    if (thread.joinable())
        thread.join();
}

bool UserContactsWorker::isSupported(const std::string& messageType) const {
    return messageType == "M_PHONEBOOK";
}

bool UserContactsWorker::onMessage(const rpc::Message& message, const AppIdentity&) {
    if (!isSupported(message.getString("message")))
        return false;
    LogScopeGuard scope("user_contacts");
    const json msgdata = message.getMsgData();
    const std::string command = message.getCommand();
    if (command.empty()) {
        KLOG_ERROR("couldn't get 'command' field");
        enqueue(makeErrorResponseWithData(message, json::object(), reason::kMissingCommandField,
                                          AppKind::PHONEBOOK));
        return false;
    }
    if (command == "searchcontacts") {
        const std::int32_t limit =
            msgdata.contains("limit") ? jsonToInt(msgdata["limit"]) : kDefaultLimit;
        queueRequest(message, rpc::Message::getString(msgdata, "searchtext"), limit, false);
        return true;
    }
    if (command != "getcontact" && command != "showcontact")
        return false;
    const std::string id = rpc::Message::getString(msgdata, "id");
    const std::string text = id.empty() ? rpc::Message::getString(msgdata, "number") : id;
    if (command == "getcontact") {
        if (text.empty()) {
            // The error reply is the whole answer: no lookup of an empty text follows.
            enqueue(makeErrorResponse(message, "invalid_param", AppKind::PHONEBOOK));
            return true;
        }
        queueRequest(message, text, 1, true);
        return true;
    }
    if (text.empty()) {
        enqueue(makeErrorResponse(message, reason::kInvalidParameter, AppKind::PHONEBOOK));
        return false;
    }
    kvl_platform_show_contact(text);
    return false;
}

void UserContactsWorker::queueRequest(const rpc::Message& message, std::string text,
                                      std::int32_t limit, bool lookup) {
    Request request;
    request.message = message;
    request.text = std::move(text);
    request.limit = limit;
    request.lookup = lookup;
    request.snapshot = snapshots.load();
    stampNow(request.queued);
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        requests.push_back(std::move(request));
    }
    requestCame.notify_one();
}

void UserContactsWorker::contactsThread() {
    LogScopeGuard scope("user_contacts");
    TimePoint lastRefresh = 0;
    bool refreshed = false;
    while (!stop) {
        {
            // With no request waiting the thread sleeps until one comes or the stop; while
            // requests wait it looks every step.
            std::unique_lock<std::mutex> lock(queueMutex);
            requestCame.wait(lock, [this] { return stop || !requests.empty(); });
        }
        sleepMs(kPollMs);
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (requests.empty())
                continue;
        }
        // The first waiting request takes the first snapshot at once, later ones every 10 s.
        if (!refreshed || hasElapsedMs(lastRefresh, kRefreshMs)) {
            refreshed = true;
            stampNow(lastRefresh);
            json contacts = json::array();
            try {
                snapshot(contacts);
            } catch (const std::exception& e) {
                KLOG_ERROR("couldn't get contacts snapshot, exception: {}", e.what());
            }
            std::lock_guard<std::mutex> lock(cacheMutex);
            cache = contacts.is_array() ? std::move(contacts) : json::array();
            ++snapshots;
        }
        while (!stop) {
            Request request;
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                if (requests.empty())
                    break;
                const Request& oldest = requests.front();
                if (oldest.snapshot >= snapshots.load() &&
                    !hasElapsedMs(oldest.queued, kLongestWaitMs))
                    break;
                request = std::move(requests.front());
                requests.pop_front();
            }
            serve(request);
        }
    }
}

void UserContactsWorker::serve(const Request& request) {
    json results = json::array();
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        for (const json& contact : cache) {
            if (static_cast<std::int64_t>(results.size()) >= request.limit)
                break;
            const bool match = request.lookup ? matchesLookup(contact, request.text)
                                              : matchesSearch(contact, request.text);
            if (match)
                results.push_back(answerForm(contact));
        }
    }
    if (request.lookup) {
        json contact = results.empty() ? json(nullptr) : results.front();
        enqueue(makeResponse(request.message, {{"contact", std::move(contact)}}, "getcontact",
                             AppKind::PHONEBOOK));
    } else {
        enqueue(makeResponse(request.message, {{"contacts", std::move(results)}}, "searchcontacts",
                             AppKind::PHONEBOOK));
    }
}

bool UserContactsWorker::matchesLookup(const json& contact, const std::string& text) {
    if (!contact.is_object())
        return false;
    if (text.rfind("id:", 0) == 0) {
        const auto id = contact.find("id");
        return id != contact.end() && id->is_string() && id->get<std::string>() == text;
    }
    const auto phones = contact.find("phones");
    if (phones == contact.end() || !phones->is_array())
        return false;
    const std::string wanted = sanitizePhoneNumber(text);
    for (const json& phone : *phones) {
        if (phone.is_object() && phone.contains("value") && phone["value"].is_string() &&
            sanitizePhoneNumber(phone["value"].get<std::string>()) == wanted)
            return true;
    }
    return false;
}

bool UserContactsWorker::matchesSearch(const json& contact, const std::string& text) {
    if (!contact.is_object())
        return false;
    std::vector<std::string> texts;
    for (const char* key : {"id", "name", "nickname", "organization", "jobTitle", "department"})
        addText(texts, contact, key);
    for (const char* list : kLists) {
        const auto it = contact.find(list);
        if (it == contact.end() || !it->is_array())
            continue;
        for (const json& element : *it)
            if (element.is_object())
                addText(texts, element, "value");
    }
    for (const std::string& word : splitString(text, ' ')) {
        if (word.empty())
            return false;
        const std::string upper = toUpper(word);
        bool found = false;
        for (const std::string& candidate : texts)
            if (candidate.find(upper) != std::string::npos) {
                found = true;
                break;
            }
        if (!found)
            return false;
    }
    return true;
}

}  // namespace kvl
