#pragma once

// Performs the HTTP requests that web applications ask for with the command "httprequest", on a
// pool of threads so that slow servers never hold up message routing. The owner (the message
// dispatcher) hands over each request message and gets the reply's msgdata back through its
// reply callback, on a pool thread; it wraps that into the "R_KORVEL" reply addressed to the
// request's "source".
//
// Safe transfer rules: only http and https (also for redirects), at most 10 redirects, the
// server's certificate verified unless the setting "http_verify_cert" is off, a 300 s limit when
// the application sets none, bodies above 16 MiB refused, and a stop of the pool aborting
// transfers in flight at once. Logged URLs carry no query and no credentials.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "utils/TaskQueue.h"

namespace kvl {

// The reply to one request: an ordinary reply ({"status": "ok", ...} or "request_failed"), or
// an error reply with its reason and the data to merge into it.
struct HttpRequestReply {
    bool isError = false;
    std::string reason;   // for error replies: "invalid_params"
    nlohmann::json data;  // the reply msgdata, or the error reply's data

    // The reply's msgdata as it goes out: data itself, or for an error reply
    // {"type": "error", "reason": reason} merged with data.
    nlohmann::json msgdata() const;
};

class HttpRequestExecutor {
  public:
    // Called on a pool thread with the request message and its reply; must not throw (an
    // exception is logged as "Http request, send response error: {}" and the reply is lost).
    using ReplySink =
        std::function<void(const nlohmann::json& request, const HttpRequestReply& reply)>;
    // The current value of the setting "http_verify_cert" (read for every request).
    using VerifySetting = std::function<bool()>;

    HttpRequestExecutor(std::uint64_t maxThreads, VerifySetting verifyCert, ReplySink sink);
    // Stops the pool: transfers in flight are aborted and get no reply; queued ones never start.
    ~HttpRequestExecutor();

    // The command handler: queues the request message (with "msgdata" holding "command",
    // "timeout" and "params") and returns at once.
    void httpRequest(const nlohmann::json& request);

    // Performs one request; no reply when stop is set before or during the transfer.
    static std::optional<HttpRequestReply> performHttpRequest(const std::atomic<bool>& stop,
                                                              const nlohmann::json& request,
                                                              bool verifyCert);

  private:
    VerifySetting verifyCert;
    ReplySink sink;
    TaskQueue pool;  // last: its destructor stops and joins the tasks that use the members above
};

}  // namespace kvl
