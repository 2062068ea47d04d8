// tavrinfax-filter: the CUPS filter of the fax printer. It turns a PDF or PostScript job into the
// raster PCL that the fax port carries and the fax worker's converter reads:
//
//   tavrinfax-filter job user title copies options [file]
//
// The document (the file, or standard input) is rendered by ghostscript ("gs", device ppmraw) at
// fax resolution, 204 x 196 dpi, on the job's page size (A4, or Letter when the job asks for it),
// and every page goes to standard output as page set-up, 24-bit raster rows and a form feed.
// Ghostscript runs with -dSAFER from an argument vector, never through a shell. Messages go to
// standard error, cupsd's log; the exit code is 0 for a job written whole, 1 otherwise.

#include <cups/cups.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/pcl/PclJobWriter.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kPageFormatLetter = 2;
constexpr int kPageFormatA4 = 26;

void report(const char* level, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", level, text.c_str());
}

// A folder of its own under cupsd's TMPDIR, removed with everything in it when the job ends.
class JobFolder {
  public:
    JobFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrinfax-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!::mkdtemp(name.data()))
            throw std::runtime_error(std::string("couldn't create a work folder: ") +
                                     std::strerror(errno));
        path = name.data();
    }
    ~JobFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    JobFolder(const JobFolder&) = delete;
    JobFolder& operator=(const JobFolder&) = delete;

    std::string path;
};

// Standard input saved to a file, since ghostscript needs to seek in a PDF.
std::string saveStandardInput(const std::string& folder) {
    const std::string path = folder + "/document";
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("couldn't read the job: ") + std::strerror(errno));
        if (n == 0)
            break;
        out.write(buffer.data(), n);
    }
    out.close();
    if (!out)
        throw std::runtime_error("couldn't save the job");
    return path;
}

// The PCL page size of the job's options: Letter when its PageSize or media names it, else A4.
int pageFormatOf(const char* optionText) {
    cups_option_t* options = nullptr;
    const int count = cupsParseOptions(optionText ? optionText : "", 0, &options);
    std::string size;
    for (const char* name : {"PageSize", "media"})
        if (const char* value = cupsGetOption(name, count, options); value && size.empty())
            size = value;
    cupsFreeOptions(count, options);
    std::transform(size.begin(), size.end(), size.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return size.find("letter") != std::string::npos ? kPageFormatLetter : kPageFormatA4;
}

// Runs ghostscript over the document, one PPM file per page in the folder; throws when it fails.
void renderPages(const std::string& document, const std::string& folder, int pageFormat) {
    const std::vector<std::string> arguments = {
        "gs",           "-q",
        "-dNOPAUSE",    "-dBATCH",
        "-dSAFER",      "-sDEVICE=ppmraw",
        "-r204x196",    pageFormat == kPageFormatLetter ? "-sPAPERSIZE=letter" : "-sPAPERSIZE=a4",
        "-dFIXEDMEDIA", "-sOutputFile=" + folder + "/page%05d.ppm",
        "-f",           document};
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Ghostscript's own output would land in the job; its messages go to cupsd's log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    const int failure = posix_spawnp(&pid, "gs", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0)
        throw std::runtime_error(std::string("couldn't start ghostscript: ") +
                                 std::strerror(failure));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("couldn't wait for ghostscript");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ghostscript couldn't render the document");
}

bool writeOut(const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

int filterJob(int argc, char* argv[]) {
    const JobFolder work;
    const std::string document = argc == 7 ? argv[6] : saveStandardInput(work.path);
    const int pageFormat = pageFormatOf(argv[5]);
    renderPages(document, work.path, pageFormat);

    std::vector<std::string> pages;
    for (const fs::directory_entry& entry : fs::directory_iterator(work.path))
        if (entry.path().extension() == ".ppm")
            pages.push_back(entry.path().string());
    std::sort(pages.begin(), pages.end());
    if (pages.empty())
        throw std::runtime_error("the document has no pages");

    kvl::pcl::PclJobWriter job;
    job.header(pageFormat, 0);
    int number = 0;
    for (const std::string& page : pages) {
        job.rasterPage(kvl::pcl::readPnm(page));
        std::error_code ignored;
        fs::remove(page, ignored);
        if (!writeOut(job.take()))
            throw std::runtime_error("couldn't write the fax job");
        std::fprintf(stderr, "PAGE: %d 1\n", ++number);
    }
    if (std::fflush(stdout) != 0)
        throw std::runtime_error("couldn't write the fax job");
    report("INFO", "fax job rendered, " + std::to_string(number) + " pages");
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return 1;
    }
    try {
        return filterJob(argc, argv);
    } catch (const std::exception& e) {
        report("ERROR", e.what());
        return 1;
    }
}
