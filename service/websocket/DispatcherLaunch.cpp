// Starting programs for applications ("execute") and the call links that a second start of the
// program hands over through the pipe ("M_CMDARGS").

#include <string>
#include <vector>

#include "ext/proc/Process.h"
#include "logging/Log.h"
#include "service/websocket/Dispatcher.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/Utils.h"

namespace kvl {

namespace {

// The longest command line, in UTF-16 code units with its terminating zero, that a program is
// started with.
constexpr std::size_t kCommandLineUnits = 4096;

// The call link schemes, in the order they are looked for.
constexpr const char* kCallPrefixes[] = {"sip:", "tel:", "callto:", "tavrin:", "q-lark:", "qlark"};

// The words of the command line with %NAME% references expanded in each word, so that a
// variable's value never adds or splits arguments. False, logged, when the line cannot be split
// or the expanded line would not fit.
bool commandLineWords(const std::string& command, std::vector<std::string>& words) {
    std::vector<std::string> raw;
    if (!ext::split_arguments(command, raw)) {
        KLOG_ERROR("couldn't split command line: unterminated quote");
        return false;
    }
    std::size_t units = 0;
    for (const std::string& word : raw) {
        std::string expanded;
        if (!ext::expand_environment(word, kCommandLineUnits - 1, expanded)) {
            KLOG_ERROR("couldn't expand command line: longer than {} characters",
                       kCommandLineUnits - 1);
            return false;
        }
        units += ext::utf16_length(expanded) + (words.empty() ? 0 : 1);
        if (units > kCommandLineUnits - 1) {
            KLOG_ERROR("couldn't expand command line: longer than {} characters",
                       kCommandLineUnits - 1);
            return false;
        }
        words.push_back(std::move(expanded));
    }
    if (words.empty() || words.front().empty()) {
        KLOG_ERROR("couldn't create process: empty command line");
        return false;
    }
    return true;
}

}  // namespace

void Dispatcher::execute(const rpc::Message& request) {
    rpc::Result result;
    const std::string command = request.getApp(result);
    if (!result) {
        KLOG_ERROR("couldn't get 'app' field: {}", result.text);
        sendError(request, reason::kInvalidParameter);
        return;
    }
    KLOG_INFO("launching app: {}", command);
    std::vector<std::string> argv;
    if (!commandLineWords(command, argv))
        return;
    int error = 0;
    if (ext::spawn_detached(argv, &error) != 0)
        KLOG_ERROR("couldn't create process, rcode {}", error);
}

void Dispatcher::commandLineArgs(const rpc::Message& message) {
    std::string text;
    for (const nlohmann::json& arg : rpc::Message::getStringList(message.getMsgData(), "args"))
        if (arg.is_string())
            text += arg.get<std::string>();
    if (text.empty())
        return;
    for (const char* prefix : kCallPrefixes) {
        const std::size_t found = text.find(prefix);
        if (found == std::string::npos)
            continue;
        const std::string number =
            decodePhoneNumber(text.substr(found + std::char_traits<char>::length(prefix)));
        if (number.empty())
            return;
        rpc::Message event = makeEvent("hotkey", {{"action", "call"}, {"number", number}});
        event.setRequiredList({"q-lark", "palvane"});
        outgoing.pushMove(event);
        return;
    }
}

}  // namespace kvl
