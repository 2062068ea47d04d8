// The program's entry on Linux: prepares the process and hands the command line to the run-mode
// switch, whose code becomes the process's exit status.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "communication/pipe/PipeClient.h"
#include "ext/clipboard/SelectedText.h"
#include "ext/proc/ExitStatus.h"
#include "ext/shell/DpiAwareness.h"
#include "logging/Log.h"
#include "service/RunMode.h"
#include "service/Service.h"

int main(int argc, char** argv) {
    // --help and --version answer on standard output alone, before anything is logged.
    if (argc > 1 && kvl::printProgramInfo({argv + 1, argv + argc}, std::cout))
        return 0;

    int code = -1;
    {
        const kvl::LogScopeGuard scope("main");
        ext::set_process_dpi_aware();
        // A second per-session start hands its arguments over through the instance's pipe.
        kvl::installInstancePipeClient();
        try {
            code = kvl::runService(argc, argv);
        } catch (const std::exception& e) {
            KLOG_FATAL("WinMain() exited with exception: {}", e.what());
            return ext::exit_status(-1);
        } catch (...) {
            KLOG_FATAL("WinMain() exited with exception: {}", "UNKNOWN EXCEPTION");
            return ext::exit_status(-1);
        }
    }
    // Its thread would otherwise still answer for selections while the process ends.
    kvl::stopClipboardWindow();
    KLOG_INFO("WinMain exit");
    return ext::exit_status(code);
}
