// TavrinOutlookSync: the Outlook synchronisation program. Started by Korvel's Outlook worker with
// no arguments, one instance per user; it runs until it is stopped (SIGTERM ends it in order).
// Its log is synclog.txt in Tavrin/OutlookIntegration of the user's configuration folder.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "outlook_sync/app/Application.h"
#include "outlook_sync/app/SyncCrashHandler.h"
#include "outlook_sync/app/SyncLog.h"
#include "utils/FsUtils.h"
#include "utils/ProcessLocale.h"
#include "utils/SingleInstanceGuard.h"
#include "utils/Singleton.h"

namespace kvl {

namespace {

constexpr const char* kInstanceName = "com.tavrin.selvard.outlook_sync";
constexpr std::size_t kLogFileBytes = 10'485'760;
constexpr std::size_t kRotatedLogFiles = 2;
constexpr std::size_t kRingRecords = 100;

// The debugger's sink, standard error here; the ring buffer of the last records; the file.
void setUpLogger() {
    auto& logger = *spdlog::default_logger();
    logger.sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    for (auto& sink : logger.sinks())
        sink->set_level(spdlog::level::info);
    auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kRingRecords);
    logger.sinks().push_back(ring);
    // The log shows every cached subject and time: the folder and each file are the user's alone
    // (a file is made with mode 0600 before the library opens it, and one an older version left
    // readable is made private).
    const std::string folder = Application::dataFolderPath();
    makePrivateFolder(folder);
    spdlog::file_event_handlers privateFiles;
    privateFiles.before_open = [](const spdlog::filename_t& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    };
    privateFiles.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        (void)::fchmod(::fileno(file), 0600);
    };
    try {
        logger.sinks().push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            folder + "/synclog.txt", kLogFileBytes, kRotatedLogFiles, false, privateFiles));
    } catch (const std::exception& e) {
        SYNC_ERROR("Couldn't initialize file sink: {}", e.what());
    }
    logger.set_level(spdlog::level::debug);
    logger.flush_on(spdlog::level::debug);
    ring->set_level(spdlog::level::trace);
}

int waitForStop() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    int signal = 0;
    while (sigwait(&stop, &signal) != 0) {
    }
    return signal;
}

int syncMain() {
    SyncCrashHandler crashHandler(true);
    try {
        setProcessLocale();
    } catch (const std::exception& e) {
        SYNC_WARN("{}", e.what());
    }
    int result = 0;
    try {
        setUpLogger();
        SYNC_INFO("========");
        SYNC_INFO("Starting");
        Singleton<Application>::instance();
        waitForStop();
        SYNC_INFO("Stopping");
    } catch (const std::exception& e) {
        SYNC_CRITICAL("Unhandled exception: {}", e.what());
        result = -1;
    }
    return result;
}

}  // namespace

}  // namespace kvl

int main() {
    // SIGTERM waits for the main thread's sigwait in every thread started from here on.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    if (!kvl::SingleInstanceGuard::acquire(kvl::kInstanceName)) {
        SYNC_INFO("Another instance is still running");
        return 0;
    }
    curl_global_init(CURL_GLOBAL_SSL);
    const int result = kvl::syncMain();
    return result;
}
