#pragma once

// HTTP helpers over libcurl for the program's own servers (update manifests, installers, feedback
// and crash-report uploads). Each call uses one easy handle for exactly one transfer and keeps no
// state, so calls may run on several threads at once; libcurl's global initialisation must have
// been done by the run-mode switch. Failures are reported by the result and a log line, never by
// an exception; retries belong to the callers (and to httpGetWithAttempts).
//
// Every transfer verifies the server's certificate and host name, speaks only http and https, and
// follows no redirect (a 3xx answer is the final one).

#include <string>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace kvl {

// caFile, where a call takes one: a PEM file of certificates to trust for the server instead of
// the system's trust store when not empty; the certificate and host name are verified either way.

// GET with a 10 s limit; a status of 400 or above is a failure. The body, with ok true when the
// transfer succeeded (the body may be empty); an empty text with ok false otherwise.
std::string httpGet(const std::string& url, bool& ok, const std::string& caFile = {});

// httpGet up to attempts times, sleeping delaySeconds after every failed attempt (the last one
// too). No request at all for attempts of 0 or less.
std::string httpGetWithAttempts(const std::string& url, bool& ok, int attempts, int delaySeconds,
                                const std::string& caFile = {});

// Downloads url (limit 3600 s, status 400 and above fails) into path through path + ".tmp"; an
// existing file at path is replaced only after the whole body arrived. True when the file is in
// place; a failed download leaves no temporary file behind.
bool downloadFile(const std::string& url, const std::string& path);

// Posts the members of the object fields as multipart form fields (texts as they are, objects and
// arrays as compact JSON; another kind of member throws nlohmann's type error, a caller fault),
// plus the ZIP archive at archivePath as part "file" (named by the archive's file name, never its
// folder) and the part "submit"="send" when the path is given and exists. An archive that exists
// but cannot be opened fails the call before anything is sent. True only when the server answers
// 200.
bool postMultipart(const nlohmann::json& fields, const std::string& url,
                   const std::string& archivePath, long timeoutSeconds,
                   const std::string& caFile = {});

// One GET (limit 10 s); true when the transfer completed, whatever the HTTP status. A non-empty
// caFile is a PEM file of certificates to trust instead of the system's trust store.
bool isUrlReachable(const std::string& url, const std::string& caFile = std::string());

// Options every transfer of the program gets: only http and https for the request and for any
// redirect the caller allows, and the server's certificate and host name verified: against caFile
// when given, else against the process's transfer trust file when one is set, else the system's
// trust store.
void setSafeTransferOptions(CURL* handle, const std::string& caFile = {});

// A PEM file of certificates that the transfers of this process trust instead of the system's
// trust store (a test installation's own certificate authority); "" restores the system's. Set it
// before transfers start.
void setTransferTrustFile(const std::string& pemFile);

// The URL as it may appear in a log line: scheme, host, port and path, without user name,
// password, query and fragment. A text that is not a URL gives "<invalid url>".
std::string urlForLog(const std::string& url);

}  // namespace kvl
