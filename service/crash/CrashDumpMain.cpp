// korvel-crashdump: the crash-dump helper. A crashing Korvel process starts it with the request
// its crash handler prepared; it writes the dump of its parent (see ExceptionHandler) and ends.
// It installs no crash handler of its own, so a fault here never starts another helper.

#include <unistd.h>

#include <string>
#include <vector>

#include "logging/Log.h"
#include "service/crash/ExceptionHandler.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto request = kvl::CrashDumpRequest::parse(arguments);
    if (!request) {
        KLOG_ERROR("korvel-crashdump: bad arguments");
        return 2;
    }
    const kvl::LogScopeGuard scope("crashdump");
    kvl::ExceptionHandler handler(*request);
    return handler.writeDump(static_cast<int>(::getppid()));
}
