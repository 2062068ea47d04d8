#include "communication/wss/EndpointTrust.h"

#include <pwd.h>
#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "ext/Clock.h"
#include "ext/file/FileContent.h"
#include "logging/Log.h"
#include "platform/TrustStores.h"

namespace wss {

namespace {

constexpr std::int64_t kFirstUserId = 1000;

// The authority's certificate when it may go into a trust store; empty (logged) otherwise.
std::string trustableAuthority(const TlsSettings& settings) {
    std::string pem = readAuthorityCertificate(settings.folder);
    if (pem.empty()) {
        KLOG_WARN("no certificate authority of the local endpoint in {} yet", settings.folder);
        return {};
    }
    if (!isLoopbackAuthority(pem, settings.hostName)) {
        KLOG_ERROR(
            "the certificate authority in {} is not limited to loopback names; it is not "
            "trusted anywhere",
            settings.folder);
        return {};
    }
    return pem;
}

}  // namespace

bool trustInUserStores(const TlsSettings& settings, const std::string& home) {
    const std::string pem = trustableAuthority(settings);
    if (pem.empty())
        return false;
    bool all = true;
    for (const std::string& folder : platform::userCertificateDatabases(home)) {
        all = platform::trustInDatabase(folder, pem, authorityCertificatePath(settings.folder)) !=
                  platform::TrustChange::failed &&
              all;
    }
    if (all)
        KLOG_INFO("the certificate stores of {} hold the local endpoint's certificate authority",
                  home);
    return all;
}

void untrustInUserStores(const std::string& home) {
    for (const std::string& folder : platform::userCertificateDatabases(home))
        platform::untrustInDatabase(folder);
}

void untrustForAllUsers() {
    std::vector<std::string> homes;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        struct stat info {};
        if (entry->pw_uid >= kFirstUserId && entry->pw_dir && *entry->pw_dir &&
            ::stat(entry->pw_dir, &info) == 0 && S_ISDIR(info.st_mode))
            homes.emplace_back(entry->pw_dir);
    }
    ::endpwent();
    for (const std::string& home : homes)
        untrustInUserStores(home);
}

bool trustInSystemStore(const TlsSettings& settings) {
    if (!ensureLocalCredentials(settings))
        return false;
    const std::string pem = trustableAuthority(settings);
    return !pem.empty() && platform::trustInSystemStore(pem) != platform::TrustChange::failed;
}

void refreshSystemTrust(const TlsSettings& settings) {
    const std::string pem = readAuthorityCertificate(settings.folder);
    if (!pem.empty() && isLoopbackAuthority(pem, settings.hostName))
        platform::refreshSystemStore(pem);
}

UserTrustKeeper::UserTrustKeeper(TlsSettings settings, std::string home, std::int32_t checkMs)
    : settings_(std::move(settings)), home_(std::move(home)), checkMs_(checkMs) {
    thread_ = std::thread([this] { run(); });
}

UserTrustKeeper::~UserTrustKeeper() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void UserTrustKeeper::run() {
    kvl::LogScopeGuard scope("trust");
    std::optional<ext::FileIdentity> synced;
    bool first = true;
    while (!stop_) {
        std::optional<ext::FileIdentity> now =
            ext::file_identity(authorityCertificatePath(settings_.folder));
        if (first || (now && now != synced)) {
            first = false;
            try {
                // A store that failed is tried again with the next change of the authority.
                trustInUserStores(settings_, home_);
            } catch (const std::exception& e) {
                KLOG_ERROR("couldn't update the certificate stores: {}", e.what());
            }
            synced = now;
        }
        kvl::sleepUnlessStopped(checkMs_, stop_);
    }
}

}  // namespace wss
