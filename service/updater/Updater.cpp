#include "service/updater/Updater.h"

#include <ctime>
#include <memory>
#include <random>

#include <curl/curl.h>

#include "ext/Clock.h"
#include "ext/file/FileContent.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "logging/Strings.h"
#include "platform/Platform.h"
#include "platform/PlatformApi.h"
#include "service/updater/updateImpl/AppUpdate.h"
#include "service/updater/updateImpl/KvlUpdate.h"
#include "utils/Constants.h"
#include "utils/CurlUtils.h"
#include "utils/FsUtils.h"
#include "utils/Singleton.h"
#include "utils/SystemInfo.h"
#include "utils/UsageReporter.h"

namespace kvl {

namespace {

constexpr const char* kProductKey = "Software\\Tavrin\\Korvel";
constexpr const char* kAllowAutoUpdateValue = "allowAutoUpdate";
constexpr const char* kUpdateHostValue = "updateHost";

constexpr const char* kKorvelManifest = "integrations.json";
constexpr const char* kPalvaneManifest = "applications.json";
constexpr const char* kQLarkManifest = "q-larkNativeApp.json";

constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
constexpr long kManifestTimeoutSeconds = 10;
constexpr std::chrono::seconds kMaxStartDelay{18000};
constexpr std::int64_t kDelayStepMs = 1000;

std::string machineText(const char* name) {
    try {
        if (ext::reg_value_exists(ext::RegRoot::LocalMachine, kProductKey, name))
            return ext::reg_get_string(ext::RegRoot::LocalMachine, kProductKey, name);
    } catch (const std::exception& e) {
        KLOG_WARN("couldn't read '{}': {}", name, e.what());
    }
    return {};
}

// A host name with an optional ":port"; anything else is not an address of the update server.
bool isHostAndPort(const std::string& text) {
    if (text.empty() || text.size() > 253)
        return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':')
            return false;
    return text.front() != '-' && text.front() != '.' && text.front() != ':';
}

struct ManifestBody {
    std::string text;
    bool tooLong = false;
};

size_t appendManifest(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<ManifestBody*>(target);
    if (body->text.size() + size * count > kMaxManifestBytes) {
        body->tooLong = true;
        return 0;
    }
    body->text.append(data, size * count);
    return size * count;
}

// One GET of a manifest: the body of a 2xx answer of at most 4 MiB.
bool getManifest(const std::string& url, std::string& text) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle)
        return false;
    ManifestBody body;
    setSafeTransferOptions(handle.get());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, kManifestTimeoutSeconds);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, appendManifest);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    const CURLcode code = curl_easy_perform(handle.get());
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (body.tooLong) {
        KLOG_ERROR("the answer of {} is above {} bytes", urlForLog(url), kMaxManifestBytes);
        return false;
    }
    if (code != CURLE_OK) {
        KLOG_ERROR("curl_easy_perform() failed: {}", curl_easy_strerror(code));
        return false;
    }
    if (status < 200 || status > 299) {
        KLOG_ERROR("{} answered with status {}", urlForLog(url), status);
        return false;
    }
    text = std::move(body.text);
    return true;
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

// Waits until the usage reporter has sent everything queued.
void waitForReports() {
    Singleton<UsageReporter>::instance().waitForPendingReports();
}

// The run's update context; the process's transfers trust the context's authority when it names
// one.
UpdateContext prepareRun() {
    UpdateContext context = machineUpdateContext();
    setTransferTrustFile(context.transferTrustFile);
    return context;
}

void decideAndRun(const UpdateContext& context, const nlohmann::json& korvelManifest,
                  const nlohmann::json& palvaneManifest, const nlohmann::json& qLarkManifest) {
    const bool allowed = isAutoUpdateAllowed();
    KLOG_INFO("Checking is update available. isAutoUpdateAllowed={}", flag(allowed));
    KvlUpdate korvel(korvelManifest, context);
    PalvaneAppUpdate palvane(palvaneManifest, context);
    QLarkAppUpdate qLark(qLarkManifest, context);

    if (!korvel.offersUpdate() && !palvane.offersUpdate() && !qLark.offersUpdate()) {
        KLOG_INFO("There are no available updates");
    } else if (korvel.isForceUpdate() || (allowed && korvel.isFastUpdate())) {
        KLOG_INFO("Korvel fast update is required. fastUpdate: {}, forceUpdate: {}",
                  flag(korvel.isFastUpdate()), flag(korvel.isForceUpdate()));
        korvel.download();
        korvel.install(true);
    } else if (korvel.offersUpdate() && !korvel.isPending()) {
        KLOG_INFO("Korvel available update found");
        randomStartDelay(kMaxStartDelay);
        korvel.download();
    } else if (allowed && korvel.isPending()) {
        KLOG_INFO("Korvel pending update found");
        korvel.install(true);
    } else if (allowed && qLark.isPending()) {
        KLOG_INFO("q-lark native app pending update found");
        qLark.install();
    } else if (allowed && palvane.isPending()) {
        KLOG_INFO("Palvane native app pending update found");
        palvane.install();
    } else if (allowed) {
        if (palvane.offersUpdate() || qLark.offersUpdate()) {
            KLOG_INFO("Available update found");
            randomStartDelay(kMaxStartDelay);
            qLark.download();
            palvane.download();
        }
        waitForReports();
    }
}

}  // namespace

UpdateContext machineUpdateContext() {
    UpdateContext context;
    context.folder = platform::updatesDir();
    std::string host = machineText(kUpdateHostValue);
    if (!host.empty() && !isHostAndPort(host)) {
        KLOG_WARN("'{}' is not a host name, the default update server is used", kUpdateHostValue);
        host.clear();
    }
    if (host.empty())
        host = std::string(defaultFileServerHost);
    context.baseUrl = serviceUrl(host, "/integrations/");
#ifdef KORVEL_TEST_SEAMS
    // The test installation's authority vouches for its update server and signs its packages,
    // which go into a package root of the test's.
    const std::string authority = machineText("updateCaFile");
    if (!authority.empty()) {
        context.transferTrustFile = authority;
        // An authority that cannot be read trusts nothing.
        context.signers = ext::read_file(authority).value_or("");
    }
    context.installRoot = machineText("updateInstallRoot");
#endif
    return context;
}

nlohmann::json fetchManifest(const std::string& baseUrl, const std::string& fileName, int attempts,
                             int delaySeconds) {
    const std::string url = baseUrl + fileName;
    KLOG_INFO("Checking update data {}", urlForLog(url));
    std::string text;
    bool ok = false;
    for (int attempt = 0; attempt < attempts && !ok; ++attempt) {
        ok = getManifest(url, text);
        if (!ok)
            sleepMs(static_cast<std::int64_t>(delaySeconds) * 1000);
    }
    if (!ok || text.empty())
        return nullptr;
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        KLOG_ERROR("couldn't parse config json: {}", e.what());
        return nullptr;
    }
}

bool randomStartDelay(std::chrono::seconds maxDelay, const DelaySleep& sleep) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (maxDelay.count() <= 0 || !::localtime_r(&now, &local))
        return false;
    if (local.tm_hour < 7 || local.tm_hour > 11)
        return false;
    std::mt19937_64 generator(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<std::int64_t> draw(0, maxDelay.count() - 1);
    const std::chrono::seconds delay{draw(generator)};
    KLOG_DEBUG("Time to sleep is {} seconds", delay.count());
    sleep(delay);
    return true;
}

bool randomStartDelay(std::chrono::seconds maxDelay) {
    return randomStartDelay(maxDelay, [](std::chrono::seconds delay) {
        const TimePoint start = steadyNowNs();
        while (elapsedMs(start) < delay.count() * 1000)
            sleepMs(kDelayStepMs);
    });
}

void runUpdate() {
    if (isSilentMode())
        return;
    Logger::configure(platform::writableDir(), "updater.txt", 10240);
    setLogLevel(severityLevel::debug);
    const LogScopeGuard scope("Updater");
    const UpdateContext context = prepareRun();
    KLOG_INFO("Starting updater... Update dir: {}", context.folder);
    const nlohmann::json korvel = fetchManifest(context.baseUrl, kKorvelManifest, 5, 60);
    const nlohmann::json palvane = fetchManifest(context.baseUrl, kPalvaneManifest, 5, 60);
    const nlohmann::json qLark = fetchManifest(context.baseUrl, kQLarkManifest, 5, 60);
    decideAndRun(context, korvel, palvane, qLark);
}

void runForceUpdate() {
    if (isSilentMode())
        return;
    const UpdateContext context = prepareRun();
    const nlohmann::json manifest = fetchManifest(context.baseUrl, kKorvelManifest, 2, 5);
    if (manifest.is_null() || ((manifest.is_object() || manifest.is_array()) && manifest.empty()))
        return;
    KvlUpdate korvel(manifest, context);
    if (!korvel.offersUpdate()) {
        removeCheckedPackages(context.folder);
        for (const std::string& path : listFiles(context.folder))
            removePath(path);
        return;
    }
    if (korvel.isPending() || korvel.download())
        korvel.install(false);
}

bool storeAllowAutoUpdate(const std::string& value) {
    return ext::reg_set_string(ext::RegRoot::LocalMachine, kProductKey, kAllowAutoUpdateValue,
                               value);
}

bool isAutoUpdateAllowed() {
    return toLower(machineText(kAllowAutoUpdateValue)).find("true") != std::string::npos;
}

bool hasAllowAutoUpdateValue() {
    try {
        return ext::reg_value_exists(ext::RegRoot::LocalMachine, kProductKey,
                                     kAllowAutoUpdateValue);
    } catch (const std::exception&) {
        return false;
    }
}

bool startForceUpdateProcess() {
    return kvl_platform_run_elevated(platform::executablePath().c_str(), "--forceUpdate");
}

bool startAllowAutoUpdateProcess(bool allow) {
    const std::string argument = std::string("--allowAutoUpdate=") + (allow ? "true" : "false");
    return kvl_platform_run_elevated(platform::executablePath().c_str(), argument.c_str());
}

std::string getPendingKorvelUpdateVersion() {
    try {
        return pendingKorvelUpdateVersion(platform::updatesDir());
    } catch (const std::exception& e) {
        KLOG_WARN("couldn't read the pending update: {}", e.what());
        return {};
    }
}

}  // namespace kvl
