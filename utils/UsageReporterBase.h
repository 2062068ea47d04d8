#pragma once

// The machinery that sends usage events to the analytics endpoint, shared by the program and the
// Outlook synchronisation program. Senders hand an event object to postReport and return at once:
// the POST runs on the reporter's own thread, one event at a time in posting order, and the
// number of reports still in flight lets short-lived run modes wait for them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kvl {

class UsageReporterBase {
  public:
    // analyticsUrl is the complete endpoint; caFile, when not empty, is the trust store for the
    // server's certificate (else the system's). The certificate is always verified.
    UsageReporterBase(std::string analyticsUrl, std::string caFile);
    UsageReporterBase(const UsageReporterBase&) = delete;
    UsageReporterBase& operator=(const UsageReporterBase&) = delete;

    virtual std::string reporterId() = 0;
    virtual nlohmann::json getContextObject() = 0;

    // Drops the event while silent; otherwise counts it as pending and queues its POST.
    void postReport(nlohmann::json event);
    // Returns once no report is pending, checking every 10 ms; no time limit.
    void waitForPendingReports() const;
    // Stops the reporter thread and waits for it to end: reports still queued are not sent and a
    // POST in flight is aborted. Reports posted afterwards count as pending but are never sent, so
    // nobody waits for pending reports after this. Any thread but the reporter's own may call it,
    // more than once.
    void stop();

    // The POST body: "event=" + name, then "&data=" and "&context=" with the members as compact
    // JSON, percent-encoded; a missing, null or empty member is left out.
    static std::string buildQuery(const nlohmann::json& event);

    std::int32_t pendingReports() const { return pending.load(); }

  protected:
    // Subclasses call start at the end of their constructor (the thread calls their virtual
    // operations) and stop at the start of their destructor.
    void start();
    ~UsageReporterBase();

    virtual void onReportSending(const std::string& /*query*/) {}
    virtual void onReportSent(bool /*succeeded*/) {}

    std::atomic<bool> silent{false};

  private:
    struct ReporterIo;

    void sendReport(const nlohmann::json& event);

    std::atomic<std::int32_t> pending{0};
    std::atomic<bool> stopping{false};
    const std::string analyticsUrl;
    const std::string caFile;
    std::unique_ptr<ReporterIo> io;
};

}  // namespace kvl
