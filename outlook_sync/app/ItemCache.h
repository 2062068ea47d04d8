#pragma once

// The synchronisation program's cache of the user's items, per message store: the calendar items
// that matter now (not yet ended, starting within 14 days) and every contact. A refresh pass reads
// the stores through the MAPI layer, compares what it read with the cache, hands Korvel the
// differences as change events and replaces the cache. The first completed pass of the process
// only fills the cache. A settings file that the Outlook add-in writes excludes calendar folders.
//
// Used on the caching thread only; the MAPI session and the stores are made on it and kept for
// the life of the process: once made, the loader is never made again, and once stores were found
// the list is not read again (a store added to the profile later is seen after a restart).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/mapi/Loader.h"

namespace kvl {

struct StoreAppointments {
    std::unordered_map<std::string, Appointment> items;
    // Items that change notifications marked since the store's last refresh.
    std::unordered_set<std::string> changedIds;
};

class ItemCache {
  public:
    using Send = std::function<void(std::string)>;
    using LoaderFactory = std::function<std::unique_ptr<mapi::Loader>()>;
    // FILETIME ticks of the current moment.
    using Clock = std::function<std::uint64_t()>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // What a pass came to.
    enum class PassResult { NoMapi, Completed };

    // send takes every change event; clock, when given, stands for the system clock in the time
    // window and the folder queries.
    ItemCache(Send send, LoaderFactory makeLoader, Clock clock = {});

    // One pass: the loader and the stores made when missing (at most every 5 s), then every store
    // whose notifications are registered refreshed. NoMapi when the loader or the stores are
    // still missing. A store with a folder that cannot be read keeps what its cache held of that
    // kind of item, nothing is sent for it, and the pass goes on (a read that failed is not an
    // empty folder: its items must not turn into deletions); an exception that still leaves the
    // pass (a failed allocation) leaves the stores refreshed before with their new contents.
    PassResult refresh();

    void loadFolderExceptions();
    void refreshAppointments(const std::shared_ptr<mapi::Store>& store);
    void refreshContacts(const std::shared_ptr<mapi::Store>& store);
    // A notified change of the item: the next pass reports it as modified if it is still there.
    void recordItemChange(const std::string& storeId, const std::string& itemId);
    bool isExcluded(const std::string& storeId, const std::optional<std::string>& folderName) const;

    // The event types of an item kind's changes, and the member that carries their records.
    struct ChangeEvents {
        const char* added;
        const char* modified;
        const char* deleted;
        const char* key;
    };

    // The usage event's data of the last completed pass.
    nlohmann::json statistics() const;

    // Answers to Korvel's requests: the "msgdata" of each reply.
    nlohmann::json allAppointments(std::int32_t start, std::int32_t limit) const;
    nlohmann::json allContacts() const;
    nlohmann::json searchContacts(const std::string& substring, std::int32_t limit) const;
    nlohmann::json localContact(const std::string& number) const;
    nlohmann::json allFolders() const;

    // The folder of the add-in's settings file.
    std::string settingsFolder;
    std::unique_ptr<mapi::Loader> loader;
    std::vector<std::shared_ptr<mapi::Store>> stores;
    bool excludeNewFolders = false;
    // store entry id -> folder display name -> excluded
    std::unordered_map<std::string, std::unordered_map<std::string, bool>> folderExceptions;
    std::unordered_map<std::string, StoreAppointments> appointmentCache;
    // store entry id -> contact entry id -> contact
    std::unordered_map<std::string, std::unordered_map<std::string, Contact>> contactCache;
    SteadyTime lastLoaderAttempt{};
    SteadyTime lastStoresAttempt{};
    SteadyTime lastRefresh{};
    bool initialRefreshDone = false;

    std::uint64_t syncCount = 0;
    std::int64_t syncDurationMs = 0;
    std::int64_t cpuTimeMs = 0;
    std::uint32_t storeCount = 0;
    std::uint32_t appointmentFolderCount = 0;
    std::uint32_t appointmentFolderSkippedCount = 0;
    std::uint32_t appointmentCount = 0;
    std::uint32_t contactCount = 0;

  private:
    // The steps of a pass: the loader and the stores made when missing and their pause is over,
    // then every advised store refreshed, the pass timed.
    void makeLoaderWhenDue();
    void openStoresWhenDue();
    void refreshStores();
    // The store's items from its default folder and the child folders of the item kind (calendar
    // folders that are not excluded), counted, appointments in start order and contacts in subject
    // order; nothing when it has no default folder or one of these folders cannot be read.
    std::optional<std::vector<Appointment>> readAppointments(mapi::Store& store,
                                                             const std::string& storeId);
    std::optional<std::vector<Contact>> readContacts(mapi::Store& store);

    std::uint64_t nowTicks() const;
    // One event for each kind of change that has records.
    void sendChanges(const ChangeEvents& events, nlohmann::json added, nlohmann::json modified,
                     nlohmann::json deleted);
    void sendEvent(const char* type, const char* key, nlohmann::json records);

    Send send_;
    LoaderFactory makeLoader_;
    Clock clock_;
};

// The period; in builds with the test seams divided by the environment's KORVEL_SYNC_TIME_DIVISOR
// (a whole number, read once) when that is set, so that tests see the schedule in a fraction of
// its time.
std::chrono::nanoseconds scaledPeriod(std::chrono::nanoseconds period);

// The process's kernel plus user CPU time in milliseconds.
std::int64_t getProcessCpuTimeMs();

// Lower-cases a text with the process locale: byte by byte (ASCII capitals only) or, with
// wholeCharacters, as the locale library converts it (non-ASCII capitals too).
std::string lowerCased(const std::string& text, bool wholeCharacters);

}  // namespace kvl
