// kvl-store: the control tool of the local calendar and address book that the MAPI provider
// libtavrin-mapi-store.so serves. Run without arguments for its usage.

#include <climits>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ext/file/FileContent.h"
#include "ext/registry/RegistryStore.h"
#include "logging/Strings.h"
#include "outlook_sync/localstore/ItemFields.h"
#include "outlook_sync/localstore/StoreDatabase.h"
#include "outlook_sync/localstore/tool/RuleText.h"
#include "utils/SystemInfo.h"

namespace ls = kvl::localstore;

namespace {

constexpr const char* kUsage = R"(usage: kvl-store [--db FILE] COMMAND ...

  init [--register [--library FILE]]
  profile add NAME [--default]
  store add NAME --profile PROFILE [--default] [--accept-flags N,N,...] [--refuse-advise]
            [--error-text TEXT] [--error-component TEXT] [--page-size N]
  folder add NAME --store STORE [--parent FOLDER_ID] [--class IPF.CLASS]
  appointment add --store STORE | --folder FOLDER_ID  [fields]
  appointment modify ITEM_ID [fields]
  appointment delete ITEM_ID
  contact add --store STORE | --folder FOLDER_ID  [fields]
  contact modify ITEM_ID [fields]
  contact delete ITEM_ID
  list --json
  apply FILE.json

Appointment fields: --subject TEXT --start TIME --end TIME [--zone POSIX_RULE]
  [--recur RULE] [--all-day] [--busy-status N] [--importance N] [--sensitivity N]
  [--clip-end TIME | --no-clip-end] [--class IPM.CLASS]
  TIME is YYYY-MM-DDTHH:MM[:SS] in the zone's local time, or UTC with a trailing Z.
  RULE is FREQ=DAILY|WEEKLY|MONTHLY|YEARLY[;INTERVAL=N][;BYDAY=MO,WE][;BYMONTHDAY=N]
  [;COUNT=N|;UNTIL=YYYYMMDD]; a series' times are local times of --zone (default: the machine's).
Contact fields: --class IPM.CLASS and one option per field, e.g. --subject, --nick-name,
  --email1-email-address, --mobile-telephone-number (see 'list --json' for all names).

The database is $KORVEL_LOCAL_STORE, else $XDG_DATA_HOME/Tavrin/LocalStore/store.db. Ids are
entry ids in hexadecimal. apply runs a JSON array of commands in one transaction, each an object
{"command": "appointment add", "subject": "...", "all-day": true, ...} with the options as keys;
it prints the new entry ids as a JSON array.
)";

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Options of one command: --name VALUE, --flag, and positional words.
struct Arguments {
    std::vector<std::string> words;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    std::optional<std::string> value(const std::string& name) const {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::string required(const std::string& name) const {
        const std::optional<std::string> v = value(name);
        if (!v)
            throw UsageError("--" + name + " is needed");
        return *v;
    }
    bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

Arguments parseArguments(const std::vector<std::string>& argv,
                         const std::set<std::string>& flagNames,
                         const std::set<std::string>& valueNames) {
    Arguments args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.rfind("--", 0) != 0) {
            args.words.push_back(a);
            continue;
        }
        const std::string name = a.substr(2);
        if (flagNames.count(name)) {
            args.flags.insert(name);
        } else if (valueNames.count(name)) {
            if (i + 1 >= argv.size())
                throw UsageError(a + " needs a value");
            if (!args.values.emplace(name, argv[++i]).second)
                throw UsageError(a + " given twice");
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    return args;
}

ls::Bytes entryId(const std::string& text) {
    const std::optional<ls::Bytes> bytes = ls::parseHex(text);
    if (!bytes || bytes->empty())
        throw UsageError("'" + text + "' is not an entry id (hexadecimal digits)");
    return *bytes;
}

std::int64_t number(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || value < INT_MIN || value > UINT_MAX)
        throw UsageError("--" + what + " takes a number, not '" + text + "'");
    return value;
}

std::string libraryBesideTool() {
    std::string self;
    try {
        self = kvl::modulePath();
    } catch (const std::exception&) {
        throw std::runtime_error("cannot find the tool's own folder");
    }
    return kvl::directoryOf(self) + "libtavrin-mapi-store.so";
}

// What an item command does, from its action word; checks the words the action takes.
enum class ItemAction { Add, Modify, Delete };

// The item kinds' names in the commands, their default folders and message classes.
struct ItemKind {
    const char* name;
    const char* folder;
    const char* messageClass;
};
constexpr ItemKind kAppointmentKind{"appointment", "calendar", "IPM.Appointment"};
constexpr ItemKind kContactKind{"contact", "contacts", "IPM.Contact"};

ItemAction itemAction(const ItemKind& kind, const std::string& action, const Arguments& args) {
    const std::string name = kind.name;
    if (action == "delete") {
        if (args.words.size() != 1 || !args.values.empty() || !args.flags.empty())
            throw UsageError(name + " delete takes only the item's id");
        return ItemAction::Delete;
    }
    const bool adding = action == "add";
    if (!adding && action != "modify")
        throw UsageError(name + " takes add, modify or delete");
    if (adding ? !args.words.empty() : args.words.size() != 1)
        throw UsageError(adding ? name + " add takes no id" : name + " modify takes the item's id");
    return adding ? ItemAction::Add : ItemAction::Modify;
}

// The properties an item command sets and the tags it removes.
struct ItemChanges {
    std::vector<ls::Property> props;
    std::vector<std::uint32_t> removed;
};

class Tool {
  public:
    explicit Tool(ls::Database& db) : db_(db) {}

    // Runs one command inside the writer's transaction; gives the new entry id, if any.
    std::optional<std::string> run(ls::StoreWriter& w, const std::vector<std::string>& argv);

  private:
    std::uint32_t tagOf(ls::StoreWriter& w, const ls::ItemField& f) {
        if (f.fixedTag)
            return f.fixedTag;
        std::uint8_t guid[16];
        ls::guidBytes(*f.set, guid);
        return PROP_TAG(f.type, w.namedPropertyId(guid, f.lid));
    }
    ls::Property prop(ls::StoreWriter& w, const char* column, ls::PropertyData data) {
        return ls::Property{tagOf(w, *ls::findField(ls::appointmentFields(), column)),
                            std::move(data)};
    }
    std::optional<std::string> appointment(ls::StoreWriter& w, const std::string& action,
                                           const std::vector<std::string>& argv);
    std::optional<std::string> contact(ls::StoreWriter& w, const std::string& action,
                                       const std::vector<std::string>& argv);
    // The steps of "appointment add|modify": the plain fields, the times (of one appointment or
    // of a series), the clip end.
    void appointmentFields(ls::StoreWriter& w, const Arguments& args, bool adding,
                           ItemChanges& changes);
    void appointmentTimes(ls::StoreWriter& w, const Arguments& args,
                          const std::optional<kvl::TimeZoneStruct>& zone, ItemChanges& changes);
    void appointmentClipEnd(ls::StoreWriter& w, const Arguments& args,
                            const kvl::TimeZoneStruct* zone, ItemChanges& changes);
    // Adds the item to its folder (the new id) or changes the one named.
    std::optional<std::string> writeItem(ls::StoreWriter& w, const ItemKind& kind, ItemAction what,
                                         const Arguments& args, const ItemChanges& changes);
    ls::Bytes targetFolder(ls::StoreWriter& w, const Arguments& args, const char* kind);

    ls::Database& db_;
};

ls::Bytes Tool::targetFolder(ls::StoreWriter& w, const Arguments& args, const char* kind) {
    if (args.value("folder"))
        return entryId(*args.value("folder"));
    return w.defaultFolder(args.required("store"), kind);
}

std::optional<std::string> Tool::appointment(ls::StoreWriter& w, const std::string& action,
                                             const std::vector<std::string>& argv) {
    const Arguments args =
        parseArguments(argv, {"all-day", "no-clip-end"},
                       {"store", "folder", "subject", "start", "end", "zone", "recur",
                        "busy-status", "importance", "sensitivity", "clip-end", "class"});
    const ItemAction what = itemAction(kAppointmentKind, action, args);
    if (what == ItemAction::Delete) {
        w.deleteItem(entryId(args.words[0]));
        return std::nullopt;
    }
    const bool adding = what == ItemAction::Add;
    std::optional<kvl::TimeZoneStruct> zone;
    if (args.value("zone"))
        zone = ls::zoneFromPosixRule(*args.value("zone"));
    ItemChanges changes;
    appointmentFields(w, args, adding, changes);
    const bool times = args.value("start") || args.value("end");
    if (times || args.value("recur") || args.value("zone")) {
        if (!args.value("start") || !args.value("end"))
            throw UsageError("--start and --end go together (also with --recur and --zone)");
        appointmentTimes(w, args, zone, changes);
    } else if (adding) {
        throw UsageError("appointment add needs --start and --end");
    }
    appointmentClipEnd(w, args, zone ? &*zone : nullptr, changes);
    return writeItem(w, kAppointmentKind, what, args, changes);
}

void Tool::appointmentFields(ls::StoreWriter& w, const Arguments& args, bool adding,
                             ItemChanges& changes) {
    std::vector<ls::Property>& props = changes.props;
    if (args.value("subject"))
        props.push_back(prop(w, "Subject", *args.value("subject")));
    for (const auto& [option, column] :
         std::vector<std::pair<std::string, const char*>>{{"busy-status", "BusyStatus"},
                                                          {"importance", "Importance"},
                                                          {"sensitivity", "Sensitivity"}})
        if (args.value(option))
            props.push_back(prop(w, column, number(*args.value(option), option)));
    if (args.flag("all-day"))
        props.push_back(prop(w, "AppointmentSubType", std::int64_t{1}));
    else if (adding)
        props.push_back(prop(w, "AppointmentSubType", std::int64_t{0}));
}

void Tool::appointmentTimes(ls::StoreWriter& w, const Arguments& args,
                            const std::optional<kvl::TimeZoneStruct>& zone, ItemChanges& changes) {
    const kvl::TimeZoneStruct* zonePtr = zone ? &*zone : nullptr;
    std::vector<ls::Property>& props = changes.props;
    std::uint64_t localStart = 0;
    std::uint64_t localEnd = 0;
    const bool recurring = args.value("recur").has_value();
    std::uint64_t start =
        ls::parseTime(*args.value("start"), zonePtr, recurring ? &localStart : nullptr);
    std::uint64_t end = ls::parseTime(*args.value("end"), zonePtr, recurring ? &localEnd : nullptr);
    std::uint64_t clipEnd = end;
    if (recurring) {
        const ls::Series series =
            ls::seriesFromRule(*args.value("recur"), localStart, localEnd, zonePtr);
        start = series.firstStart;
        end = series.firstEnd;
        clipEnd = series.lastEnd;
        props.push_back(prop(w, "Recurring", std::int64_t{1}));
        props.push_back(prop(w, "AppointmentRecur", series.blob));
        const kvl::TimeZoneStruct stored = zone ? *zone : kvl::TimeZoneStruct{};
        const auto bytes = stored.toBytes();
        props.push_back(prop(w, "TimeZoneStruct", ls::Bytes(bytes.begin(), bytes.end())));
    } else {
        if (end < start)
            throw UsageError("the appointment ends before it starts");
        props.push_back(prop(w, "Recurring", std::int64_t{0}));
        changes.removed.push_back(prop(w, "AppointmentRecur", ls::Bytes{}).tag);
        changes.removed.push_back(prop(w, "TimeZoneStruct", ls::Bytes{}).tag);
    }
    for (const char* column : {"StartDate", "AppointmentStartWhole", "ClipStart"})
        props.push_back(prop(w, column, static_cast<std::int64_t>(start)));
    for (const char* column : {"EndDate", "AppointmentEndWhole"})
        props.push_back(prop(w, column, static_cast<std::int64_t>(end)));
    if (!args.value("clip-end") && !args.flag("no-clip-end"))
        props.push_back(prop(w, "ClipEnd", static_cast<std::int64_t>(clipEnd)));
}

void Tool::appointmentClipEnd(ls::StoreWriter& w, const Arguments& args,
                              const kvl::TimeZoneStruct* zone, ItemChanges& changes) {
    if (args.value("clip-end") && args.flag("no-clip-end"))
        throw UsageError("--clip-end and --no-clip-end exclude each other");
    if (args.value("clip-end"))
        changes.props.push_back(prop(
            w, "ClipEnd", static_cast<std::int64_t>(ls::parseTime(*args.value("clip-end"), zone))));
    if (args.flag("no-clip-end"))
        changes.removed.push_back(prop(w, "ClipEnd", std::int64_t{0}).tag);
}

std::optional<std::string> Tool::writeItem(ls::StoreWriter& w, const ItemKind& kind,
                                           ItemAction what, const Arguments& args,
                                           const ItemChanges& changes) {
    if (what == ItemAction::Add)
        return ls::hexText(w.addItem(targetFolder(w, args, kind.folder),
                                     args.value("class").value_or(kind.messageClass),
                                     changes.props));
    if (args.value("class") || args.value("store") || args.value("folder"))
        throw UsageError(std::string(kind.name) + " modify changes fields only");
    w.modifyItem(entryId(args.words[0]), changes.props, changes.removed);
    return std::nullopt;
}

std::optional<std::string> Tool::contact(ls::StoreWriter& w, const std::string& action,
                                         const std::vector<std::string>& argv) {
    std::set<std::string> names{"store", "folder", "class"};
    for (const ls::ItemField& f : ls::contactFields())
        names.insert(ls::optionName(f.column));
    const Arguments args = parseArguments(argv, {}, names);
    const ItemAction what = itemAction(kContactKind, action, args);
    if (what == ItemAction::Delete) {
        w.deleteItem(entryId(args.words[0]));
        return std::nullopt;
    }
    ItemChanges changes;
    for (const ls::ItemField& f : ls::contactFields())
        if (const auto v = args.value(ls::optionName(f.column)))
            changes.props.push_back(ls::Property{tagOf(w, f), *v});
    return writeItem(w, kContactKind, what, args, changes);
}

std::optional<std::string> Tool::run(ls::StoreWriter& w, const std::vector<std::string>& argv) {
    if (argv.size() < 2)
        throw UsageError("a command needs a kind and an action (e.g. 'profile add')");
    const std::string& kind = argv[0];
    const std::string& action = argv[1];
    const std::vector<std::string> rest(argv.begin() + 2, argv.end());
    if (kind == "appointment")
        return appointment(w, action, rest);
    if (kind == "contact")
        return contact(w, action, rest);
    if (action != "add")
        throw UsageError(kind + " takes only add");
    if (kind == "profile") {
        const Arguments args = parseArguments(rest, {"default"}, {});
        if (args.words.size() != 1)
            throw UsageError("profile add takes one name");
        w.addProfile(args.words[0], args.flag("default"));
        return std::nullopt;
    }
    if (kind == "store") {
        const Arguments args = parseArguments(
            rest, {"default", "refuse-advise"},
            {"profile", "accept-flags", "error-text", "error-component", "page-size"});
        if (args.words.size() != 1)
            throw UsageError("store add takes one name");
        ls::StoreOptions options;
        options.isDefault = args.flag("default");
        options.refuseAdvise = args.flag("refuse-advise");
        options.errorText = args.value("error-text").value_or("");
        options.errorComponent = args.value("error-component").value_or("");
        if (args.value("page-size"))
            options.pageSize =
                static_cast<std::uint32_t>(number(*args.value("page-size"), "page-size"));
        if (const auto flags = args.value("accept-flags")) {
            std::size_t start = 0;
            while (start <= flags->size()) {
                const std::size_t end = std::min(flags->find(',', start), flags->size());
                options.acceptedOpenFlags.push_back(static_cast<std::uint32_t>(
                    number(flags->substr(start, end - start), "accept-flags")));
                start = end + 1;
            }
        }
        return ls::hexText(w.addStore(args.required("profile"), args.words[0], options));
    }
    if (kind == "folder") {
        const Arguments args = parseArguments(rest, {}, {"store", "parent", "class"});
        if (args.words.size() != 1)
            throw UsageError("folder add takes one name");
        const ls::Bytes parent = args.value("parent")
                                     ? entryId(*args.value("parent"))
                                     : w.defaultFolder(args.required("store"), "root");
        return ls::hexText(w.addFolder(parent, args.words[0], args.value("class").value_or("")));
    }
    throw UsageError("unknown command '" + kind + " " + action + "'");
}

// ---- list --json --------------------------------------------------------------------------------

using FieldNames = std::map<std::uint32_t, std::string>;

// Field names by stored property id: the named properties the database assigned, then the fixed
// tags.
FieldNames fieldNames(ls::Database& db) {
    FieldNames names;
    {
        ls::Statement n(db.handle(), "SELECT id, guid, lid FROM named_props");
        while (n.step())
            for (const auto* fields : {&ls::appointmentFields(), &ls::contactFields()})
                for (const ls::ItemField& f : *fields) {
                    std::uint8_t guid[16];
                    if (f.fixedTag) {
                        names[PROP_ID(f.fixedTag)] = f.column;
                        continue;
                    }
                    ls::guidBytes(*f.set, guid);
                    if (n.blob(1) == ls::Bytes(guid, guid + 16) && n.integer(2) == f.lid)
                        names[static_cast<std::uint32_t>(n.integer(0))] = f.column;
                }
    }
    for (const auto* fields : {&ls::appointmentFields(), &ls::contactFields()})
        for (const ls::ItemField& f : *fields)
            if (f.fixedTag)
                names[PROP_ID(f.fixedTag)] = f.column;
    return names;
}

// A property's value (column `column` of the row) as its type reads in JSON.
nlohmann::json fieldValue(const ls::Statement& row, int column, std::uint32_t tag) {
    switch (PROP_TYPE(tag)) {
        case PT_SYSTIME:
            return ls::timeText(static_cast<std::uint64_t>(row.integer(column)));
        case PT_BOOLEAN:
            return row.integer(column) != 0;
        case PT_BINARY:
            return ls::hexText(row.blob(column));
        case PT_UNICODE:
        case PT_STRING8:
            return row.text(column);
        default:
            return row.integer(column);
    }
}

// The items of a folder with their fields, named where the name is known.
nlohmann::json itemsJson(ls::Database& db, const FieldNames& names, std::int64_t folderId) {
    nlohmann::json items = nlohmann::json::array();
    ls::Statement rows(db.handle(),
                       "SELECT i.id, i.entry_id, i.message_class, p.tag, p.value "
                       "FROM items i LEFT JOIN props p ON p.item_id = i.id "
                       "WHERE i.folder_id = ? ORDER BY i.id");
    rows.bind(1, folderId);
    std::int64_t current = -1;
    while (rows.step()) {
        if (rows.integer(0) != current) {
            current = rows.integer(0);
            items.push_back({{"entryId", ls::hexText(rows.blob(1))},
                             {"class", rows.text(2)},
                             {"fields", nlohmann::json::object()}});
        }
        if (rows.isNull(3))
            continue;
        const auto tag = static_cast<std::uint32_t>(rows.integer(3));
        const auto name = names.find(PROP_ID(tag));
        const std::string key = name != names.end() ? name->second : fmt::format("{:#010x}", tag);
        items.back()["fields"][key] = fieldValue(rows, 4, tag);
    }
    return items;
}

// The rows of `sql` that belong to the parent (its one parameter), each made an element.
template <class Element>
nlohmann::json childRows(ls::Database& db, const char* sql, std::int64_t parentId,
                         Element element) {
    nlohmann::json elements = nlohmann::json::array();
    ls::Statement rows(db.handle(), sql);
    rows.bind(1, parentId);
    while (rows.step())
        elements.push_back(element(rows));
    return elements;
}

nlohmann::json foldersJson(ls::Database& db, const FieldNames& names, std::int64_t storeId) {
    return childRows(db,
                     "SELECT f.id, f.entry_id, f.name, f.container_class, p.entry_id "
                     "FROM folders f LEFT JOIN folders p ON p.id = f.parent_id "
                     "WHERE f.store_id = ? ORDER BY f.id",
                     storeId, [&](const ls::Statement& row) -> nlohmann::json {
                         return {
                             {"entryId", ls::hexText(row.blob(1))},
                             {"name", row.text(2)},
                             {"class", row.text(3)},
                             {"parent", row.isNull(4) ? nlohmann::json(nullptr)
                                                      : nlohmann::json(ls::hexText(row.blob(4)))},
                             {"items", itemsJson(db, names, row.integer(0))}};
                     });
}

nlohmann::json storesJson(ls::Database& db, const FieldNames& names, std::int64_t profileId) {
    return childRows(db,
                     "SELECT id, entry_id, name, is_default FROM stores WHERE profile_id = ? "
                     "ORDER BY id",
                     profileId, [&](const ls::Statement& row) -> nlohmann::json {
                         return {{"name", row.text(2)},
                                 {"entryId", ls::hexText(row.blob(1))},
                                 {"default", row.integer(3) != 0},
                                 {"folders", foldersJson(db, names, row.integer(0))}};
                     });
}

// The whole database: profiles, their stores, their folders and the folders' items.
nlohmann::json listJson(ls::Database& db) {
    const FieldNames names = fieldNames(db);
    nlohmann::json out = {{"profiles", nlohmann::json::array()}};
    ls::Statement profiles(db.handle(), "SELECT id, name, is_default FROM profiles ORDER BY id");
    while (profiles.step())
        out["profiles"].push_back({{"name", profiles.text(1)},
                                   {"default", profiles.integer(2) != 0},
                                   {"stores", storesJson(db, names, profiles.integer(0))}});
    return out;
}

std::vector<std::string> commandArguments(const nlohmann::json& command) {
    if (!command.is_object() || !command.contains("command") || !command["command"].is_string())
        throw UsageError("each command of the file is an object with a \"command\" text");
    std::vector<std::string> argv;
    const std::string text = command["command"];
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start)
            argv.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& [key, value] : command.items()) {
        if (key == "command")
            continue;
        if (key == "id" || key == "name") {
            if (!value.is_string())
                throw UsageError("\"" + key + "\" must be a text");
            argv.push_back(value.get<std::string>());
        } else if (value.is_boolean()) {
            if (value.get<bool>())
                argv.push_back("--" + key);
        } else if (value.is_string()) {
            argv.push_back("--" + key);
            argv.push_back(value.get<std::string>());
        } else if (value.is_number_integer()) {
            argv.push_back("--" + key);
            argv.push_back(std::to_string(value.get<long long>()));
        } else {
            throw UsageError("\"" + key + "\" must be a text, a whole number or true/false");
        }
    }
    return argv;
}

// init: the database made; with --register, the provider library entered in the machine-wide
// registry store where MAPI clients look for the mail client's library.
void initCommand(const std::vector<std::string>& argv) {
    const Arguments args = parseArguments(argv, {"register"}, {"library"});
    if (!args.words.empty() || (args.value("library") && !args.flag("register")))
        throw UsageError("init takes only --register [--library FILE]");
    if (!args.flag("register"))
        return;
    const std::string library = args.value("library").value_or(libraryBesideTool());
    if (library.empty() || library[0] != '/')
        throw UsageError("--library needs an absolute path");
    ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
    const std::vector<std::tuple<std::string, std::string, ext::RegValue>> entries{
        {"Software\\Clients\\Mail", "", ext::RegValue::ofString("TavrinLocalStore")},
        {"Software\\Clients\\Mail\\TavrinLocalStore", "DllPathEx",
         ext::RegValue::ofString(library)},
        {"Software\\Tavrin\\OutlookIntegration\\Outlook", "Path", ext::RegValue::ofString(library)},
        {"Software\\Tavrin\\OutlookIntegration\\Outlook", "64bit", ext::RegValue::ofDword(1)},
    };
    for (const auto& [key, name, value] : entries)
        if (const long rc = machine.setValue(key, name, value); rc != ext::regerr::kSuccess)
            throw std::runtime_error(
                fmt::format("cannot write HKLM\\{} ({}): error {}", key, machine.filePath(), rc));
}

// apply: every command of the file in one transaction; the new ids as a JSON array.
nlohmann::json applyCommands(ls::Database& db, Tool& tool, const std::string& path) {
    const std::optional<std::string> text = ext::read_file(path);
    if (!text)
        throw std::runtime_error("cannot read " + path);
    const nlohmann::json commands = nlohmann::json::parse(*text);
    if (!commands.is_array())
        throw UsageError("the file holds a JSON array of commands");
    nlohmann::json ids = nlohmann::json::array();
    ls::StoreWriter w(db);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        try {
            const std::optional<std::string> id = tool.run(w, commandArguments(commands[i]));
            ids.push_back(id ? nlohmann::json(*id) : nlohmann::json(nullptr));
        } catch (const std::exception& e) {
            throw UsageError(
                fmt::format("command {} of {}: {} (nothing was changed)", i + 1, path, e.what()));
        }
    }
    w.commit();
    return ids;
}

int runMain(std::vector<std::string> argv) {
    std::string dbPath = ls::defaultDatabasePath();
    if (argv.size() >= 2 && argv[0] == "--db") {
        dbPath = argv[1];
        argv.erase(argv.begin(), argv.begin() + 2);
    }
    if (argv.empty() || argv[0] == "--help" || argv[0] == "help") {
        std::cout << kUsage;
        return argv.empty() ? 2 : 0;
    }
    ls::Database db(dbPath);
    Tool tool(db);
    const std::string& command = argv[0];
    if (command == "init") {
        initCommand({argv.begin() + 1, argv.end()});
        std::cout << db.path() << "\n";
        return 0;
    }
    if (command == "list") {
        if (argv.size() != 2 || argv[1] != "--json")
            throw UsageError("list takes --json");
        std::cout << listJson(db).dump(2) << "\n";
        return 0;
    }
    if (command == "apply") {
        if (argv.size() != 2)
            throw UsageError("apply takes one file");
        std::cout << applyCommands(db, tool, argv[1]).dump() << "\n";
        return 0;
    }
    ls::StoreWriter w(db);
    const std::optional<std::string> id = tool.run(w, argv);
    w.commit();
    if (id)
        std::cout << *id << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return runMain(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        std::cerr << "kvl-store: " << e.what() << "\n(kvl-store --help shows the usage)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kvl-store: " << e.what() << "\n";
        return 1;
    }
}
