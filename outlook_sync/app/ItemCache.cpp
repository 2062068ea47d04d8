#include "outlook_sync/app/ItemCache.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <locale>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/locale/conversion.hpp>

#include "ext/file/FileContent.h"
#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/app/SyncUsageReporter.h"
#include "utils/Singleton.h"
#include "utils/rpc/JsonFields.h"
#include "utils/rpc/JsonText.h"

namespace kvl {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kAttemptPause = 5s;
constexpr std::int64_t kWindowSeconds = 1'209'600;  // 14 days
constexpr LONG kQueryLimit = 10000;
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ULL;
constexpr const char* kCalendarClass = "IPM.Appointment";
constexpr const char* kContactClass = "IPM.Contact";
constexpr ItemCache::ChangeEvents kAppointmentEvents{"new_appointments", "modified_appointments",
                                                     "deleted_appointments", "appointments"};
constexpr ItemCache::ChangeEvents kContactEvents{"new_contacts", "modified_contacts",
                                                 "deleted_contacts", "contacts"};

std::string timeText(ItemTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    const std::time_t whole = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", utc);
}

std::int64_t wholeSeconds(ItemTime time) {
    return std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
}

template <class Duration>
std::string durationText(Duration elapsed) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
}

// What a store's read comes to when one of its folders cannot be read: nothing, so that its cached
// items stay and none of them is reported as deleted.
std::nullopt_t keptAsCached(const char* items) {
    SYNC_WARN("A folder cannot be read: the store's {} stay as they were", items);
    return std::nullopt;
}

// The folder's child folders (none when it has none); nothing when they cannot be read (the
// query logs why).
std::optional<std::vector<mapi::FolderRow>> childrenOf(mapi::Folder& folder) {
    std::vector<mapi::FolderRow> children;
    if (folder.queryChildren(children).failed())
        return std::nullopt;
    return children;
}

// The JSON value of a whole file; throws std::runtime_error saying why when the file cannot be
// read or its text does not parse.
json readJsonFile(const std::string& path) {
    const std::optional<std::string> text = ext::read_file(path);
    if (!text)
        throw std::runtime_error("couldn't open '" + path + "'");
    json value;
    if (const rpc::Result parsed = rpc::parseJson(*text, value); parsed.code != 0)
        throw std::runtime_error(parsed.text);
    return value;
}

// The elements of a member walked as an array: an array's elements, an object's values, a single
// value as itself; none when missing.
std::vector<json> elementsOf(const json& object, std::string_view name) {
    const json& member = rpc::fieldOrNull(object, name);
    std::vector<json> elements;
    if (member.is_null())
        return elements;
    if (member.is_array() || member.is_object()) {
        for (const json& element : member)
            elements.push_back(element);
    } else {
        elements.push_back(member);
    }
    return elements;
}

// The child folder of the row when it opens and holds items of the message class; none (the log
// says why) otherwise.
mapi::Folder openChildFolder(mapi::Store& store, const mapi::FolderRow& child,
                             const std::string& messageClass, const char* otherClass) {
    mapi::Folder folder = store.openFolder(child.entryId);
    if (!folder) {
        SYNC_ERROR("Couldn't open folder");
        return {};
    }
    if (folder.queryMessageClass() != messageClass) {
        SYNC_INFO("{}", otherClass);
        return {};
    }
    return folder;
}

// What a store's calendar items of this pass are against its cache: the items in the time window
// by id (the first read of each id), those of them that are new or changed (pointing into the
// items read), and the cached ones that are gone.
struct AppointmentChanges {
    std::unordered_map<std::string, Appointment> current;
    std::vector<const Appointment*> added;
    std::vector<const Appointment*> modified;
    std::vector<Appointment> deleted;
};

// `read` in start order; `now` in seconds since 1970. An item that a change notification marked
// counts as modified even when its fields are the same.
AppointmentChanges compareAppointments(const std::vector<Appointment>& read,
                                       const StoreAppointments& old, std::int64_t now) {
    AppointmentChanges changes;
    for (const Appointment& a : read) {
        if (wholeSeconds(a.end) < now || wholeSeconds(a.start) > now + kWindowSeconds)
            continue;
        SYNC_DEBUG("{} - {} '{}' {} {} {} {}", timeText(a.start), timeText(a.end), a.subject,
                   importanceName(a.importance), sensitivityName(a.sensitivity),
                   busyStatusName(a.busyStatus), a.allDayEvent ? "allDayEvent" : "");
        if (!changes.current.emplace(a.id, a).second)
            continue;
        const auto cached = old.items.find(a.id);
        if (cached == old.items.end())
            changes.added.push_back(&a);
        else if (old.changedIds.count(a.id) != 0 || a.differs(cached->second))
            changes.modified.push_back(&a);
    }
    for (const auto& [id, appointment] : old.items)
        if (changes.current.count(id) == 0)
            changes.deleted.push_back(appointment);
    return changes;
}

// The same for contacts, which have no window; the new, changed and gone ones as their records.
struct ContactChanges {
    std::unordered_map<std::string, Contact> current;
    json added = json::array();
    json modified = json::array();
    json deleted = json::array();
};

ContactChanges compareContacts(const std::string& storeId, const std::vector<Contact>& read,
                               const std::unordered_map<std::string, Contact>& old) {
    ContactChanges changes;
    for (const Contact& c : read) {
        if (!changes.current.emplace(c.EntryId, c).second)
            continue;
        const auto cached = old.find(c.EntryId);
        if (cached == old.end())
            changes.added.push_back(contactToJson(storeId, c));
        else if (c.differs(cached->second))
            changes.modified.push_back(contactToJson(storeId, c));
    }
    for (const auto& [id, contact] : old)
        if (changes.current.count(id) == 0)
            changes.deleted.push_back(contactToJson(storeId, contact));
    return changes;
}

template <class List>
json appointmentRecords(const std::string& storeId, const List& list) {
    json array = json::array();
    for (const auto& item : list) {
        if constexpr (std::is_pointer_v<std::decay_t<decltype(item)>>)
            array.push_back(appointmentToJson(storeId, *item));
        else
            array.push_back(appointmentToJson(storeId, item));
    }
    return array;
}

}  // namespace

std::chrono::nanoseconds scaledPeriod(std::chrono::nanoseconds period) {
#ifdef KORVEL_TEST_SEAMS
    static const long divisor = [] {
        const char* text = std::getenv("KORVEL_SYNC_TIME_DIVISOR");
        const long value = text ? std::strtol(text, nullptr, 10) : 1;
        return value > 1 ? value : 1L;
    }();
    return period / divisor;
#else
    return period;
#endif
}

std::int64_t getProcessCpuTimeMs() {
    timespec used{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return 0;
    return static_cast<std::int64_t>(used.tv_sec) * 1000 + used.tv_nsec / 1'000'000;
}

std::string lowerCased(const std::string& text, bool wholeCharacters) {
    const std::locale locale;
    if (wholeCharacters && std::has_facet<boost::locale::converter<char>>(locale))
        return boost::locale::to_lower(text, locale);
    std::string lowered = text;
    const auto& ctype = std::use_facet<std::ctype<char>>(locale);
    for (char& c : lowered)
        c = static_cast<unsigned char>(c) < 0x80 ? ctype.tolower(c) : c;
    return lowered;
}

ItemCache::ItemCache(Send send, LoaderFactory makeLoader, Clock clock)
    : send_(std::move(send)), makeLoader_(std::move(makeLoader)), clock_(std::move(clock)) {}

std::uint64_t ItemCache::nowTicks() const {
    if (clock_)
        return clock_();
    return static_cast<std::uint64_t>(fileTimeTicksNow()) + kUnixEpochTicks;
}

ItemCache::PassResult ItemCache::refresh() {
    storeCount = 0;
    appointmentFolderCount = 0;
    appointmentFolderSkippedCount = 0;
    appointmentCount = 0;
    contactCount = 0;
    makeLoaderWhenDue();
    openStoresWhenDue();
    if (!loader || stores.empty())
        return PassResult::NoMapi;

    SYNC_INFO("Refreshing cache ({} since the last refresh)",
              fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::steady_clock::now() - lastRefresh)));
    ++syncCount;
    loadFolderExceptions();
    refreshStores();
    return PassResult::Completed;
}

void ItemCache::makeLoaderWhenDue() {
    if (loader ||
        std::chrono::steady_clock::now() - lastLoaderAttempt < scaledPeriod(kAttemptPause))
        return;
    SYNC_INFO("Creating loader ({} since last attempt)",
              durationText(std::chrono::steady_clock::now() - lastLoaderAttempt));
    try {
        loader = makeLoader_();
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't create loader: {}", e.what());
        Singleton<SyncUsageReporter>::instance().reportLoaderFailedOnce(e.what());
    }
    lastLoaderAttempt = std::chrono::steady_clock::now();
}

void ItemCache::openStoresWhenDue() {
    if (!loader || !stores.empty() ||
        std::chrono::steady_clock::now() - lastStoresAttempt < scaledPeriod(kAttemptPause))
        return;
    SYNC_INFO("Loading stores ({} since last attempt)",
              durationText(std::chrono::steady_clock::now() - lastStoresAttempt));
    try {
        stores = loader->getStores();
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't open stores: {}", e.what());
        Singleton<SyncUsageReporter>::instance().reportErrorOnce(SyncError::StoreUnavailable,
                                                                 e.what());
    }
    lastStoresAttempt = std::chrono::steady_clock::now();
}

void ItemCache::refreshStores() {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t startedCpu = getProcessCpuTimeMs();
    SYNC_INFO("{} stores", stores.size());
    for (const auto& store : stores) {
        ++storeCount;
        if (store->isAdvised()) {
            refreshAppointments(store);
            refreshContacts(store);
        }
    }
    initialRefreshDone = true;
    lastRefresh = std::chrono::steady_clock::now();
    syncDurationMs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(lastRefresh - started).count() /
        1'000'000;
    cpuTimeMs = std::max<std::int64_t>(0, getProcessCpuTimeMs() - startedCpu);
    SYNC_INFO("Cache refresh took {}",
              fmt::format("{}", std::chrono::milliseconds(syncDurationMs)));
}

void ItemCache::loadFolderExceptions() {
    namespace fs = std::filesystem;
    std::error_code error;
    std::string path = settingsFolder + "/event_folders.json";
    if (!fs::exists(fs::symlink_status(path, error))) {
        path = settingsFolder + "/settings.json";
        if (!fs::exists(fs::status(path, error)))
            return;
    }

    std::map<std::string, std::string> storeIdsByName;
    for (const auto& store : stores) {
        const std::string name = store->getName();
        if (name.empty()) {
            SYNC_WARN("Store doesn't have a name");
            continue;
        }
        SYNC_INFO("Store '{}'", name);
        storeIdsByName.emplace(name, store->getEntryId());
    }

    try {
        folderExceptions.clear();
        SYNC_INFO("Loading folder exceptions");
        const json settings = readJsonFile(path);
        if (!settings.is_object()) {
            SYNC_INFO("Folder exceptions file is empty");
            return;
        }
        const bool sync = jsonToBool(rpc::fieldOrNull(settings, "sync_new_event_folders"));
        excludeNewFolders = !sync;
        SYNC_INFO("Syncing new event folders: {}", sync ? "true" : "false");
        for (const json& entry : elementsOf(settings, "event_folders")) {
            const std::string storeName = rpc::getStringValue(entry, "store_name");
            const std::string name = rpc::getStringValue(entry, "name");
            if (storeName.empty() || name.empty())
                continue;
            const json& synced = rpc::fieldOrNull(entry, "is_synced");
            const bool isSynced = synced.is_null() ? sync : jsonToBool(synced);
            const auto store = storeIdsByName.find(storeName);
            if (store == storeIdsByName.end()) {
                SYNC_WARN("Unknown store name '{}'", storeName);
                continue;
            }
            if (!isSynced)
                SYNC_INFO("Folder '{}' will be excluded from sync", name);
            folderExceptions[store->second][name] = !isSynced;
        }
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't load folder exceptions file: {}", e.what());
        Singleton<SyncUsageReporter>::instance().reportErrorOnce(SyncError::SettingsFile, e.what());
    }
}

bool ItemCache::isExcluded(const std::string& storeId,
                           const std::optional<std::string>& folderName) const {
    if (!folderName)
        return excludeNewFolders;
    const auto store = folderExceptions.find(storeId);
    if (store != folderExceptions.end()) {
        const auto folder = store->second.find(*folderName);
        if (folder != store->second.end())
            return folder->second;
    }
    return excludeNewFolders;
}

void ItemCache::refreshAppointments(const std::shared_ptr<mapi::Store>& store) {
    const std::string storeId = store->getEntryId();
    StoreAppointments& old = appointmentCache[storeId];
    const std::optional<std::vector<Appointment>> read = readAppointments(*store, storeId);
    if (!read)
        return;
    const std::int64_t now =
        static_cast<std::int64_t>((nowTicks() - kUnixEpochTicks) / kFileTimeTicksPerSecond);
    AppointmentChanges changes = compareAppointments(*read, old, now);
    SYNC_INFO("{} new items, {} modified, {} deleted", changes.added.size(),
              changes.modified.size(), changes.deleted.size());
    old.changedIds.clear();
    if (initialRefreshDone)
        sendChanges(kAppointmentEvents, appointmentRecords(storeId, changes.added),
                    appointmentRecords(storeId, changes.modified),
                    appointmentRecords(storeId, changes.deleted));
    old.items = std::move(changes.current);
}

std::optional<std::vector<Appointment>> ItemCache::readAppointments(mapi::Store& store,
                                                                    const std::string& storeId) {
    mapi::Folder calendar = store.openDefaultFolder(mapi::CalendarFolder);
    if (!calendar) {
        SYNC_INFO("No default calendar folder");
        return std::nullopt;
    }
    ++appointmentFolderCount;
    const std::optional<std::string> calendarName = calendar.getName();
    const bool calendarExcluded = isExcluded(storeId, calendarName);

    SYNC_INFO("Querying child calendar folders");
    const std::optional<std::vector<mapi::FolderRow>> children = childrenOf(calendar);
    if (!children)
        return keptAsCached("appointments");
    SYNC_INFO("Querying appointments");
    const mapi::Folder::Clock clock = [this] { return nowTicks(); };
    std::vector<Appointment> read;
    if (!calendarExcluded) {
        if (calendar.queryAppointments(0, kQueryLimit, read, clock).failed())
            return keptAsCached("appointments");
    } else if (calendarName) {
        SYNC_INFO("Excluding folder '{}'", *calendarName);
        ++appointmentFolderSkippedCount;
    }
    for (std::size_t i = 0; i < children->size(); ++i) {
        const mapi::FolderRow& child = (*children)[i];
        SYNC_INFO("Child folder {}: '{}' '{}'", i, child.entryId, child.name);
        mapi::Folder folder =
            openChildFolder(store, child, kCalendarClass, "Not a calendar folder");
        if (!folder)
            continue;
        ++appointmentFolderCount;
        if (isExcluded(storeId, child.name)) {
            SYNC_INFO("Excluding folder '{}'", child.name);
            ++appointmentFolderSkippedCount;
            continue;
        }
        SYNC_INFO("Querying child folder appointments");
        if (folder.queryAppointments(0, kQueryLimit, read, clock).failed())
            return keptAsCached("appointments");
    }
    SYNC_INFO("Store has {} appointments", read.size());
    appointmentCount += static_cast<std::uint32_t>(read.size());
    std::stable_sort(read.begin(), read.end(),
                     [](const Appointment& a, const Appointment& b) { return a.start < b.start; });
    return read;
}

void ItemCache::refreshContacts(const std::shared_ptr<mapi::Store>& store) {
    const std::string storeId = store->getEntryId();
    auto& old = contactCache[storeId];
    const std::optional<std::vector<Contact>> read = readContacts(*store);
    if (!read)
        return;
    ContactChanges changes = compareContacts(storeId, *read, old);
    SYNC_INFO("{} new items, {} modified, {} deleted", changes.added.size(),
              changes.modified.size(), changes.deleted.size());
    if (initialRefreshDone)
        sendChanges(kContactEvents, std::move(changes.added), std::move(changes.modified),
                    std::move(changes.deleted));
    old = std::move(changes.current);
}

std::optional<std::vector<Contact>> ItemCache::readContacts(mapi::Store& store) {
    mapi::Folder contacts = store.openDefaultFolder(mapi::ContactsFolder);
    if (!contacts) {
        SYNC_INFO("No default contact folder");
        return std::nullopt;
    }
    SYNC_INFO("Querying child contact folders");
    const std::optional<std::vector<mapi::FolderRow>> children = childrenOf(contacts);
    if (!children)
        return keptAsCached("contacts");
    SYNC_INFO("Querying contacts");
    std::vector<Contact> read;
    if (contacts.queryContacts(0, kQueryLimit, read).failed())
        return keptAsCached("contacts");
    for (std::size_t i = 0; i < children->size(); ++i) {
        const mapi::FolderRow& child = (*children)[i];
        SYNC_DEBUG("Child folder {}: '{}' '{}'", i, child.entryId, child.name);
        mapi::Folder folder = openChildFolder(store, child, kContactClass, "Not a contact folder");
        if (folder && folder.queryContacts(0, kQueryLimit, read).failed())
            return keptAsCached("contacts");
    }
    SYNC_INFO("Store has {} contacts", read.size());
    contactCount += static_cast<std::uint32_t>(read.size());
    std::stable_sort(read.begin(), read.end(),
                     [](const Contact& a, const Contact& b) { return a.Subject < b.Subject; });
    return read;
}

void ItemCache::recordItemChange(const std::string& storeId, const std::string& itemId) {
    appointmentCache[storeId].changedIds.insert(itemId);
}

void ItemCache::sendEvent(const char* type, const char* key, json records) {
    send_(jsonToText({{"id", makeMessageId()},
                      {"message", "E_OUTLOOK"},
                      {"msgdata", {{"type", type}, {key, std::move(records)}}}}));
}

void ItemCache::sendChanges(const ChangeEvents& events, json added, json modified, json deleted) {
    if (!added.empty())
        sendEvent(events.added, events.key, std::move(added));
    if (!modified.empty())
        sendEvent(events.modified, events.key, std::move(modified));
    if (!deleted.empty())
        sendEvent(events.deleted, events.key, std::move(deleted));
}

json ItemCache::statistics() const {
    const double load =
        syncDurationMs > 0
            ? std::round(static_cast<double>(cpuTimeMs) / static_cast<double>(syncDurationMs) * 100)
            : 0.0;
    return {{"syncCount", syncCount},
            {"syncDurationMs", syncDurationMs},
            {"cpuLoadPercent", load},
            {"storeCount", storeCount},
            {"appointmentFolderCount", appointmentFolderCount},
            {"appointmentFolderSkippedCount", appointmentFolderSkippedCount},
            {"appointmentCount", appointmentCount},
            {"contactCount", contactCount}};
}

json ItemCache::allAppointments(std::int32_t start, std::int32_t limit) const {
    std::vector<std::string> storeIds;
    for (const auto& entry : appointmentCache)
        storeIds.push_back(entry.first);
    std::sort(storeIds.begin(), storeIds.end());
    std::vector<std::pair<const std::string*, const Appointment*>> pairs;
    for (const std::string& storeId : storeIds)
        for (const auto& item : appointmentCache.at(storeId).items)
            pairs.emplace_back(&storeId, &item.second);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.second->start != b.second->start)
            return a.second->start < b.second->start;
        return a.second->subject < b.second->subject;
    });
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const auto& kept, const auto& next) {
                                return kept.second->subject == next.second->subject &&
                                       kept.second->start == next.second->start &&
                                       kept.second->end == next.second->end;
                            }),
                pairs.end());
    json appointments = json::array();
    for (const auto& [storeId, appointment] : pairs) {
        if (start > 0) {
            --start;
            continue;
        }
        if (limit == 0)
            break;
        appointments.push_back(appointmentToJson(*storeId, *appointment));
        --limit;
    }
    return {{"type", "all_appointments"}, {"appointments", std::move(appointments)}};
}

json ItemCache::allContacts() const {
    json contacts = json::array();
    for (const auto& [storeId, items] : contactCache)
        for (const auto& item : items)
            contacts.push_back(contactToJson(storeId, item.second));
    return {{"type", "all_contacts"}, {"contacts", std::move(contacts)}};
}

json ItemCache::searchContacts(const std::string& substring, std::int32_t limit) const {
    // The substring is lowered as the fields are, so that a non-ASCII capital finds its word.
    const std::string wanted = lowerCased(substring, true);
    std::int32_t allowed = wanted.empty() ? 0 : std::max(limit, 10);
    json contacts = json::array();
    for (const auto& [storeId, items] : contactCache) {
        for (const auto& item : items) {
            if (allowed <= 0)
                break;
            const Contact& c = item.second;
            const json record = contactToJson(storeId, c);
            std::string joined;
            for (const char* key : {"name", "email1", "email2", "email3", "workTelephone",
                                    "workTelephone2", "workFax", "homeTelephone", "homeTelephone2",
                                    "homeFax", "carTelephone", "mobileTelephone", "otherTelephone"})
                joined += record[key].get<std::string>();
            if (lowerCased(joined, true).find(wanted) != std::string::npos) {
                contacts.push_back(record);
                --allowed;
            }
        }
    }
    return {{"type", "search_contacts"}, {"contacts", std::move(contacts)}};
}

json ItemCache::localContact(const std::string& number) const {
    const std::string wanted = filterPhoneNumber(lowerCased(number, false), false);
    if (!wanted.empty()) {
        for (const auto& [storeId, items] : contactCache) {
            for (const auto& item : items) {
                const Contact& c = item.second;
                for (const std::string* field :
                     {&c.BusinessTelephoneNumber, &c.Business2TelephoneNumber,
                      &c.HomeTelephoneNumber, &c.Home2TelephoneNumber, &c.CarTelephoneNumber,
                      &c.MobileTelephoneNumber, &c.OtherTelephoneNumber})
                    if (filterPhoneNumber(*field, false) == wanted)
                        return {{"type", "get_local_contact"},
                                {"contact", contactToJson(storeId, c)}};
            }
        }
    }
    return {{"type", "get_local_contact"}, {"contact", json::object()}, {"error", "notfound"}};
}

json ItemCache::allFolders() const {
    json folders = json::array();
    for (const auto& [storeId, names] : folderExceptions)
        for (const auto& [name, excluded] : names)
            folders.push_back(folderToJson(storeId, name, excluded));
    return {{"type", "all_folders"}, {"folders", std::move(folders)}};
}

}  // namespace kvl
