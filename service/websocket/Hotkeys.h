#pragma once

// Global hotkeys of the web applications: named actions bound to key combinations of the user's
// desktop. A pressed combination becomes an "E_KORVEL" event of type "hotkey" naming the action,
// for the application the binding requires. The action "call" first reads the text selected in
// the focused window and adds it to the event as the phone number to dial.
//
// The bindings live in the setting "hotkeys": {"actions": {action: hotkey text}, "requirements":
// {action: application name}}. A hotkey text is key names of the key-name table joined by "+"
// ("CTRL+1", "SHIFT+ALT+1", "F11"), all but the last one modifiers; case does not matter.
//
// Threads: the commands and resetHotkeys run on the caller's thread (the service loop), triggers
// on the platform's hotkey thread, the reads of the selection on threads of the object's own task
// queue. The sink is called from the latter two and must be safe to call from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/TaskQueue.h"
#include "utils/rpc/Message.h"

namespace cfg {
class LiveConfig;
}

namespace kvl {

class Hotkeys {
  public:
    using EventSink = std::function<void(const rpc::Event&)>;

    // Registers the bindings stored in the settings (null: the main settings) at once.
    explicit Hotkeys(EventSink sink, cfg::LiveConfig* settings = nullptr);
    // Withdraws this object's registrations from the platform (a trigger under way is waited for;
    // none starts afterwards), then waits for running selection reads; their events are dropped.
    ~Hotkeys();
    Hotkeys(const Hotkeys&) = delete;
    Hotkeys& operator=(const Hotkeys&) = delete;

    // Re-reads the setting and registers every binding again; a binding the platform refuses is
    // logged and never triggers.
    void resetHotkeys();

    // "sethotkey": msgdata "hotkeys" (object, action -> hotkey text) and optionally "require"
    // (object, action -> application) are merged into the stored bindings, which are registered
    // again. An empty message on success; the error reply "invalid_hotkeys_field" when "hotkeys"
    // is not an object (nothing changes then).
    rpc::Message setHotkey(const rpc::Message& request);

    // "gethotkey": the reply whose msgdata holds every stored binding whose hotkey is a text, as
    // stored, and "type": "gethotkey".
    rpc::Message getHotkey(const rpc::Message& request);

    // A trigger of the platform with the 0-terminated key codes of the combination.
    void onHotkey(const std::int32_t* keys);

    // The task of the action "call": the event gets the selected text as "number", then goes to
    // the sink unless the stop flag is set.
    void dialSelection(rpc::Event event, const std::atomic<bool>& stop);

    // The setting used when there is none: "call" on the key of the legacy desktop client's
    // setting, "F11" without one.
    static nlohmann::json defaultSetting();

  private:
    using TextMap = std::unordered_map<std::string, std::string>;

    static void trigger(const std::int32_t* keys, void* context);
    // The 0-terminated key codes of a hotkey text (0 for a name the table lacks).
    static std::vector<std::int32_t> keyCodes(const std::string& hotkey);
    nlohmann::json storedSetting();
    void registerAll(const TextMap& keysByAction);
    void unregisterAll(const TextMap& keysByAction);

    std::mutex mutex_;  // the three maps
    TextMap requirementByAction_;
    TextMap actionByKeys_;
    TextMap keysByAction_;
    EventSink sink_;
    cfg::LiveConfig& settings_;
    // The key lists the platform accepted from this object (touched by resets and the destructor).
    std::mutex registrationMutex_;
    std::set<std::vector<std::int32_t>> registered_;
    std::atomic<bool> stopping_{false};
    TaskQueue tasks_{10};
};

}  // namespace kvl
