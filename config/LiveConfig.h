#pragma once

// A JSON settings file that lives while the program runs. Any thread may read a setting with a
// default (a missing setting stores the default), change it, and register a callback that hears of
// edits made to the file by other programs. Changes reach the disk on the object's own thread
// within about a second (or at once with flush), each save replacing the file atomically and then
// its ".backup" twin, so that settings are never lost to a crash or a spoiled file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace cfg {

using json = nlohmann::json;

// The settings files: one object per file and per process. Any other value means Main.
enum ConfigType : int {
    Main = 0,        // "kvlsettings.json": the per-user instance, GUI, workers, reporting
    Watchdog = 1,    // "kwdsettings.json"
    Dispatcher = 2,  // "dissettings.json"
};

class LiveConfig {
  public:
    virtual ~LiveConfig() = default;

    // A copy of the value stored under key. A missing key, or one stored as null, stores the
    // default (as set does) and gives it back. Never throws.
    virtual json get(const std::string& key, const json& defaultValue) = 0;

    // Stores a copy of value under key and marks the settings for saving; always counts as a
    // change, also when the value was stored already. Writes nothing itself and calls no callback.
    // Never throws.
    virtual void set(const std::string& key, const json& value) = 0;

    // Registers callback for context (callers pass their own address). Callbacks run on the
    // "liveconfig" thread after another program changed the file's content, once per change,
    // one after another in ascending order of context, with none of the object's locks held; they
    // may call every operation, this one included. An empty callback removes the entry; once that
    // call returns, the callback is not running (unless the removal is made from inside the
    // callback itself) and is never called again. A second non-empty callback for a registered
    // context throws ext::Exception "duplicate change function for context 0x..." and keeps the
    // first.
    virtual void setChangeCallback(std::uint64_t context, std::function<void()> callback) = 0;

    // Saves pending changes at once on the calling thread; nothing when none are pending.
    virtual void flush() = 0;
};

// The settings object of a file, created on first use (concurrent first callers wait for one
// construction) and saved once more when the process exits. A failure to create it (the writable
// folder cannot be found, a thread cannot start) throws, and the next call tries again.
LiveConfig& liveConfig();  // the main settings
LiveConfig& liveConfigOf(ConfigType type);

// The file name of a settings file in the writable folder.
std::string configFileName(ConfigType type);

// The settings of a settings file read once, as the live settings read theirs, for a program that
// only looks at another's file: nothing is written, watched or kept. A text that is empty, or that
// is not a JSON object (parsed strictly, with bounded nesting), gives an empty object (logged);
// std::nullopt when the file cannot be read.
std::optional<json> readSettingsFile(const std::string& path);

}  // namespace cfg
