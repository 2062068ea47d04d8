// korvel-crashdump: the crash-dump helper. A crashing Korvel or TavrinOutlookSync process starts it
// with the request its crash handler prepared; it writes the dump of its parent (see
// ExceptionHandler and SyncCrashHandler, chosen by the request's product) and ends.
// It installs no crash handler of its own, so a fault here never starts another helper.

#include <unistd.h>

#include <string>
#include <vector>

#include "logging/Log.h"
#include "outlook_sync/app/SyncCrashHandler.h"
#include "service/crash/ExceptionHandler.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto request = kvl::CrashDumpRequest::parse(arguments);
    if (!request) {
        KLOG_ERROR("korvel-crashdump: bad arguments");
        return 2;
    }
    const kvl::LogScopeGuard scope("crashdump");
    const int parent = static_cast<int>(::getppid());
    if (request->product == kvl::kSyncProductName) {
        kvl::SyncCrashHandler handler(*request);
        return handler.writeDump(parent);
    }
    kvl::ExceptionHandler handler(*request);
    return handler.writeDump(parent);
}
