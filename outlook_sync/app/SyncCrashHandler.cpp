#include "outlook_sync/app/SyncCrashHandler.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "ext/registry/Registry.h"
#include "ext/shell/KnownFolder.h"
#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/app/SyncLog.h"

namespace kvl {

namespace {

constexpr const char* kCounterKey = "Software\\Tavrin\\Selvard";
constexpr const char* kWindowValue = "lastSyncDumpDate";
constexpr const char* kCountValue = "numDumpsGenerated";
constexpr std::int64_t kWindowTicks = 86'400 * kFileTimeTicksPerSecond;
constexpr std::uint32_t kDumpsPerWindow = 3;

}  // namespace

SyncCrashHandler::SyncCrashHandler(bool fullMemory, const std::string& helperPath)
    : CrashHandler(kSyncProductName, dumpFolder(), fullMemory, {}, helperPath) {}

SyncCrashHandler::SyncCrashHandler(CrashDumpRequest request) : CrashHandler(std::move(request)) {}

std::string SyncCrashHandler::dumpFolder() {
    const std::string base = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
    if (base.empty())
        return {};
    const std::string folder = base + "/Tavrin/OutlookIntegration/crash_dumps_sync";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

bool SyncCrashHandler::dumpLimitReached() {
    return dumpLimitReached(fileTimeTicksNow());
}

bool SyncCrashHandler::dumpLimitReached(std::int64_t now) {
    const std::int64_t windowStart = getUserDword(kCounterKey, kWindowValue).value_or(0);
    if (now - windowStart * kFileTimeTicksPerSecond > kWindowTicks) {
        setUserDword(kCounterKey, kWindowValue,
                     static_cast<std::uint32_t>(now / kFileTimeTicksPerSecond));
        setUserDword(kCounterKey, kCountValue, 0);
    }
    const std::uint32_t count = getUserDword(kCounterKey, kCountValue).value_or(0);
    if (count >= kDumpsPerWindow)
        return true;
    setUserDword(kCounterKey, kCountValue, count + 1);
    return false;
}

bool SyncCrashHandler::onFilter() {
    if (!dumpLimitReached())
        return true;
    SYNC_INFO("Dump limit reached");
    const std::string path =
        request().folder + "/" + request().version + "+ok_dummy_" + makeMessageId() + ".dmp";
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite("dummy", 1, 5, file);
        std::fclose(file);
    }
    return false;
}

bool SyncCrashHandler::onMinidump(const std::string& folder, const std::string& id,
                                  bool succeeded) {
    const std::string from = folder + "/" + id + ".dmp";
    const std::string to = folder + "/" + request().version + "+ok_dump" + id + ".dmp";
    if (std::rename(from.c_str(), to.c_str()) != 0)
        SYNC_ERROR("Couldn't rename crash dump file: {}", std::strerror(errno));
    return succeeded;
}

}  // namespace kvl
