#pragma once

// Delivers what the user prints on the fax printer to Palvane. The print backend writes each job
// as a PCL file into the user's fax folder ("Tavrin/FaxPrinter/<user>" in the machine-wide data
// folder): under a name that begins with "temp_" while it writes, renamed to
// "<ms>_<random><counter>_<document>.pcl" when the job is complete. The worker watches the folder,
// converts each complete job into a fax TIFF beside it, announces the fax to Palvane and streams
// the TIFF as base64 chunks in "E_FAXPRINTER" events that require the application "palvane".
//
// Input from the folder is untrusted: only regular files directly in the folder are read (never
// through a symbolic link), file names never reach a shell, and a job that is not in the
// driver's PCL subset is logged and dropped. A fax is never lost on the way:
// - the PCL file is deleted only once its TIFF is complete, the TIFF only once every event of the
//   fax, queued while Palvane is connected, left the worker's queue; jobs left in the folder by an
//   earlier run are jobs (a PCL file is converted again, a TIFF without its PCL file is sent);
// - while Palvane is not connected the worker holds the converted job on disk and queues only its
//   "printing_start" (which the delivery holds for Palvane and opens Palvane for); the whole fax
//   goes once Palvane says "ready", or at once when Palvane connected before that announcement
//   left the worker's queue, and it is announced once in every order of these: the announcement
//   of a fax that goes is taken back (or never leaves the queue) and the fax announced at the
//   head of its own events;
// - a file still being written under its final name is read only once it stopped changing, and
//   converted again when it changed during the conversion.
//
// Threads: the file watcher's thread reports new files, the service's loop thread calls the
// worker interface, and the conversions run on the worker's task queue, one at a time, so the
// events of one fax are never interleaved with those of another.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/FileWatcher.h"
#include "ext/file/FolderChanges.h"
#include "platform/PlatformApi.h"
#include "service/websocket/worker/Worker.h"
#include "utils/TaskQueue.h"
#include "utils/UsageReporter.h"

namespace kvl {

class FaxWorker : public Worker {
  public:
    struct Options {
        // Where the usage events go; empty means the process-wide usage reporter's integration
        // events.
        UsageEventSink usageEvent;
        // How long a job file must have been left unchanged before it is read.
        std::int64_t settleMs = 500;
        // The period of the folder's watcher.
        std::int32_t watchPeriodMs = 1000;
        // Takes a message of this worker's back from those that the service holds for an
        // application that is not ready (application name, message id); true when it held it.
        // Empty: nothing is taken back, and a fax held before Palvane was ready may reach it
        // with a second announcement.
        std::function<bool(const std::string&, const std::string&)> withdrawHeld;
    };

    // Sets up the folder (the user's own, mode 0700, made by the print backend for the user),
    // starts watching it and queues the jobs left in it. A folder that cannot be set up yet (not
    // made before the user's first fax, or not the user's own) is logged once and looked at
    // again until it can be: as soon as the next missing part of its path is made where the
    // folder above may be watched, else at every watch period; the worker then watches it and
    // takes the jobs that wait in it.
    FaxWorker();
    explicit FaxWorker(Options options);
    // Stops the watcher, then waits for the running task (pending ones are dropped; their files
    // stay for the next start).
    ~FaxWorker() override;

    std::string name() const override;
    // "M_FAX_KORVEL" requests, and "M_KORVEL" for the "ready" of Palvane, which the worker sees
    // but never handles.
    bool isSupported(const std::string& messageType) const override;
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    void onAppConnected(const AppIdentity& identity) override;
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;
    // The next event; once the last chunk of a fax is taken, its TIFF is deleted.
    rpc::Message takeMessage() override;

    // The watched folder, ending in '/'; empty while it is not set up.
    std::string spoolFolder() const;

    // The document name announced for a job file: the name's parts from the third '_'-separated
    // one on ("<ms>_<id>_<document>"), or the whole stem when there are none.
    static std::string documentName(const std::string& path);

  private:
    // A converted job waiting for Palvane.
    struct HeldFax {
        std::string id;
        std::string name;
        // Its "printing_start" while it waits: the event's id, and whether the service took it
        // from the queue (to hold it for Palvane).
        std::string announcement;
        bool announcementTaken = false;
        // Set by Palvane's "ready": the fax goes with an announcement of its own.
        bool superseded = false;
        bool sending = false;  // a delivery task has it
    };

    // True once the folder is watched (or the worker is closing); false, logged, when it is not
    // there yet or not the user's own.
    bool setUpSpoolFolder();
    bool trySetUpSpoolFolder();  // the same; a failure that threw counts as "not yet"
    bool reportFolderProblem(KvlOwnDir found, const std::string& why);
    void retrySpoolFolder(const std::atomic<bool>& stopping);
    // A watch of the nearest folder above the user's folder that exists, which tells when the
    // next missing part of the path comes to be; null when the user's folder exists (it is not
    // the user's own: looked at every period) or nothing can be watched. Registered for the
    // destructor to interrupt.
    std::unique_ptr<ext::FolderChanges> watchTowardsSpoolFolder(std::string& nextName);
    void queueLeftovers(const std::string& spool);
    void onFileChanged(const std::string& path, const FileStatus& status);
    void pushConversion(const std::string& pclPath);
    // heldOnly: deliver the fax only if it is still held (Palvane's "ready").
    void pushDelivery(const std::string& tiffPath, bool heldOnly);
    void convertAndSend(const std::atomic<bool>& stopping, const std::string& pclPath);
    void deliverOrHold(const std::atomic<bool>& stopping, const std::string& tiffPath,
                       bool heldOnly);
    // True once every event of the fax is queued.
    bool sendFax(const std::atomic<bool>& stopping, const std::string& tiffPath,
                 const HeldFax& fax);
    // Queues "newfile" and the "fileChunk" events of the fax's content; false when the stop flag
    // was raised first (the TIFF stays).
    bool sendFaxChunks(const std::atomic<bool>& stopping, const std::string& tiffPath,
                       const HeldFax& fax, const std::vector<std::vector<std::uint8_t>>& chunks,
                       std::uint64_t total);
    // An "E_FAXPRINTER" event of the type, for Palvane.
    static rpc::Message faxEvent(const std::string& type, nlohmann::json data);
    // Queues the event for Palvane; doneFile is deleted once the event is taken from the queue.
    void sendEvent(const std::string& type, nlohmann::json data,
                   const std::string& doneFile = std::string());
    bool acceptRequestedFile(const std::string& path, std::string& resolved) const;
    void onPalvaneReady();

    const Options options;
    // Held by every task for its whole run.
    std::mutex taskMutex;
    // Guards the Palvane connections and the held faxes.
    std::mutex stateMutex;
    std::set<std::string> palvaneConnections;
    std::map<std::string, HeldFax> held;  // by TIFF path
    // The last event of each fax in the queue, by event id, with the TIFF it completes.
    std::map<std::string, std::string> removeWhenTaken;
    // The announcements of held faxes in the queue, by event id, with the fax's TIFF.
    std::map<std::string, std::string> heldAnnouncements;
    // Guards the folder, its watcher and closing: the folder is set up on a task's thread.
    mutable std::mutex folderMutex;
    std::string folder;
    std::string resolvedFolder;  // the folder with its links resolved, for requested paths
    bool closing = false;        // the destructor runs: no watcher is started any more
    // Why the folder could not be set up when that was last logged; touched by the constructor
    // and then only by the retrying task.
    std::string folderProblem;
    // The user's folder under the machine's data folder, once known; touched like folderProblem.
    std::string userFolder;
    // The retrying task's watch while it waits on it (under folderMutex).
    ext::FolderChanges* retryChanges = nullptr;
    std::unique_ptr<TaskQueue> tasks;
    std::unique_ptr<FileWatcher> watcher;
};

}  // namespace kvl
