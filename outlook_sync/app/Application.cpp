#include "outlook_sync/app/Application.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "common/exceptionHandler/CrashHandler.h"
#include "ext/shell/KnownFolder.h"
#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/app/Requests.h"
#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/app/SyncUsageReporter.h"
#include "outlook_sync/mapi/Loader.h"
#include "utils/FsUtils.h"
#include "utils/Singleton.h"

namespace kvl {

using namespace std::chrono_literals;

namespace {

constexpr auto kWatchdogPeriod = 5s;
constexpr auto kCachingAnswerLimit = 600s;
constexpr auto kFirstRefreshDelay = 5s;
// A change soon after a refresh waits a little, so that a burst of changes costs one refresh.
constexpr auto kRecentRefresh = 30s;
constexpr auto kChangeRefreshDelay = 5s;
constexpr auto kRefreshPeriod = 600s;
constexpr auto kMapiRetryDelay = 5s;
constexpr auto kFailedPassDelay = 30s;
constexpr int kAppointmentKind = 0;
constexpr int kDeletedEvent = 2;

}  // namespace

std::string Application::dataFolderPath() {
    const std::string base = ext::known_folder_path(ExtKnownFolder::RoamingAppData);
    if (base.empty())
        throw std::runtime_error("the user's configuration folder is not known");
    return base + "/Tavrin/OutlookIntegration";
}

Application::Application()
    : cachingWork(boost::asio::make_work_guard(cachingContext)),
      refreshTimer(cachingContext),
      cache([this](std::string message) { sendToKorvel(std::move(message)); },
            [] {
                // The stores hand their changes to the program's Application.
                return mapi::createLoader([](const std::string& storeId, const std::string& itemId,
                                             int kind, int event) {
                    Singleton<Application>::instance().onItemChanged(storeId, itemId, kind, event);
                });
            }),
      watchdogTimer(watchdogContext) {
    Singleton<SyncUsageReporter>::instance().reportEvent(SyncEvent::Started, nullptr);
    dataFolder = dataFolderPath();
    makePrivateFolder(dataFolder);
    cache.settingsFolder = dataFolder;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        session = std::make_unique<WebsocketSession>(
            [this](std::string message) { onMessage(std::move(message)); });
    }
    refreshTimer.expires_after(kFirstRefreshDelay);
    cachingWorker = std::thread([this] { cachingThread(); });
    watchdogTimer.expires_after(kWatchdogPeriod);
    watchdogWorker = std::thread([this] { watchdogThread(); });
    clearCrashingMarker();
}

Application::~Application() {
    // The link to Korvel ends first, without waiting for a pass or a request still running: no
    // request comes in any more, and what they still send is dropped.
    std::unique_ptr<WebsocketSession> ending;
    {
        std::lock_guard<std::mutex> lock(sessionMutex);
        ending = std::move(session);
    }
    ending.reset();
    {
        std::lock_guard<std::mutex> lock(probeMutex);
        stopping = true;
    }
    probeAnswered.notify_all();
    cachingContext.stop();
    watchdogContext.stop();
    if (watchdogWorker.joinable())
        watchdogWorker.join();
    if (cachingWorker.joinable())
        cachingWorker.join();
    // The stores' notifications post to the caching context: they end before it does. Releasing
    // the loader ends the MAPI session.
    cache.stores.clear();
    cache.loader.reset();
}

void Application::sendToKorvel(std::string message) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    if (session)
        session->send(std::move(message));
}

void Application::onMessage(std::string message) {
    std::optional<Request> request = parseRequest(message);
    if (!request)
        return;
    boost::asio::post(cachingContext,
                      [this, request = std::move(*request)] { handleRequest(request); });
}

void Application::handleRequest(const Request& request) {
    SYNC_INFO("Processing '{}' request", requestName(request.kind));
    if (request.kind == RequestKind::ResetSync) {
        // The pending wait ends; the pass runs as soon as this thread is free.
        refreshTimer.expires_at(std::chrono::steady_clock::now());
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    if (std::optional<nlohmann::json> reply = answerRequest(cache, request)) {
        std::vector<std::string> texts = replyTexts(*reply);
        if (texts.size() > 1)
            SYNC_INFO("The '{}' reply goes in {} messages", requestName(request.kind),
                      texts.size());
        for (std::string& text : texts)
            sendToKorvel(std::move(text));
    }
    SYNC_INFO("Request took {}",
              fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - started)));
}

void Application::onItemChanged(const std::string& storeId, const std::string& itemId, int kind,
                                int event) {
    if (kind == kAppointmentKind) {
        SYNC_DEBUG("Appointment '{}' has changed, event={}", itemId, event);
        if (event != kDeletedEvent)
            sendToKorvel(jsonToText({{"id", "1234"},
                                     {"message", "E_OUTLOOK"},
                                     {"msgdata",
                                      {{"type", "item_changed"},
                                       {"item", {{"itemId", itemId}, {"storeId", storeId}}}}}}));
    }
    boost::asio::post(cachingContext,
                      [this, storeId, itemId] { recordItemChange(storeId, itemId); });
}

void Application::recordItemChange(const std::string& storeId, const std::string& itemId) {
    cache.recordItemChange(storeId, itemId);
    const auto now = std::chrono::steady_clock::now();
    refreshTimer.expires_at(now - cache.lastRefresh <= scaledPeriod(kRecentRefresh)
                                ? now + scaledPeriod(kChangeRefreshDelay)
                                : now);
}

void Application::cachingThread() {
    try {
        startCaching();
    } catch (const std::exception& e) {
        SYNC_ERROR("Caching thread has exited with exception: {}", e.what());
        auto& reporter = Singleton<SyncUsageReporter>::instance();
        reporter.reportError(SyncError::CachingThreadException, e.what());
        reporter.waitForPendingReports();
        spdlog::default_logger_raw()->flush();
        // Nothing answers Korvel any more: end, so that the Outlook worker starts the program anew.
        std::_Exit(EXIT_FAILURE);
    }
}

void Application::startCaching() {
    cache.lastRefresh = std::chrono::steady_clock::now();
    refreshTimer.async_wait(
        [this](const boost::system::error_code& error) { onRefreshTimer(error); });
    // Moving the expiry cancels the wait just started; the handler waits again, and that wait
    // completes at once: the first refresh runs now.
    refreshTimer.expires_at(std::chrono::steady_clock::now());
    cachingContext.run();
}

void Application::onRefreshTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        waitForRefresh();
        return;
    }
    try {
        refreshCache();
    } catch (const std::exception& e) {
        Singleton<SyncUsageReporter>::instance().reportErrorOnce(SyncError::CachingException,
                                                                 e.what());
        refreshTimer.expires_after(scaledPeriod(kFailedPassDelay));
        waitForRefresh();
    }
}

void Application::waitForRefresh() {
    refreshTimer.async_wait(
        [this](const boost::system::error_code& next) { onRefreshTimer(next); });
}

void Application::refreshCache() {
    const bool wasDone = cache.initialRefreshDone;
    if (cache.refresh() == ItemCache::PassResult::NoMapi) {
        refreshTimer.expires_after(scaledPeriod(kMapiRetryDelay));
        waitForRefresh();
        return;
    }
    refreshTimer.expires_at(cache.lastRefresh + scaledPeriod(kRefreshPeriod));
    waitForRefresh();
    if (!wasDone)
        sendStatistics();
}

void Application::sendStatistics() {
    SYNC_INFO("Sending statistics");
    Singleton<SyncUsageReporter>::instance().reportEvent(SyncEvent::Statistics, cache.statistics());
}

void Application::watchdogThread() {
    try {
        watchdogTimer.expires_after(kWatchdogPeriod);
        watchdogTimer.async_wait(
            [this](const boost::system::error_code& error) { checkIoThread(error); });
        watchdogContext.run();
    } catch (const std::exception& e) {
        SYNC_ERROR("Watchdog thread has exited with exception: {}", e.what());
        Singleton<SyncUsageReporter>::instance().reportError(SyncError::WatchdogThreadException,
                                                             e.what());
    }
}

void Application::checkIoThread(const boost::system::error_code& error) {
    if (error)
        return;
    auto probe = std::make_shared<bool>(false);
    boost::asio::post(cachingContext, [this, probe] {
        {
            std::lock_guard<std::mutex> lock(probeMutex);
            *probe = true;
        }
        probeAnswered.notify_all();
    });
    bool answered = false;
    {
        std::unique_lock<std::mutex> lock(probeMutex);
        probeAnswered.wait_for(lock, kCachingAnswerLimit, [&] { return *probe || stopping; });
        if (stopping)
            return;
        answered = *probe;
    }
    if (!answered) {
        SYNC_ERROR("Caching thread is not responding");
        Singleton<SyncUsageReporter>::instance().reportErrorOnce(
            SyncError::CachingException, "Caching thread is not responding");
    }
    watchdogTimer.expires_after(kWatchdogPeriod);
    watchdogTimer.async_wait(
        [this](const boost::system::error_code& next) { checkIoThread(next); });
}

}  // namespace kvl
