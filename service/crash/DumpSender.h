#pragma once

// The crash-dump sender (the --dumpSender run mode): works through one dump folder, turns every
// crash dump into a usage event ("korvelCrashed" for the program's own dumps, "applicationCrashed"
// for another application's) and uploads the dumps worth it as a ZIP archive (sysInfo.txt first,
// then the dump) to the crash-trace server. Each handled file is marked by renaming it to
// "processed_" or "ignored_" + its name; "debug_" files are never touched. A run deletes dumps
// older than 30 days and the partial dumps of crash helpers that did not finish ("<id>.dmp.part")
// older than a day, makes up to five rounds 60 s apart until nothing is left to do, keeps the
// three newest marked files and waits for its events to be sent. Over the daily limit a dump is
// reported and deleted, not sent.
//
// Untrusted input: the folder's entries. Only regular files directly in the folder are looked at
// (no links, no subfolders), and only in a folder owned by the running user; the "ok_" mark of a
// crash handler is read from the file's name alone, never from its folders' names.
//
// Settings (the watchdog's for the system side's dumps, else the main settings): "minDumpVersion",
// "dumpsSent" and "lastDumpSendDate" (shared with the crash handler's daily limit), and the
// servers: "crash_trace_host" and "file_server_host" (host names with an optional port) with
// "crash_trace_ca_file" and "file_server_ca_file" (PEM trust stores instead of the system's;
// the certificate is verified either way).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "logging/Strings.h"

namespace kvl {

// What a test replaces; every empty member takes the program's own.
struct DumpSenderOptions {
    cfg::LiveConfig* settings = nullptr;
    std::string traceUrl;
    std::string traceCaFile;
    std::string manifestUrl;
    std::string manifestCaFile;
    std::function<std::int64_t()> now;                               // seconds since 1970
    std::function<std::int64_t(const std::string& path)> createdAt;  // seconds since 1970
    std::function<void(std::int64_t milliseconds)> sleep;
    std::function<void(int event, const nlohmann::json& data)> report;
    std::function<void()> waitForReports;
    std::string reporterId;
    int silent = -1;  // -1: the machine's silent mode
};

// The settings a sender counts its dumps in: the watchdog's for the system side, else the main
// settings.
cfg::LiveConfig& dumpSenderSettings(bool system);

class DumpSender {
  public:
    // The program's own dumps (the crash-dump folder of the running account).
    explicit DumpSender(const std::string& dumpVersion, DumpSenderOptions options = {});
    // Another application's dumps in the folder.
    DumpSender(const std::string& dumpVersion, const std::string& dumpFolder,
               const std::string& appName, DumpSenderOptions options = {});

    void run();

    // One round; true when nothing is left to do.
    bool processRound();
    // The form fields of a dump's upload.
    nlohmann::json uploadFields(const std::string& dumpPath);
    // The usage event data of a crash.
    nlohmann::json crashInfo(const std::string& path, const Version& version) const;
    const std::string& folder() const { return folder_; }

  private:
    void setUp(DumpSenderOptions options);
    std::vector<std::string> dumpFiles() const;
    std::vector<std::string> unmarkedFiles() const;
    std::string minDumpVersion();
    void deleteOldDumps();
    void keepNewestMarked();
    void reportCrash(const std::string& path, const Version& version);
    bool mark(const std::string& path, const std::string& markText, std::string& newPath);
    void countDump();
    // The steps of a round, in their order.
    void dropUnfinished();
    void setAsideOutOfRange();
    void setAsideTooOld();
    std::vector<std::string> takeNewest();
    bool sendDumps(const std::vector<std::string>& selected);
    std::string writeSysInfo();
    bool processDump(const std::string& path, const std::string& sysInfoPath);

    std::string folder_;
    std::string osVersion_, osBuild_, cpu_, osName_;
    std::string dumpVersion_;
    Version minVersion_;
    std::string appName_;
    bool system_ = false;
    cfg::LiveConfig* settings_ = nullptr;
    DumpSenderOptions options_;
};

// Whether a folder holds dumps for the sender: unmarked dump files with the "ok_" mark.
bool hasDumpsToSend(const std::string& folder);

// This program's crash dump folder; "" (logged) when it cannot be named.
std::string ownDumpFolder();

}  // namespace kvl
