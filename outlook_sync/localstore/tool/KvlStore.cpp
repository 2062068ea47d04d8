// kvl-store: the control tool of the local calendar and address book that the MAPI provider
// libtavrin-mapi-store.so serves. Run without arguments for its usage.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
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

#include "ext/registry/RegistryStore.h"
#include "outlook_sync/localstore/ItemFields.h"
#include "outlook_sync/localstore/StoreDatabase.h"
#include "outlook_sync/localstore/tool/RuleText.h"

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
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        throw std::runtime_error("cannot find the tool's own folder");
    std::string path(self, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "libtavrin-mapi-store.so";
}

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
    if (action == "delete") {
        if (args.words.size() != 1 || !args.values.empty() || !args.flags.empty())
            throw UsageError("appointment delete takes only the item's id");
        w.deleteItem(entryId(args.words[0]));
        return std::nullopt;
    }
    const bool adding = action == "add";
    if (!adding && action != "modify")
        throw UsageError("appointment takes add, modify or delete");
    if (adding ? !args.words.empty() : args.words.size() != 1)
        throw UsageError(adding ? "appointment add takes no id"
                                : "appointment modify takes the item's id");

    std::vector<ls::Property> props;
    std::vector<std::uint32_t> removed;
    std::optional<kvl::TimeZoneStruct> zone;
    if (args.value("zone"))
        zone = ls::zoneFromPosixRule(*args.value("zone"));
    const kvl::TimeZoneStruct* zonePtr = zone ? &*zone : nullptr;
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

    const bool times = args.value("start") || args.value("end");
    if (times || args.value("recur") || args.value("zone")) {
        if (!args.value("start") || !args.value("end"))
            throw UsageError("--start and --end go together (also with --recur and --zone)");
        std::uint64_t localStart = 0;
        std::uint64_t localEnd = 0;
        const bool recurring = args.value("recur").has_value();
        std::uint64_t start =
            ls::parseTime(*args.value("start"), zonePtr, recurring ? &localStart : nullptr);
        std::uint64_t end =
            ls::parseTime(*args.value("end"), zonePtr, recurring ? &localEnd : nullptr);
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
            removed.push_back(prop(w, "AppointmentRecur", ls::Bytes{}).tag);
            removed.push_back(prop(w, "TimeZoneStruct", ls::Bytes{}).tag);
        }
        for (const char* column : {"StartDate", "AppointmentStartWhole", "ClipStart"})
            props.push_back(prop(w, column, static_cast<std::int64_t>(start)));
        for (const char* column : {"EndDate", "AppointmentEndWhole"})
            props.push_back(prop(w, column, static_cast<std::int64_t>(end)));
        if (!args.value("clip-end") && !args.flag("no-clip-end"))
            props.push_back(prop(w, "ClipEnd", static_cast<std::int64_t>(clipEnd)));
    } else if (adding) {
        throw UsageError("appointment add needs --start and --end");
    }
    if (args.value("clip-end") && args.flag("no-clip-end"))
        throw UsageError("--clip-end and --no-clip-end exclude each other");
    if (args.value("clip-end"))
        props.push_back(
            prop(w, "ClipEnd",
                 static_cast<std::int64_t>(ls::parseTime(*args.value("clip-end"), zonePtr))));
    if (args.flag("no-clip-end"))
        removed.push_back(prop(w, "ClipEnd", std::int64_t{0}).tag);

    if (adding) {
        const ls::Bytes id = w.addItem(targetFolder(w, args, "calendar"),
                                       args.value("class").value_or("IPM.Appointment"), props);
        return ls::hexText(id);
    }
    if (args.value("class") || args.value("store") || args.value("folder"))
        throw UsageError("appointment modify changes fields only");
    w.modifyItem(entryId(args.words[0]), props, removed);
    return std::nullopt;
}

std::optional<std::string> Tool::contact(ls::StoreWriter& w, const std::string& action,
                                         const std::vector<std::string>& argv) {
    std::set<std::string> names{"store", "folder", "class"};
    for (const ls::ItemField& f : ls::contactFields())
        names.insert(ls::optionName(f.column));
    const Arguments args = parseArguments(argv, {}, names);
    if (action == "delete") {
        if (args.words.size() != 1 || !args.values.empty())
            throw UsageError("contact delete takes only the item's id");
        w.deleteItem(entryId(args.words[0]));
        return std::nullopt;
    }
    const bool adding = action == "add";
    if (!adding && action != "modify")
        throw UsageError("contact takes add, modify or delete");
    if (adding ? !args.words.empty() : args.words.size() != 1)
        throw UsageError(adding ? "contact add takes no id" : "contact modify takes the item's id");
    std::vector<ls::Property> props;
    for (const ls::ItemField& f : ls::contactFields())
        if (const auto v = args.value(ls::optionName(f.column)))
            props.push_back(ls::Property{tagOf(w, f), *v});
    if (adding)
        return ls::hexText(w.addItem(targetFolder(w, args, "contacts"),
                                     args.value("class").value_or("IPM.Contact"), props));
    if (args.value("class") || args.value("store") || args.value("folder"))
        throw UsageError("contact modify changes fields only");
    w.modifyItem(entryId(args.words[0]), props);
    return std::nullopt;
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

nlohmann::json listJson(ls::Database& db) {
    // Field names by stored tag.
    std::map<std::uint32_t, std::string> names;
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

    nlohmann::json out = {{"profiles", nlohmann::json::array()}};
    ls::Statement profiles(db.handle(), "SELECT id, name, is_default FROM profiles ORDER BY id");
    while (profiles.step()) {
        nlohmann::json profile = {{"name", profiles.text(1)},
                                  {"default", profiles.integer(2) != 0},
                                  {"stores", nlohmann::json::array()}};
        ls::Statement stores(
            db.handle(),
            "SELECT id, entry_id, name, is_default FROM stores WHERE profile_id = ? "
            "ORDER BY id");
        stores.bind(1, profiles.integer(0));
        while (stores.step()) {
            nlohmann::json store = {{"name", stores.text(2)},
                                    {"entryId", ls::hexText(stores.blob(1))},
                                    {"default", stores.integer(3) != 0},
                                    {"folders", nlohmann::json::array()}};
            ls::Statement folders(db.handle(),
                                  "SELECT f.id, f.entry_id, f.name, f.container_class, p.entry_id "
                                  "FROM folders f LEFT JOIN folders p ON p.id = f.parent_id "
                                  "WHERE f.store_id = ? ORDER BY f.id");
            folders.bind(1, stores.integer(0));
            while (folders.step()) {
                nlohmann::json folder = {
                    {"entryId", ls::hexText(folders.blob(1))},
                    {"name", folders.text(2)},
                    {"class", folders.text(3)},
                    {"parent", folders.isNull(4) ? nlohmann::json(nullptr)
                                                 : nlohmann::json(ls::hexText(folders.blob(4)))},
                    {"items", nlohmann::json::array()}};
                ls::Statement items(db.handle(),
                                    "SELECT i.id, i.entry_id, i.message_class, p.tag, p.value "
                                    "FROM items i LEFT JOIN props p ON p.item_id = i.id "
                                    "WHERE i.folder_id = ? ORDER BY i.id");
                items.bind(1, folders.integer(0));
                std::int64_t current = -1;
                while (items.step()) {
                    if (items.integer(0) != current) {
                        current = items.integer(0);
                        folder["items"].push_back({{"entryId", ls::hexText(items.blob(1))},
                                                   {"class", items.text(2)},
                                                   {"fields", nlohmann::json::object()}});
                    }
                    if (items.isNull(3))
                        continue;
                    const auto tag = static_cast<std::uint32_t>(items.integer(3));
                    const auto name = names.find(PROP_ID(tag));
                    const std::string key =
                        name != names.end() ? name->second : fmt::format("{:#010x}", tag);
                    nlohmann::json value;
                    switch (PROP_TYPE(tag)) {
                        case PT_SYSTIME:
                            value = ls::timeText(static_cast<std::uint64_t>(items.integer(4)));
                            break;
                        case PT_BOOLEAN:
                            value = items.integer(4) != 0;
                            break;
                        case PT_BINARY:
                            value = ls::hexText(items.blob(4));
                            break;
                        case PT_UNICODE:
                        case PT_STRING8:
                            value = items.text(4);
                            break;
                        default:
                            value = items.integer(4);
                    }
                    folder["items"].back()["fields"][key] = value;
                }
                store["folders"].push_back(std::move(folder));
            }
            profile["stores"].push_back(std::move(store));
        }
        out["profiles"].push_back(std::move(profile));
    }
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
        const Arguments args =
            parseArguments({argv.begin() + 1, argv.end()}, {"register"}, {"library"});
        if (!args.words.empty() || (args.value("library") && !args.flag("register")))
            throw UsageError("init takes only --register [--library FILE]");
        if (args.flag("register")) {
            const std::string library = args.value("library").value_or(libraryBesideTool());
            if (library.empty() || library[0] != '/')
                throw UsageError("--library needs an absolute path");
            ext::RegistryStore machine = ext::RegistryStore::forRoot(ext::RegRoot::LocalMachine);
            const std::vector<std::tuple<std::string, std::string, ext::RegValue>> entries{
                {"Software\\Clients\\Mail", "", ext::RegValue::ofString("TavrinLocalStore")},
                {"Software\\Clients\\Mail\\TavrinLocalStore", "DllPathEx",
                 ext::RegValue::ofString(library)},
                {"Software\\Tavrin\\OutlookIntegration\\Outlook", "Path",
                 ext::RegValue::ofString(library)},
                {"Software\\Tavrin\\OutlookIntegration\\Outlook", "64bit",
                 ext::RegValue::ofDword(1)},
            };
            for (const auto& [key, name, value] : entries)
                if (const long rc = machine.setValue(key, name, value); rc != ext::regerr::kSuccess)
                    throw std::runtime_error(fmt::format("cannot write HKLM\\{} ({}): error {}",
                                                         key, machine.filePath(), rc));
        }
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
        std::ifstream in(argv[1]);
        if (!in)
            throw std::runtime_error("cannot read " + argv[1]);
        const nlohmann::json commands = nlohmann::json::parse(in);
        if (!commands.is_array())
            throw UsageError("the file holds a JSON array of commands");
        nlohmann::json ids = nlohmann::json::array();
        ls::StoreWriter w(db);
        for (std::size_t i = 0; i < commands.size(); ++i) {
            try {
                const std::optional<std::string> id = tool.run(w, commandArguments(commands[i]));
                ids.push_back(id ? nlohmann::json(*id) : nlohmann::json(nullptr));
            } catch (const std::exception& e) {
                throw UsageError(fmt::format("command {} of {}: {} (nothing was changed)", i + 1,
                                             argv[1], e.what()));
            }
        }
        w.commit();
        std::cout << ids.dump() << "\n";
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
