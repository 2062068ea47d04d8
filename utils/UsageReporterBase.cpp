#include "utils/UsageReporterBase.h"

#include <mutex>
#include <thread>
#include <utility>

#include <curl/curl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "ext/Clock.h"
#include "logging/Log.h"
#include "logging/Logger.h"
#include "utils/CurlUtils.h"

namespace kvl {

namespace {

constexpr long kReportTimeoutSeconds = 10;

bool isEmptyMember(const nlohmann::json& value) {
    return value.is_null() || (value.is_structured() && value.empty());
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

int abortWhenStopping(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

struct UsageReporterBase::ReporterIo {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::mutex joinMutex;  // one stop at a time joins the thread
    std::thread thread;
};

UsageReporterBase::UsageReporterBase(std::string url, std::string trustFile)
    : analyticsUrl(std::move(url)),
      caFile(std::move(trustFile)),
      io(std::make_unique<ReporterIo>()) {}

UsageReporterBase::~UsageReporterBase() {
    stop();
}

void UsageReporterBase::start() {
    // The thread sleeps in the context until a report is posted or the reporter stops.
    io->thread = std::thread([this] {
        nameThisThread("usage");
        io->context.run();
    });
}

void UsageReporterBase::stop() {
    stopping = true;
    io->context.stop();
    const std::lock_guard<std::mutex> lock(io->joinMutex);
    if (io->thread.joinable() && io->thread.get_id() != std::this_thread::get_id())
        io->thread.join();
}

void UsageReporterBase::postReport(nlohmann::json event) {
    if (silent)
        return;
    ++pending;
    boost::asio::post(io->context, [this, event = std::move(event)] { sendReport(event); });
}

void UsageReporterBase::waitForPendingReports() const {
    while (pending.load() != 0)
        sleepMs(10);
}

std::string UsageReporterBase::buildQuery(const nlohmann::json& event) {
    const nlohmann::json& name = event.contains("event") ? event["event"] : nlohmann::json();
    std::string query = "event=";
    query += name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>()
                                                                  : "unknownEvent";
    for (const char* key : {"data", "context"}) {
        if (!event.contains(key) || isEmptyMember(event[key]))
            continue;
        const std::string text =
            event[key].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
        if (!escaped)
            continue;
        query += fmt::format("&{}={}", key, escaped);
        curl_free(escaped);
    }
    return query;
}

void UsageReporterBase::sendReport(const nlohmann::json& event) {
    if (CURL* handle = curl_easy_init()) {
        const std::string query = buildQuery(event);
        setSafeTransferOptions(handle);
        if (!caFile.empty())
            curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kReportTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_URL, analyticsUrl.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, query.c_str());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(query.size()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stopping);
        onReportSending(query);
        onReportSent(curl_easy_perform(handle) == CURLE_OK);
        curl_easy_cleanup(handle);
    }
    --pending;
}

}  // namespace kvl
