// The trust stores over certutil (NSS) and update-ca-certificates (the system store).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "ext/Exception.h"
#include "ext/file/FileContent.h"
#include "ext/shell/Command.h"
#include "logging/Log.h"
#include "platform/TrustStores.h"

namespace platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultLocalCertificates = "/usr/local/share/ca-certificates";
constexpr const char* kTrustFlags = "C,,";
constexpr std::chrono::milliseconds kToolTimeout{30000};

// The first of the places a system tool lives in; the bare name (looked up in PATH) otherwise.
std::string systemTool(const char* name) {
    for (const char* folder : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string path = std::string(folder) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return name;
}

// The PEM text without line breaks and blanks, so that two writings of one certificate compare
// equal.
std::string compact(const std::string& pem) {
    std::string text;
    for (char c : pem)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            text += c;
    return text;
}

// certutil on the database in the folder; run with the rights of the folder's owner when the
// caller is root and somebody else owns it, so that the database files keep their owner.
ext::CommandResult certutil(const std::string& folder, std::vector<std::string> arguments) {
    std::vector<std::string> argv;
    struct stat info {};
    if (::geteuid() == 0 && ::stat(folder.c_str(), &info) == 0 && info.st_uid != 0) {
        argv = {systemTool("setpriv"), "--reuid=" + std::to_string(info.st_uid),
                "--regid=" + std::to_string(info.st_gid), "--clear-groups", "--"};
    }
    argv.push_back(systemTool("certutil"));
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ext::CommandResult result = ext::run_command_ex(argv, kToolTimeout);
    if (!result.started)
        result.output = "certutil could not be started";
    return result;
}

std::string database(const std::string& folder) {
    return "sql:" + folder;
}

bool hasDatabase(const std::string& folder) {
    return fs::exists(fs::path(folder) / "cert9.db");
}

// The trust flags of each listed certificate under the nickname ("certutil -L" lines are the
// nickname, blanks, then the flags).
std::vector<std::string> listedTrust(const std::string& folder) {
    std::vector<std::string> flags;
    std::istringstream lines(certutil(folder, {"-L", "-d", database(folder)}).output);
    const std::string nickname = kTrustNickname;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, nickname.size(), nickname) != 0 || line.size() <= nickname.size() ||
            (line[nickname.size()] != ' ' && line[nickname.size()] != '\t'))
            continue;
        std::istringstream words(line.substr(nickname.size()));
        std::string word;
        words >> word;
        flags.push_back(word);
    }
    return flags;
}

bool holdsExactly(const std::string& folder, const std::string& certificatePem) {
    const std::vector<std::string> flags = listedTrust(folder);
    if (flags.size() != 1 || flags.front() != kTrustFlags)
        return false;
    ext::CommandResult exported =
        certutil(folder, {"-L", "-d", database(folder), "-n", kTrustNickname, "-a"});
    return exported.exitCode == 0 && compact(exported.output) == compact(certificatePem);
}

// Deletes every certificate under the nickname; false when one stays.
bool deleteAll(const std::string& folder) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        if (listedTrust(folder).empty())
            return true;
        ext::CommandResult deleted =
            certutil(folder, {"-D", "-d", database(folder), "-n", kTrustNickname});
        if (deleted.exitCode != 0) {
            KLOG_WARN("couldn't take '{}' out of {}: {}", kTrustNickname, folder, deleted.output);
            return false;
        }
    }
    return listedTrust(folder).empty();
}

bool createDatabase(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The folder and the one above it (~/.pki) are the user's own, as NSS makes them.
    ::chmod(folder.c_str(), 0700);
    ::chmod(fs::path(folder).parent_path().c_str(), 0700);
    ext::CommandResult created =
        certutil(folder, {"-N", "-d", database(folder), "--empty-password"});
    if (ec || created.exitCode != 0) {
        KLOG_WARN("couldn't create the certificate database {}: {}", folder,
                  ec ? ec.message() : created.output);
        return false;
    }
    return true;
}

// Where the system store is and how update-ca-certificates is told about it.
struct SystemStore {
    std::string localFolder;
    std::vector<std::string> updateArguments;
};

SystemStore systemStore() {
    const char* redirected = std::getenv("KORVEL_SYSTEM_TRUST_DIR");
    if (!redirected || !*redirected)
        return {kDefaultLocalCertificates, {}};
    const std::string root = redirected;
    std::error_code ec;
    for (const char* sub : {"local", "certs", "share", "hooks"})
        fs::create_directories(fs::path(root) / sub, ec);
    return {root + "/local",
            {"--localcertsdir", root + "/local", "--etccertsdir", root + "/certs", "--certsconf",
             root + "/ca-certificates.conf", "--certsdir", root + "/share", "--hooksdir",
             root + "/hooks"}};
}

bool updateSystemStore(const SystemStore& store, bool fresh) {
    std::vector<std::string> argv{systemTool("update-ca-certificates")};
    if (fresh)
        argv.push_back("--fresh");
    argv.insert(argv.end(), store.updateArguments.begin(), store.updateArguments.end());
    ext::CommandResult result = ext::run_command_ex(argv, kToolTimeout);
    if (result.exitCode != 0) {
        KLOG_WARN("update-ca-certificates failed ({}): {}", result.exitCode, result.output);
        return false;
    }
    return true;
}

TrustChange writeSystemFile(const std::string& certificatePem, bool onlyReplace) {
    const SystemStore store = systemStore();
    const std::string path = store.localFolder + "/" + kSystemTrustFileName;
    std::optional<std::string> existing = ext::read_file(path);
    if (existing && compact(*existing) == compact(certificatePem))
        return TrustChange::unchanged;
    if (onlyReplace && !existing)
        return TrustChange::unchanged;
    std::error_code ec;
    fs::create_directories(store.localFolder, ec);
    try {
        ext::write_file_atomic(path, certificatePem, 0644, ext::FileModeRule::Always);
    } catch (const std::exception& e) {
        KLOG_WARN("couldn't write {}: {}", path, e.what());
        return TrustChange::failed;
    }
    if (!updateSystemStore(store, existing.has_value()))
        return TrustChange::failed;
    KLOG_INFO("added the local endpoint's certificate authority to the system store ({})", path);
    return TrustChange::changed;
}

}  // namespace

std::vector<std::string> userCertificateDatabases(const std::string& home) {
    std::vector<std::string> folders;
    if (home.empty())
        return folders;
    folders.push_back(home + "/.pki/nssdb");
    std::error_code ec;
    for (const fs::directory_entry& profile :
         fs::directory_iterator(home + "/.mozilla/firefox", ec)) {
        if (profile.is_directory(ec) && hasDatabase(profile.path().string()))
            folders.push_back(profile.path().string());
    }
    return folders;
}

TrustChange trustInDatabase(const std::string& folder, const std::string& certificatePem,
                            const std::string& certificateFile) {
    if (!hasDatabase(folder) && !createDatabase(folder))
        return TrustChange::failed;
    if (holdsExactly(folder, certificatePem))
        return TrustChange::unchanged;
    if (!deleteAll(folder))
        return TrustChange::failed;
    ext::CommandResult added = certutil(folder, {"-A", "-d", database(folder), "-n", kTrustNickname,
                                                 "-t", kTrustFlags, "-i", certificateFile});
    if (added.exitCode != 0 || !holdsExactly(folder, certificatePem)) {
        KLOG_WARN("couldn't add the local endpoint's certificate authority to {}: {}", folder,
                  added.output);
        return TrustChange::failed;
    }
    KLOG_INFO("added the local endpoint's certificate authority to {}", folder);
    return TrustChange::changed;
}

TrustChange untrustInDatabase(const std::string& folder) {
    if (!hasDatabase(folder) || listedTrust(folder).empty())
        return TrustChange::unchanged;
    if (!deleteAll(folder))
        return TrustChange::failed;
    KLOG_INFO("took the local endpoint's certificate authority out of {}", folder);
    return TrustChange::changed;
}

std::string systemTrustFile() {
    return systemStore().localFolder + "/" + kSystemTrustFileName;
}

TrustChange trustInSystemStore(const std::string& certificatePem) {
    return writeSystemFile(certificatePem, false);
}

TrustChange refreshSystemStore(const std::string& certificatePem) {
    return writeSystemFile(certificatePem, true);
}

TrustChange untrustInSystemStore() {
    const SystemStore store = systemStore();
    const std::string path = store.localFolder + "/" + kSystemTrustFileName;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return TrustChange::unchanged;
        KLOG_WARN("couldn't remove {}: {}", path, std::strerror(errno));
        return TrustChange::failed;
    }
    if (!updateSystemStore(store, true))
        return TrustChange::failed;
    KLOG_INFO("took the local endpoint's certificate authority out of the system store");
    return TrustChange::changed;
}

}  // namespace platform
