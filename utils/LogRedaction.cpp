#include "utils/LogRedaction.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "utils/Utils.h"

namespace kvl {

namespace {

using json = nlohmann::json;

void redactInPlace(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretKey(it.key()))
                it.value() = kRedacted;
            else
                redactInPlace(it.value());
        }
    } else if (value.is_array()) {
        for (json& element : value)
            redactInPlace(element);
    }
}

}  // namespace

bool isSecretKey(const std::string& key) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word :
         {"pass", "secret", "token", "auth", "cookie", "credential", "ptrn", "room"}) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

json redactSecrets(const json& value) {
    json copy = value;
    if (copy.is_object()) {
        auto msgdata = copy.find("msgdata");
        if (msgdata != copy.end() && msgdata->is_object()) {
            auto command = msgdata->find("command");
            auto auth = msgdata->find("msgdata");
            if (command != msgdata->end() && command->is_string() && auth != msgdata->end()) {
                std::string name = command->get<std::string>();
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (name == "authorize") {
                    json kept = json::object();
                    if (auth->is_object() && auth->contains("app"))
                        kept["app"] = (*auth)["app"];
                    kept["data"] = kRedacted;
                    *auth = kept;
                }
            }
        }
    }
    redactInPlace(copy);
    return copy;
}

std::string redactedLogText(const std::string& text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded())
        return fmt::format("<{} bytes, not JSON>", text.size());
    return truncateMiddle(
        redactSecrets(value).dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace kvl
