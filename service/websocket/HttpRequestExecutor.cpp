#include "service/websocket/HttpRequestExecutor.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <curl/curl.h>

#include "logging/Log.h"
#include "logging/Strings.h"
#include "utils/CurlUtils.h"
#include "utils/rpc/JsonFields.h"

namespace kvl {

namespace {

constexpr curl_off_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr long kMaxRedirects = 10;
constexpr long kDefaultTimeoutSeconds = 300;

struct Transfer {
    const std::atomic<bool>* stop = nullptr;
    std::string body;
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto* transfer = static_cast<Transfer*>(target);
    const size_t bytes = size * count;
    if (transfer->body.size() + bytes > static_cast<size_t>(kMaxBodyBytes))
        return 0;  // libcurl ends the transfer with a write error
    transfer->body.append(data, bytes);
    return bytes;
}

size_t readNothing(char*, size_t, size_t, void*) {
    return 0;
}

int abortWhenStopping(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(target)->stop->load() ? 1 : 0;
}

HttpRequestReply invalidParams(nlohmann::json data) {
    return HttpRequestReply{true, "invalid_params", std::move(data)};
}

HttpRequestReply requestFailed(const std::string& desc) {
    return HttpRequestReply{
        false, "", {{"type", "request_failed"}, {"status", "error"}, {"desc", desc}}};
}

// What a web application asked for, read from its untrusted msgdata.
struct RequestParams {
    std::string url;
    std::string method = "GET";
    std::string postfields;
    std::string auth = "any";  // "any", "basic" or "digest"
    std::string username;
    std::string password;
    std::vector<std::string> headers;
    long timeoutSeconds = kDefaultTimeoutSeconds;
};

// The request's parameters, or the error reply to a request without them.
std::variant<RequestParams, HttpRequestReply> readParams(const nlohmann::json& request) {
    const nlohmann::json msgdata = rpc::asObject(rpc::fieldOrNull(request, "msgdata"));
    rpc::Result result;
    const rpc::JsonMap paramsMap = rpc::readObject(msgdata, "params", result);
    if (!result) {
        KLOG_ERROR("couldn't get 'params' field: {}", result.text);
        return invalidParams({{"error", "invalid_params"}});
    }
    const nlohmann::json params(paramsMap);

    RequestParams out;
    const long timeout = jsonToInt(rpc::fieldOrNull(msgdata, "timeout"));
    if (timeout > 0)
        out.timeoutSeconds = timeout;
    out.url = rpc::getStringValue(params, "url");
    rpc::Result methodResult;
    const std::string method = rpc::readString(params, "method", methodResult);
    if (methodResult)
        out.method = method;
    if (out.url.empty() || out.method.empty()) {
        KLOG_ERROR("either 'url' or 'method' fields are empty");
        return invalidParams({{"status", "error"},
                              {"error", "invalid_params"},
                              {"desc", "empty 'url' or 'method'"}});
    }

    out.postfields = rpc::getStringValue(params, "postfields");
    if (params.contains("auth") && params["auth"].is_string())
        out.auth = toLower(params["auth"].get<std::string>());
    if (out.auth != "any" && out.auth != "basic" && out.auth != "digest") {
        KLOG_ERROR("unsupported auth method '{}'", out.auth);
        out.auth = "any";
    }
    out.username = rpc::getStringValue(params, "username");
    out.password = rpc::getStringValue(params, "password");
    for (const nlohmann::json& line : rpc::getStringListValue(params, "httpheader"))
        if (line.is_string())
            out.headers.push_back(line.get<std::string>());
    return out;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The transfer's options: the safe rules first, then what the application asked for. The
// header list and the buffers must outlive the transfer.
void configureTransfer(CURL* curl, const RequestParams& params, bool verifyCert,
                       const HeaderList& headers, char* errorBuffer, Transfer& transfer) {
    setSafeTransferOptions(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_URL, params.url.c_str());
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, kMaxBodyBytes);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verifyCert ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verifyCert ? 2L : 0L);
    if (params.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (params.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (params.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(params.postfields.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, params.postfields.c_str());
    } else if (params.method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, readNothing);
    }
    const unsigned long authMask = params.auth == "basic"    ? CURLAUTH_BASIC
                                   : params.auth == "digest" ? CURLAUTH_DIGEST
                                                             : CURLAUTH_ANY;
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, authMask);
    curl_easy_setopt(curl, CURLOPT_USERNAME, params.username.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, params.password.c_str());
    if (headers && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK)
        KLOG_ERROR("couldn't set custom headers: {}", errorBuffer);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, params.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

// The reply to a finished transfer: the server's status, content type and body.
HttpRequestReply responseReply(CURL* curl, Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const char* contentType = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
    transfer.body.push_back('\0');
    return HttpRequestReply{
        false,
        "",
        {{"status", "ok"},
         {"responseCode", status},
         {"responseData", base64Encode(transfer.body.data(), transfer.body.size())},
         {"contentType", contentType ? nlohmann::json(contentType) : nlohmann::json()}}};
}

}  // namespace

nlohmann::json HttpRequestReply::msgdata() const {
    if (!isError)
        return data;
    nlohmann::json result = {{"type", "error"}, {"reason", reason}};
    if (data.is_object())
        result.update(data);
    return result;
}

HttpRequestExecutor::HttpRequestExecutor(std::uint64_t maxThreads, VerifySetting verify,
                                         ReplySink replySink)
    : verifyCert(std::move(verify)), sink(std::move(replySink)), pool(maxThreads) {}

HttpRequestExecutor::~HttpRequestExecutor() = default;

void HttpRequestExecutor::httpRequest(const nlohmann::json& request) {
    pool.push([this, request](const std::atomic<bool>& stop) {
        const bool verify = verifyCert ? verifyCert() : true;
        const std::optional<HttpRequestReply> reply = performHttpRequest(stop, request, verify);
        if (!reply)
            return;
        try {
            sink(request, *reply);
        } catch (const std::exception& e) {
            KLOG_ERROR("Http request, send response error: {}", e.what());
        }
    });
}

std::optional<HttpRequestReply> HttpRequestExecutor::performHttpRequest(
    const std::atomic<bool>& stop, const nlohmann::json& request, bool verifyCert) {
    auto read = readParams(request);
    if (auto* refused = std::get_if<HttpRequestReply>(&read))
        return *refused;
    const RequestParams& params = std::get<RequestParams>(read);
    HeaderList headers(nullptr, &curl_slist_free_all);
    for (const std::string& line : params.headers)
        headers.reset(curl_slist_append(headers.release(), line.c_str()));

    KLOG_INFO("performing curl {} request with url '{}'", params.method, urlForLog(params.url));
    KLOG_INFO("verify cert: {}", verifyCert ? "yes" : "no");

    if (stop)
        return std::nullopt;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle) {
        KLOG_ERROR("couldn't perform curl request: {}", "curl_easy_init() failed");
        return requestFailed("out of memory");
    }
    CURL* curl = handle.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};  // libcurl's detail on a rejected header list
    Transfer transfer;
    transfer.stop = &stop;
    configureTransfer(curl, params, verifyCert, headers, errorBuffer, transfer);

    if (stop)
        return std::nullopt;
    const CURLcode code = curl_easy_perform(curl);
    if (stop)
        return std::nullopt;
    if (code != CURLE_OK) {
        const std::string text = curl_easy_strerror(code);
        KLOG_ERROR("couldn't perform curl request: {}", text);
        return requestFailed(text);
    }
    return responseReply(curl, transfer);
}

}  // namespace kvl
