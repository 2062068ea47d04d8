#pragma once

// The crash handler shared by the program and the Outlook synchronisation program. Constructed, it
// takes every fatal signal and std::terminate of the process; a crash then starts the crash-dump
// helper (kCrashHelperName beside the executable), which asks onFilter whether to write a dump,
// writes it as an ELF core into the dump folder under the id + ".dmp", and hands it to onMinidump.
// The two virtual operations run in the helper, on an object the helper makes from the request
// the crashing process passed it; the crashing process does nothing but start the helper.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvl {

inline constexpr const char* kCrashHelperName = "korvel-crashdump";

// What the helper is told on its command line: fixed when the handler is installed.
struct CrashDumpRequest {
    std::uint64_t record = 0;  // the crash record's address in the crashing process
    std::string folder;        // the dump folder, without a trailing separator
    std::string product;
    std::string version;
    bool fullMemory = true;
    std::map<std::string, std::string> values;  // the subclass's own, e.g. the run-mode prefix

    // The helper's arguments ("--record=", "--folder=", ..., "--value=key=text").
    std::vector<std::string> arguments() const;
    // The request from the helper's arguments (without argv[0]); nothing when one is missing or
    // malformed.
    static std::optional<CrashDumpRequest> parse(const std::vector<std::string>& arguments);
    std::string value(const std::string& key) const;
};

class CrashHandler {
  public:
    // Installs the handler for the whole process. helperPath: empty for the helper beside the
    // running executable. A handler that cannot be installed is logged; the process runs on.
    CrashHandler(const std::string& appName, const std::string& dumpFolder, bool fullMemory,
                 std::map<std::string, std::string> values = {},
                 const std::string& helperPath = {});
    // The helper's object of the crash described by the request; installs nothing.
    explicit CrashHandler(CrashDumpRequest request);
    // Uninstalls the handler when this object installed it.
    ~CrashHandler();
    CrashHandler(const CrashHandler&) = delete;
    CrashHandler& operator=(const CrashHandler&) = delete;

    // Whether to write a dump; true in the base.
    virtual bool onFilter();
    // After the dump was written (succeeded) or failed; dumpFolder is the folder, id the dump's
    // id (its file is id + ".dmp"). Returns succeeded in the base.
    virtual bool onMinidump(const std::string& dumpFolder, const std::string& id, bool succeeded);

    // The helper's work for the crashed parent process: filter, write, hand over. The exit code of
    // the helper (0 when a dump or nothing was wanted and done).
    int writeDump(int parentPid);

    const CrashDumpRequest& request() const { return request_; }
    bool installed() const { return installed_; }

  private:
    CrashDumpRequest request_;
    bool installed_ = false;
};

}  // namespace kvl
