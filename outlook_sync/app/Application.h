#pragma once

// The synchronisation program's one Application: the link to Korvel, the caching thread on which
// every access to the user's items, every request and the refresh timer run, and the watchdog
// thread that checks every 5 s that the caching thread still answers. Reached through
// Singleton<Application>::instance; built by the program's start-up, destroyed at exit.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "outlook_sync/app/ItemCache.h"
#include "outlook_sync/app/Requests.h"
#include "outlook_sync/app/WebsocketSession.h"

namespace kvl {

class Application {
  public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // A message from Korvel, on the session's thread.
    void onMessage(std::string message);

    // A change of an item that a store notified, on the provider's notification thread: kind 0
    // an appointment, 1 anything else; event 0 created, 1 changed, 2 deleted. A changed or new
    // appointment is announced to Korvel at once; the next refresh of the cache follows soon.
    void onItemChanged(const std::string& storeId, const std::string& itemId, int kind, int event);

    // Tavrin/OutlookIntegration in the user's configuration folder.
    static std::string dataFolderPath();

  private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    // Hands a message to the session; dropped once the session has ended. Any thread.
    void sendToKorvel(std::string message);
    void handleRequest(const Request& request);
    void cachingThread();
    void startCaching();
    void onRefreshTimer(const boost::system::error_code& error);
    void refreshCache();
    void waitForRefresh();
    void sendStatistics();
    void recordItemChange(const std::string& storeId, const std::string& itemId);
    void watchdogThread();
    void checkIoThread(const boost::system::error_code& error);

    std::string dataFolder;
    // Guards the pointer only: sends are quick (queued for the session's thread), and teardown
    // takes the session out under it and destroys it outside.
    std::mutex sessionMutex;
    std::unique_ptr<WebsocketSession> session;
    boost::asio::io_context cachingContext;
    WorkGuard cachingWork;
    std::thread cachingWorker;
    boost::asio::io_context watchdogContext;
    std::thread watchdogWorker;
    boost::asio::steady_timer refreshTimer;
    ItemCache cache;
    boost::asio::steady_timer watchdogTimer;
    // A probe of the watchdog waits for its answer or for teardown, whichever comes first: a
    // stopped caching thread never answers.
    std::mutex probeMutex;
    std::condition_variable probeAnswered;
    bool stopping = false;
};

}  // namespace kvl
