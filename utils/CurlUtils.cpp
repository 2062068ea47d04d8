#include "utils/CurlUtils.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "ext/Clock.h"
#include "logging/Log.h"
#include "utils/FsUtils.h"

namespace kvl {

namespace {

constexpr long kGetTimeoutSeconds = 10;
constexpr long kDownloadTimeoutSeconds = 3600;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

EasyHandle newEasyHandle() {
    EasyHandle handle(curl_easy_init());
    if (!handle)
        KLOG_ERROR("curl_easy_init() failed");
    return handle;
}

size_t appendToString(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

size_t writeToFile(char* data, size_t size, size_t count, void* target) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(target)) * size;
}

size_t readFromFile(char* buffer, size_t size, size_t count, void* source) {
    auto* file = static_cast<std::FILE*>(source);
    if (!file)
        return CURL_READFUNC_ABORT;
    const size_t n = std::fread(buffer, 1, size * count, file);
    if (n == 0 && std::ferror(file))
        return CURL_READFUNC_ABORT;
    return n;
}

int seekInFile(void* source, curl_off_t offset, int origin) {
    auto* file = static_cast<std::FILE*>(source);
    if (!file || std::fseek(file, static_cast<long>(offset), origin) != 0)
        return CURL_SEEKFUNC_FAIL;
    return CURL_SEEKFUNC_OK;
}

// GET with the common options; the body goes to the write function.
CURLcode performGet(CURL* handle, const std::string& url, long timeoutSeconds, bool failOnError,
                    curl_write_callback write, void* target, const std::string& caFile = {}) {
    setSafeTransferOptions(handle, caFile);
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, failOnError ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, target);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    return curl_easy_perform(handle);
}

std::mutex trustFileMutex;
std::string trustFile;  // guarded by trustFileMutex

// The fields as text parts, objects and arrays as their JSON.
void addFieldParts(curl_mime* mime, const nlohmann::json& fields) {
    for (const auto& [name, value] : fields.items()) {
        const std::string data = value.is_structured() ? value.dump() : value.get<std::string>();
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, data.data(), data.size());
    }
}

// The archive open for reading, with its size; none (logged) when it is not a regular file that
// can be read. An archive that cannot be read would arrive as an empty file, which the server
// takes as a complete upload: nothing is sent instead.
std::unique_ptr<std::FILE, FileCloser> openArchive(const std::string& path, long* size) {
    std::unique_ptr<std::FILE, FileCloser> archive(std::fopen(path.c_str(), "rb"));
    *size = -1;
    struct stat status {};
    if (archive && ::fstat(::fileno(archive.get()), &status) == 0 && S_ISREG(status.st_mode) &&
        std::fseek(archive.get(), 0, SEEK_END) == 0) {
        *size = std::ftell(archive.get());
        std::rewind(archive.get());
    }
    if (!archive || *size < 0) {
        KLOG_ERROR("couldn't open archive {}", path);
        return nullptr;
    }
    return archive;
}

// The archive's part, read from the file as the upload goes, and the form's "submit".
void addArchiveParts(curl_mime* mime, std::FILE* archive, long size, const std::string& path) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    // The server learns the archive's name, not the folders of this machine.
    curl_mime_filename(part, fileName(path).c_str());
    curl_mime_type(part, "application/zip");
    curl_mime_data_cb(part, static_cast<curl_off_t>(size), readFromFile, seekInFile, nullptr,
                      archive);
    curl_mimepart* submit = curl_mime_addpart(mime);
    curl_mime_name(submit, "submit");
    curl_mime_data(submit, "send", CURL_ZERO_TERMINATED);
}

}  // namespace

void setTransferTrustFile(const std::string& pemFile) {
    const std::lock_guard<std::mutex> lock(trustFileMutex);
    trustFile = pemFile;
}

void setSafeTransferOptions(CURL* handle, const std::string& caFile) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (!caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
        return;
    }
    const std::lock_guard<std::mutex> lock(trustFileMutex);
    if (!trustFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, trustFile.c_str());
}

std::string urlForLog(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return "<invalid url>";
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                           CURLUPART_FRAGMENT})
        curl_url_set(parsed.get(), part, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return "<invalid url>";
    std::string result = text;
    curl_free(text);
    return result;
}

std::string httpGet(const std::string& url, bool& ok, const std::string& caFile) {
    ok = false;
    EasyHandle handle = newEasyHandle();
    if (!handle)
        return {};
    std::string body;
    const CURLcode code =
        performGet(handle.get(), url, kGetTimeoutSeconds, true, appendToString, &body, caFile);
    handle.reset();
    if (code != CURLE_OK) {
        KLOG_ERROR("curl_easy_perform() failed: {}", curl_easy_strerror(code));
        return {};
    }
    ok = true;
    return body;
}

std::string httpGetWithAttempts(const std::string& url, bool& ok, int attempts, int delaySeconds,
                                const std::string& caFile) {
    ok = false;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        std::string body = httpGet(url, ok, caFile);
        if (ok)
            return body;
        sleepMs(static_cast<std::int64_t>(delaySeconds) * 1000);
    }
    return {};
}

bool downloadFile(const std::string& url, const std::string& path) {
    EasyHandle handle = newEasyHandle();
    if (!handle)
        return false;
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        KLOG_ERROR("Unable to create file: {}", temporary);
        return false;
    }
    const CURLcode code =
        performGet(handle.get(), url, kDownloadTimeoutSeconds, true, writeToFile, file);
    handle.reset();
    const int closed = std::fclose(file) == 0 ? 0 : -1;
    if (code != CURLE_OK || closed != 0) {
        KLOG_ERROR("download failed failed: {}, {}", curl_easy_strerror(code), closed);
        removePath(temporary);
        return false;
    }
    removePath(path);
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool postMultipart(const nlohmann::json& fields, const std::string& url,
                   const std::string& archivePath, long timeoutSeconds, const std::string& caFile) {
    if (url.empty()) {
        KLOG_ERROR("Server URL is empty");
        return false;
    }
    EasyHandle handle = newEasyHandle();
    if (!handle)
        return false;
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(handle.get()));
    if (!mime) {
        KLOG_ERROR("curl_mime_init() failed:");
        return false;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<std::FILE, FileCloser> archive;

    if (fields.is_object()) {
        addFieldParts(mime.get(), fields);
        if (!archivePath.empty() && pathExists(archivePath)) {
            long size = -1;
            archive = openArchive(archivePath, &size);
            if (!archive)
                return false;
            addArchiveParts(mime.get(), archive.get(), size, archivePath);
            headers.reset(curl_slist_append(nullptr, "Expect:"));
            curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
        }
    } else {
        KLOG_WARN("curl_mimepart* field is nullptr");
    }

    setSafeTransferOptions(handle.get(), caFile);
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(handle.get(), CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    const CURLcode code = curl_easy_perform(handle.get());
    long status = 0;
    if (code == CURLE_OK)
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    handle.reset();
    if (status == 200)
        return true;
    KLOG_ERROR("curl_easy_perform() incorrect response_code: {}, error: {}", status,
               curl_easy_strerror(code));
    return false;
}

bool isUrlReachable(const std::string& url, const std::string& caFile) {
    EasyHandle handle = newEasyHandle();
    if (!handle)
        return false;
    if (!caFile.empty())
        curl_easy_setopt(handle.get(), CURLOPT_CAINFO, caFile.c_str());
    const CURLcode code =
        performGet(handle.get(), url, kGetTimeoutSeconds, false, discardBody, nullptr);
    handle.reset();
    if (code != CURLE_OK) {
        KLOG_ERROR("curl_easy_perform() failed: {}", curl_easy_strerror(code));
        return false;
    }
    return true;
}

}  // namespace kvl
