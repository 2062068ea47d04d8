#include "service/websocket/Hotkeys.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "config/Config.h"
#include "ext/Clock.h"
#include "ext/Exception.h"
#include "ext/clipboard/SelectedText.h"
#include "ext/hotkey/Hotkey.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Strings.h"
#include "service/websocket/worker/MessageVocabulary.h"
#include "utils/Utils.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

using json = nlohmann::json;

constexpr const char* kSettingKey = "hotkeys";
constexpr const char* kCallAction = "call";
// The legacy desktop client's hotkey, the default of the "call" binding.
constexpr const char* kLegacySettingsKey = "Software\\Tavrin\\Dastrel\\Settings";
constexpr const char* kLegacyShortcutValue = "shortcut";
constexpr std::int64_t kSelectionDelayMs = 250;
constexpr std::size_t kMaxSelectionBytes = 511;
constexpr int kPlatformError = -10;

std::string defaultCallKey() {
    std::string shortcut;
    try {
        shortcut = toUpper(ext::reg_get_string(ext::RegRoot::CurrentUser, kLegacySettingsKey,
                                               kLegacyShortcutValue));
    } catch (...) {
        // No legacy client, or one that never stored a hotkey.
    }
    if (shortcut == "CTRL")
        return "CTRL+1";
    if (shortcut == "SHIFT-ALT")
        return "SHIFT+ALT+1";
    return shortcut.empty() ? "F11" : shortcut;
}

json objectMember(const json& setting, const char* name) {
    return rpc::asObject(rpc::fieldOrNull(setting, name));
}

// The applications the event of an action requires, in the order they are tried.
std::vector<std::string> requiredApplications(const std::string& action,
                                              const std::string& requirement) {
    if (action == kCallAction) {
        if (requirement.empty() || requirement == "q-lark")
            return {"q-lark", "palvane"};
        return {requirement, "q-lark"};
    }
    return {requirement.empty() ? std::string("palvane") : requirement};
}

}  // namespace

Hotkeys::Hotkeys(EventSink sink, cfg::LiveConfig* settings)
    : sink_(std::move(sink)), settings_(settings ? *settings : cfg::liveConfig()) {
    resetHotkeys();
}

Hotkeys::~Hotkeys() {
    stopping_ = true;
    // A trigger runs with the platform's action list locked, and withdrawing an action takes that
    // lock: once this returns, no trigger is under way here and none can start.
    std::lock_guard<std::mutex> guard(registrationMutex_);
    for (const auto& keys : registered_)
        ext_clearhotkey(keys.data());
    registered_.clear();
    // tasks_ goes first of the members: it stops and waits for the running selection reads.
}

json Hotkeys::defaultSetting() {
    return json{{"actions", {{kCallAction, defaultCallKey()}}}, {"requirements", json::object()}};
}

json Hotkeys::storedSetting() {
    return cfg::getFrom<cfg::json>(settings_, kSettingKey, defaultSetting());
}

std::vector<std::int32_t> Hotkeys::keyCodes(const std::string& hotkey) {
    std::vector<std::int32_t> codes;
    for (const std::string& name : splitString(hotkey, '+'))
        codes.push_back(keyCodeByName(toUpper(name)));
    codes.push_back(0);
    return codes;
}

void Hotkeys::resetHotkeys() {
    KLOG_INFO("resetting hotkeys");
    std::lock_guard<std::mutex> registration(registrationMutex_);
    TextMap oldKeysByAction;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        oldKeysByAction = std::move(keysByAction_);
        keysByAction_.clear();
        actionByKeys_.clear();
        requirementByAction_.clear();
    }
    unregisterAll(oldKeysByAction);

    const json setting = storedSetting();
    const json actions = objectMember(setting, "actions");
    const json requirements = objectMember(setting, "requirements");
    TextMap requirementByAction, actionByKeys, keysByAction;
    // In the order of the action names: of two actions with one hotkey the last one wins.
    for (const auto& [action, value] : actions.items()) {
        const std::string keys = toUpper(jsonToString(value));
        requirementByAction[action] = jsonToString(rpc::fieldOrNull(requirements, action));
        actionByKeys[keys] = action;
        keysByAction[action] = keys;
    }
    registerAll(keysByAction);

    std::lock_guard<std::mutex> guard(mutex_);
    requirementByAction_ = std::move(requirementByAction);
    actionByKeys_ = std::move(actionByKeys);
    keysByAction_ = std::move(keysByAction);
}

void Hotkeys::unregisterAll(const TextMap& keysByAction) {
    for (const auto& [action, keys] : keysByAction) {
        if (keys.empty())
            continue;
        const std::vector<std::int32_t> codes = keyCodes(keys);
        // A list the platform refused, or one of two actions with the same keys, has no
        // registration of this object to withdraw.
        if (registered_.erase(codes) == 0)
            continue;
        KLOG_TRACE("unsetting hotkey '{}'", keys);
        if (const int rc = ext_clearhotkey(codes.data()); rc < 0)
            KLOG_ERROR("couldn't unset hotkey '{}', rcode {}", keys, rc);
    }
}

void Hotkeys::registerAll(const TextMap& keysByAction) {
    for (const auto& [action, keys] : keysByAction) {
        if (keys.empty())
            continue;
        const std::vector<std::int32_t> codes = keyCodes(keys);
        KLOG_TRACE("setting hotkey '{}'", keys);
        // An unknown name would end the list early and bind what comes before it.
        const bool complete = std::find(codes.begin(), codes.end(), 0) == codes.end() - 1;
        const int rc = complete ? ext_sethotkey(codes.data(), &Hotkeys::trigger, this) : -1;
        if (rc < 0)
            KLOG_ERROR("couldn't set hotkey '{}', rcode {}", keys, rc);
        else
            registered_.insert(codes);
    }
}

rpc::Message Hotkeys::setHotkey(const rpc::Message& request) {
    const json setting = storedSetting();
    json actions = objectMember(setting, "actions");
    json requirements = objectMember(setting, "requirements");
    const json msgdata = request.getMsgData();

    rpc::JsonMap hotkeys;
    const rpc::Result read = rpc::readObject(msgdata, "hotkeys", hotkeys);
    if (!read.ok()) {
        KLOG_WARN("sethotkey: {}", read.text);
        return makeErrorResponse(request, "invalid_hotkeys_field");
    }
    // Bindings are only added or replaced; an empty hotkey text switches one off.
    for (const auto& [action, keys] : hotkeys)
        actions[action] = keys;
    for (const auto& [action, application] : rpc::getObjectValue(msgdata, "require"))
        requirements[action] = application;

    settings_.set(kSettingKey, json{{"actions", actions}, {"requirements", requirements}});
    resetHotkeys();
    return rpc::Message();
}

rpc::Message Hotkeys::getHotkey(const rpc::Message& request) {
    json bindings = json::object();
    const json actions = objectMember(storedSetting(), "actions");
    for (const auto& [action, keys] : actions.items()) {
        if (keys.is_string())
            bindings[action] = keys;
    }
    return makeResponse(request, std::move(bindings), "gethotkey");
}

void Hotkeys::trigger(const std::int32_t* keys, void* context) {
    static_cast<Hotkeys*>(context)->onHotkey(keys);
}

void Hotkeys::onHotkey(const std::int32_t* keys) {
    std::string hotkey;
    for (const std::int32_t* code = keys; code && *code != 0; ++code) {
        std::string name = keyNameByCode(*code);
        if (name.empty())
            name = fmt::format("UNKNOWN_{:#x}", *code);
        hotkey += (hotkey.empty() ? "" : "+") + name;
    }
    KLOG_INFO("hotkey '{}' triggered", hotkey);
    if (stopping_) {
        KLOG_DEBUG("hotkey '{}' ignored: the hotkeys are shutting down", hotkey);
        return;
    }

    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = actionByKeys_.find(hotkey);
    if (found == actionByKeys_.end()) {
        KLOG_ERROR("couldn't find hotkey action for keys '{}'", hotkey);
        return;
    }
    const std::string action = found->second;
    rpc::Event event = makeEvent("hotkey", json{{"action", action}});
    const std::string requirement = requirementByAction_[action];
    if (!requirement.empty())
        KLOG_INFO("found requirement for action '{}', which is '{}'", action, requirement);
    const std::vector<std::string> required = requiredApplications(action, requirement);
    if (required.size() == 1)
        event.setRequired(required.front());
    else
        event.setRequiredList(required);

    if (action == kCallAction) {
        tasks_.push([this, event = std::move(event)](const std::atomic<bool>& stop) mutable {
            dialSelection(std::move(event), stop);
        });
    } else {
        sink_(event);
    }
}

void Hotkeys::dialSelection(rpc::Event event, const std::atomic<bool>& stop) {
    LogScopeGuard scope("call");
    // The user's fingers leave the keys first.
    sleepUnlessStopped(kSelectionDelayMs, stop);
    if (stop)
        return;
    try {
        std::string text = getSelectedText();
        if (text.empty())
            throw ext::Exception("platform api returned error {}", kPlatformError);
        if (text.size() > kMaxSelectionBytes)
            text.resize(kMaxSelectionBytes);
        event.value()["msgdata"]["number"] = decodePhoneNumber(text);
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't get selected text: {}", e.what());
    }
    if (!stop)
        sink_(event);
}

}  // namespace kvl
