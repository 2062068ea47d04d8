// A stand-in for the Outlook-side programs, copied by the tests under their image names. It writes
// its pid as one line to "<own path>.pids" and then does what "<own path>.mode" says:
//   connect  starts the program whose arguments are the lines of "<own path>.connect" (when that
//            file exists; a peer that connects to the endpoint) and stays
//   silence  stays, connecting nowhere
//   600mib   makes its resident memory 600 MiB and stays
// It ends when it is killed.

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ownPath() {
    char buffer[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

std::uint64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

void growTo(std::uint64_t target) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t reserve = static_cast<std::size_t>(target);
    auto* memory = static_cast<volatile char*>(
        ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED)
        return;
    // Most of it at once, the last pages one by one until the figure is met exactly.
    const std::uint64_t start = residentBytes();
    std::size_t touched = 0;
    if (target > start + (8u << 20)) {
        touched = (static_cast<std::size_t>(target - start) - (4u << 20)) / page * page;
        for (std::size_t at = 0; at < touched; at += page)
            memory[at] = 1;
    }
    for (;;) {
        const std::uint64_t now = residentBytes();
        if (now >= target || touched >= reserve)
            return;
        // Large steps while far away, single pages near the end.
        const std::size_t pages = std::max<std::size_t>(1, (target - now) / page / 2);
        for (std::size_t n = 0; n < pages && touched < reserve; ++n, touched += page)
            memory[touched] = 1;
    }
}

}  // namespace

int main() {
    const std::string self = ownPath();
    std::ofstream(self + ".pids", std::ios::app) << ::getpid() << "\n";
    std::string mode;
    std::ifstream(self + ".mode") >> mode;
    if (mode == "600mib") {
        growTo(600ull << 20);
    } else if (mode == "connect") {
        std::ifstream file(self + ".connect");
        std::vector<std::string> words;
        for (std::string line; std::getline(file, line);)
            if (!line.empty())
                words.push_back(line);
        if (!words.empty()) {
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            // The peer ends with the stand-in, as a connection of the program itself would.
            if (::fork() == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
        }
    }
    for (;;)
        ::pause();
}
