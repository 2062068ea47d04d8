#include "common/exceptionHandler/CrashHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "ext/crash/CrashDump.h"
#include "ext/registry/Registry.h"
#include "logging/Log.h"
#include "utils/Constants.h"
#include "utils/ServiceFilesystem.h"
#include "utils/rpc/Message.h"

namespace kvl {

namespace {

// How long the crashing process waits for the helper; a full-memory core of a large process
// takes a few seconds.
constexpr int kHelperWaitSeconds = 120;
constexpr int kSyncTimeoutMs = 5000;

bool takeOption(const std::string& argument, const char* name, std::string& value) {
    const std::string prefix = std::string("--") + name + "=";
    if (argument.rfind(prefix, 0) != 0)
        return false;
    value = argument.substr(prefix.size());
    return true;
}

}  // namespace

std::vector<std::string> CrashDumpRequest::arguments() const {
    std::vector<std::string> list = {"--record={record}", "--folder=" + folder,
                                     "--product=" + product, "--version=" + version,
                                     std::string("--full=") + (fullMemory ? "1" : "0")};
    for (const auto& [key, text] : values)
        list.push_back("--value=" + key + "=" + text);
    return list;
}

std::optional<CrashDumpRequest> CrashDumpRequest::parse(const std::vector<std::string>& arguments) {
    CrashDumpRequest request;
    bool haveRecord = false, haveFolder = false;
    for (const std::string& argument : arguments) {
        std::string value;
        if (takeOption(argument, "record", value)) {
            char* end = nullptr;
            request.record = std::strtoull(value.c_str(), &end, 0);
            haveRecord = end && *end == '\0' && request.record != 0;
        } else if (takeOption(argument, "folder", value)) {
            request.folder = value;
            haveFolder = !value.empty();
        } else if (takeOption(argument, "product", value)) {
            request.product = value;
        } else if (takeOption(argument, "version", value)) {
            request.version = value;
        } else if (takeOption(argument, "full", value)) {
            request.fullMemory = value == "1";
        } else if (takeOption(argument, "value", value)) {
            const auto equals = value.find('=');
            if (equals == std::string::npos)
                return std::nullopt;
            request.values[value.substr(0, equals)] = value.substr(equals + 1);
        } else {
            return std::nullopt;
        }
    }
    if (!haveRecord || !haveFolder)
        return std::nullopt;
    return request;
}

std::string CrashDumpRequest::value(const std::string& key) const {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

CrashHandler::CrashHandler(const std::string& appName, const std::string& dumpFolder,
                           bool fullMemory, std::map<std::string, std::string> values,
                           const std::string& helperPath) {
    request_.folder = dumpFolder;
    while (request_.folder.size() > 1 && request_.folder.back() == '/')
        request_.folder.pop_back();
    request_.product = appName;
    request_.version = KORVEL_VERSION_TEXT;
    request_.fullMemory = fullMemory;
    request_.values = std::move(values);

    const std::string helper =
        helperPath.empty() ? ServiceFilesystem::baseDir() + "/" + kCrashHelperName : helperPath;
    std::vector<std::string> argv = {helper};
    for (std::string& argument : request_.arguments())
        argv.push_back(std::move(argument));
    if (request_.folder.empty() || ::access(helper.c_str(), X_OK) != 0) {
        KLOG_WARN("crash handler not installed: no dump folder or no helper '{}'", helper);
        return;
    }
    installed_ = ext::ext_crashinstall(helper, argv, kHelperWaitSeconds);
    if (!installed_)
        KLOG_WARN("crash handler not installed in this build");
}

CrashHandler::CrashHandler(CrashDumpRequest request) : request_(std::move(request)) {}

CrashHandler::~CrashHandler() {
    if (installed_)
        ext::ext_crashuninstall();
}

bool CrashHandler::onFilter() {
    return true;
}

bool CrashHandler::onMinidump(const std::string&, const std::string&, bool succeeded) {
    return succeeded;
}

int CrashHandler::writeDump(int parentPid) {
    // Waits for the parent's go-ahead, which follows its permission to trace it.
    if (!ext::ext_crashwaitsync(kSyncTimeoutMs))
        KLOG_WARN("no go-ahead from the crashed process {}", parentPid);
    if (!onFilter())
        return 0;

    const std::string id = rpc::newUuidText();
    const std::string path = request_.folder + "/" + id + ".dmp";
    // Written under a name the dump sender does not send, and named a dump once complete.
    const std::string partial = request_.folder + "/" + id + std::string(partialDumpSuffix);
    bool succeeded = false;
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        KLOG_ERROR("couldn't create crash dump {}", partial);
    } else {
        ext::CoreOptions options;
        options.pid = parentPid;
        options.recordAddress = request_.record;
        options.fullMemory = request_.fullMemory;
        options.product = request_.product;
        options.version = request_.version;
        std::string error;
        const int result = ext::ext_writecore(options, fd, error);
        const bool closed = ::fsync(fd) == 0 && ::close(fd) == 0;
        succeeded = result == 0 && closed && std::rename(partial.c_str(), path.c_str()) == 0;
        if (!succeeded) {
            KLOG_ERROR("couldn't write crash dump: {} {}", result, error);
            ::unlink(partial.c_str());
        }
    }
    return onMinidump(request_.folder, id, succeeded) ? 0 : 1;
}

void clearCrashingMarker() {
    deleteRegistryTree("Software\\Tavrin\\Selvard\\Crashing");
}

}  // namespace kvl
