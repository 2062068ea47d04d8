// URL scheme handlers as freedesktop desktop entries: "MimeType=x-scheme-handler/<scheme>" in an
// entry of an applications folder, and "x-scheme-handler/<scheme>=<entry>;" in the
// "[Default Applications]" group of a mimeapps.list (freedesktop's desktop-entry and MIME
// association formats), which xdg-mime, xdg-open and GIO read.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/UrlSchemes.h"
#include "common/platform/DesktopSchemes.h"
#include "ext/ProcessHandle.h"
#include "ext/file/FileContent.h"
#include "logging/Log.h"
#include "logging/Strings.h"

namespace kvl {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTavrinEntry = "korvel-tavrin.desktop";
constexpr const char* kQlarkEntry = "korvel-qlark.desktop";
constexpr const char* kDefaultsGroup = "[Default Applications]";
constexpr const char* kSchemeType = "x-scheme-handler/";
constexpr int kRefreshTimeoutMs = 10000;

struct EntryOf {
    const char* entry;
    std::vector<std::string> schemes;
};

const std::vector<EntryOf>& entrySchemes() {
    static const std::vector<EntryOf> table = {
        {kTavrinEntry, {"callto", "sip", "tel", "tavrin"}},
        {kQlarkEntry, {"q-lark", "qlark"}},
    };
    return table;
}

// The first folder of a colon-separated list variable, or the fallback.
std::string firstOf(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string list = value ? value : "";
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        std::string folder = list.substr(start, end - start);
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (!folder.empty() && folder.front() == '/')
            return folder;
        start = end + 1;
    }
    return fallback;
}

std::string machineApplications() {
    return firstOf("XDG_DATA_DIRS", "/usr/local/share") + "/applications";
}

std::string machineMimeApps() {
    return firstOf("XDG_CONFIG_DIRS", "/etc/xdg") + "/mimeapps.list";
}

std::string userMimeApps() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::string(config) + "/mimeapps.list";
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.config/mimeapps.list" : std::string();
}

// Where the file lies: in a machine-wide folder (installed by root, the link that stands in its
// place is replaced, never followed), or in the user's own configuration, where a link to a kept
// dot file is followed and the file keeps the mode the user gave it.
enum class FilePlace { Machine, UsersOwn };

// Replaces the file with the text, crash-safe (written beside it, synced and renamed over it).
bool replaceFile(const std::string& path, const std::string& text, FilePlace place) {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    try {
        if (place == FilePlace::Machine)
            ext::write_file_atomic(path, text, 0644, ext::FileModeRule::Always,
                                   ext::FileLinkRule::ReplaceLink);
        else
            ext::write_file_atomic(path, text, 0644);
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't replace '{}': {} ({})", path, e.what(), std::strerror(errno));
        return false;
    }
}

// A mimeapps.list as its lines; the entries of a group are "type=handler;handler;...".
class MimeApps {
  public:
    MimeApps(std::string path, FilePlace place) : path_(std::move(path)), place_(place) {
        std::ifstream in(path_, std::ios::binary);
        exists_ = static_cast<bool>(in);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines_.push_back(line);
        }
    }

    bool exists() const { return exists_; }

    // Puts the handler first in the type's default list, once.
    void setDefault(const std::string& type, const std::string& handler) {
        std::size_t group = findGroup(kDefaultsGroup);
        if (group == lines_.size()) {
            if (!lines_.empty() && !lines_.back().empty())
                lines_.emplace_back();
            lines_.emplace_back(kDefaultsGroup);
            group = lines_.size() - 1;
        }
        std::size_t end = group + 1;
        while (end < lines_.size() && !isGroup(lines_[end]))
            ++end;
        for (std::size_t i = group + 1; i < end; ++i) {
            if (keyOf(lines_[i]) != type)
                continue;
            std::vector<std::string> handlers = handlersOf(lines_[i]);
            std::vector<std::string> kept{handler};
            for (const std::string& other : handlers) {
                if (other != handler)
                    kept.push_back(other);
            }
            lines_[i] = lineOf(type, kept);
            changed_ = true;
            return;
        }
        // After the group's last entry, before the blank lines that end it.
        std::size_t at = end;
        while (at > group + 1 && trimmed(lines_[at - 1]).empty())
            --at;
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), lineOf(type, {handler}));
        changed_ = true;
    }

    // Takes the handlers out of every entry; an entry left without handlers goes.
    void removeHandlers(const std::set<std::string>& handlers) {
        edit([&handlers](const std::string&, std::vector<std::string>& list) {
            std::vector<std::string> kept;
            for (const std::string& handler : list) {
                if (handlers.count(handler) == 0)
                    kept.push_back(handler);
            }
            list = kept;
        });
    }

    // Drops the entries of the types in every group.
    void dropTypes(const std::set<std::string>& types) {
        edit([&types](const std::string& type, std::vector<std::string>& list) {
            if (types.count(type) != 0)
                list.clear();
        });
    }

    bool save() const {
        if (!changed_)
            return true;
        std::string text;
        for (const std::string& line : lines_)
            text += line + "\n";
        return replaceFile(path_, text, place_);
    }

  private:
    template <typename Change>
    void edit(Change change) {
        std::vector<std::string> kept;
        for (const std::string& line : lines_) {
            const std::string type = keyOf(line);
            if (type.empty()) {
                kept.push_back(line);
                continue;
            }
            std::vector<std::string> handlers = handlersOf(line);
            const std::vector<std::string> before = handlers;
            change(type, handlers);
            if (handlers == before) {
                kept.push_back(line);
                continue;
            }
            changed_ = true;
            if (!handlers.empty())
                kept.push_back(lineOf(type, handlers));
        }
        lines_ = kept;
    }

    static std::string trimmed(const std::string& text) {
        const auto begin = text.find_first_not_of(" \t");
        if (begin == std::string::npos)
            return {};
        const auto end = text.find_last_not_of(" \t");
        return text.substr(begin, end - begin + 1);
    }
    static bool isGroup(const std::string& line) {
        const std::string text = trimmed(line);
        return !text.empty() && text.front() == '[';
    }
    // The type of an entry line; empty for groups, comments and blank lines.
    static std::string keyOf(const std::string& line) {
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#' || text.front() == '[')
            return {};
        const auto equals = text.find('=');
        return equals == std::string::npos ? std::string() : trimmed(text.substr(0, equals));
    }
    static std::vector<std::string> handlersOf(const std::string& line) {
        std::vector<std::string> handlers;
        std::istringstream in(line.substr(line.find('=') + 1));
        for (std::string handler; std::getline(in, handler, ';');) {
            handler = trimmed(handler);
            if (!handler.empty())
                handlers.push_back(handler);
        }
        return handlers;
    }
    static std::string lineOf(const std::string& type, const std::vector<std::string>& handlers) {
        std::string line = type + "=";
        for (const std::string& handler : handlers)
            line += handler + ";";
        return line;
    }
    std::size_t findGroup(const std::string& name) const {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (trimmed(lines_[i]) == name)
                return i;
        }
        return lines_.size();
    }

    std::string path_;
    FilePlace place_;
    std::vector<std::string> lines_;
    bool exists_ = false;
    bool changed_ = false;
};

// A value of a desktop entry: backslash, newline and tab escaped as the desktop-entry format
// reads them.
std::string entryValue(const std::string& text) {
    std::string value;
    for (const char c : text) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '\n')
            value += "\\n";
        else if (c == '\t')
            value += "\\t";
        else
            value += c;
    }
    return value;
}

std::string desktopEntry(const std::string& execLine, const std::string& icon,
                         const std::vector<std::string>& schemes) {
    std::string types;
    for (const std::string& scheme : schemes)
        types += kSchemeType + scheme + ";";
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvel\n"
           "Comment=Tavrin Selvard\n"
           "Exec=" +
           entryValue(execLine) +
           "\n"
           "Icon=" +
           entryValue(icon) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=" +
           types + "\n";
}

}  // namespace

std::string desktopExecLine(const std::string& executablePath) {
    // Characters that no rule of the Exec key treats specially.
    bool plain = !executablePath.empty();
    for (const char c : executablePath) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') ||
                          std::string("/._+-,@=:").find(c) != std::string::npos;
        plain = plain && safe;
    }
    if (plain)
        return executablePath + " %u";
    std::string quoted = "\"";
    for (const char c : executablePath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c == '%' ? std::string("%%") : std::string(1, c);
    }
    return quoted + "\" %u";
}

namespace schemes {

void installDesktopEntries(const std::string& execLine, const std::string& tavrinIcon,
                           const std::string& qlarkIcon) {
    const std::string folder = machineApplications();
    MimeApps defaults(machineMimeApps(), FilePlace::Machine);
    for (const EntryOf& item : entrySchemes()) {
        const std::string icon = item.entry == std::string(kTavrinEntry) ? tavrinIcon : qlarkIcon;
        const std::string path = joinPath(folder, item.entry);
        KLOG_DEBUG("writing desktop entry '{}'", path);
        if (!replaceFile(path, desktopEntry(execLine, icon, item.schemes), FilePlace::Machine))
            continue;
        for (const std::string& scheme : item.schemes)
            defaults.setDefault(kSchemeType + scheme, item.entry);
    }
    if (!defaults.save())
        KLOG_ERROR("couldn't set the default URL handlers in '{}'", machineMimeApps());
}

void removeDesktopEntries() {
    const std::string folder = machineApplications();
    for (const EntryOf& item : entrySchemes()) {
        const std::string path = joinPath(folder, item.entry);
        std::error_code error;
        if (fs::remove(path, error))
            KLOG_DEBUG("deleted desktop entry '{}'", path);
        else if (error)
            KLOG_ERROR("couldn't delete desktop entry '{}': {}", path, error.message());
    }
    MimeApps defaults(machineMimeApps(), FilePlace::Machine);
    if (!defaults.exists())
        return;
    defaults.removeHandlers({kTavrinEntry, kQlarkEntry});
    if (!defaults.save())
        KLOG_ERROR("couldn't remove the default URL handlers from '{}'", machineMimeApps());
}

void dropUserDefaults(const std::vector<std::string>& schemes) {
    const std::string path = userMimeApps();
    if (path.empty())
        return;
    MimeApps defaults(path, FilePlace::UsersOwn);
    if (!defaults.exists())
        return;
    std::set<std::string> types;
    for (const std::string& scheme : schemes)
        types.insert(kSchemeType + scheme);
    defaults.dropTypes(types);
    if (!defaults.save())
        KLOG_ERROR("couldn't remove the user's URL handlers from '{}'", path);
}

void notifyDesktop() {
    const std::string program = ext::find_in_path("update-desktop-database");
    const std::string folder = machineApplications();
    std::error_code error;
    if (program.empty() || !fs::is_directory(folder, error))
        return;
    ExtWinProcess* process = nullptr;
    const std::string arguments = "-q '" + folder + "'";
    if (folder.find('\'') != std::string::npos ||
        ext_popen(program.c_str(), arguments.c_str(), "/", "", &process) < 0) {
        KLOG_DEBUG("couldn't run update-desktop-database for '{}'", folder);
        return;
    }
    ext::ProcessHandle handle(process);
    try {
        handle.wait(kRefreshTimeoutMs);
    } catch (const std::exception& e) {
        KLOG_DEBUG("update-desktop-database: {}", e.what());
    }
}

}  // namespace schemes

}  // namespace kvl
