#pragma once

// The link between the maker's Outlook-side programs and the web applications. Three peers
// connect to the endpoint like web applications (origin "wss://outlook") and authorize under their
// own names: the synchronisation program ("outlook_sync"), which answers contact and calendar
// queries and pushes changes; the presence program ("outlook_presence"); and the add-in inside
// Outlook ("outlook_addin"), which asks for calls, chats and HTTP requests through Palvane.
//
// The worker keeps each peer's connection id (a later connection of a peer wins; when it closes
// while an earlier one of the peer is still open, that one serves again) and the ids of the open
// Palvane connections, broadcasts the peers' state after every connect and disconnect of a peer,
// hands the connected Palvane's data to the add-in, answers the web applications' "M_OUTLOOK"
// commands (itself, or through the peer that serves them) and maps every peer message into the
// form its receivers expect.
//
// Who receives what: an answer of the sync program goes only to the connection whose request it
// answers, its change events to every application. A request is known by its connection and its
// id: it reaches the sync program under its own id, or, while another request of that id waits
// for its answer, under an id of its own, and its answer goes back under the id it came with. A
// Palvane answer to an add-in HTTP request goes to the add-in once, while the request is pending
// (at most five minutes). Bursts of "setroster" and "setmypresence" are thinned per command,
// bursts of calendar reads per command and requester: only the last of a burst is passed on, one
// delay after it came, and the number of the dropped ones is reported once (usage event 49).
//
// Threads: all state lives on the worker's I/O thread (an Asio context): connection notices are
// queued to it, and onMessage waits there for its handling. A watch tick runs on that thread once
// a delay period: it refreshes Outlook's calendar options every 30 s and hands the supervision of
// the two programs to a thread of its own, so that process walks, launches and registry work never
// hold up messages. The supervision keeps the sync and presence programs running while the
// integration is switched on and Outlook is installed: a started program has a grace period to
// connect; one that does not is replaced when the restart tracker allows, and a presence program
// above 500 MiB is reported and stopped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/KvlRestartTracker.h"
#include "ext/Clock.h"
#include "ext/ProcessHandle.h"
#include "ext/file/FileContent.h"
#include "service/websocket/worker/Worker.h"
#include "utils/TaskQueue.h"

namespace kvl {

// What the worker knows of the installed Outlook.
struct OutlookInstallation {
    bool installed = false;
    bool is64bit = false;
    std::string path;
    bool detected = false;

    bool operator==(const OutlookInstallation& other) const {
        return installed == other.installed && is64bit == other.is64bit && path == other.path &&
               detected == other.detected;
    }
    bool operator!=(const OutlookInstallation& other) const { return !(*this == other); }
};

// Outlook as the sync program's setup records it: REG_SZ "Path" and DWORD "64bit" under the
// machine-wide "Software\Tavrin\OutlookIntegration\Outlook"; installed when the path is not
// empty. Always detected.
OutlookInstallation detectOutlook();

// Outlook's calendar options of the current user: {"firstDayOfWeek", "workDays",
// "workHoursStart", "workHoursEnd"}, the working hours in UTC as "HH:MM".
nlohmann::json readOutlookCalendarSettings();
// Minutes after local midnight today as minutes after UTC midnight (under the process's time
// zone); unchanged when the conversion fails.
std::int32_t localMinutesToUtc(std::int32_t minutes);
// "HH:MM" of a number of minutes (480 gives "08:00").
std::string minutesToHhMm(std::int32_t minutes);
// "{:.2f} GiB", "{:.2f} MiB", "{:.2f} KiB" or "{} bytes", the largest unit that fits once.
std::string formatByteSize(std::uint64_t bytes);
// The texts of a list under the key; empty when the value is not an object or the member is not
// a list of texts.
std::vector<std::string> getStringList(const nlohmann::json& value, const std::string& key);

class OutlookIntegrationWorker : public Worker {
  public:
    struct Usage {
        // Plain events (46), integration events (18, 19, 49), error messages (36); an empty
        // function sends through the process-wide usage reporter.
        std::function<void(int eventId, const nlohmann::json& data)> event;
        std::function<void(int eventId, const nlohmann::json& data)> integration;
        std::function<void(const std::string& type, const nlohmann::json& message)> error;
    };

    struct Options {
        Usage usage;
        // The folder of the two programs; empty: the install folder.
        std::string installFolder;
        // The watch tick's period and the periods of its checks.
        std::int64_t tickMs = 1000;
        std::int64_t outlookCheckMs = 60000;
        std::int64_t switchCheckMs = 1000;
        std::int64_t programCheckMs = 5000;
        std::int64_t memoryCheckMs = 60000;
        std::int64_t leakReportMs = 600000;
        std::int64_t calendarCheckMs = 30000;
        // How long a started program may take to connect before it counts as failed.
        std::int64_t connectGraceMs = 60000;
        // The trailing delay of repeated commands.
        std::int64_t delayMs = 1000;
        // How long an add-in request, or a request to the sync program, waits for its answer.
        std::int64_t pendingLifetimeMs = 300000;
        // The presence program's working set above which it is stopped.
        std::uint64_t memoryLimitBytes = 524288000;
        // The restart trackers' window and back-off, and their clock (empty: the steady clock).
        std::int64_t trackerPeriodNs = KvlRestartTracker::kDayNs;
        std::int64_t trackerBackoffNs = 10 * KvlRestartTracker::kMinuteNs;
        KvlRestartTracker::Clock trackerClock;
        KvlRestartTracker::ThrottledReport trackerReport;
        // Whether the watch tick supervises the programs at all.
        bool supervise = true;
        // Called before a program is started: starts the crash-dump sender for the program's dump
        // folder (the dumps' application name, the folder, the version they are sent as) when
        // the folder holds dumps. Empty: no dumps are sent.
        std::function<void(const std::string& appName, const std::string& dumpFolder,
                           const std::string& version)>
            launchDumpSender;
    };

    // Reads the switch (registering or disabling the add-in) and the calendar options, and starts
    // the I/O thread; throws std::system_error when it cannot be started.
    OutlookIntegrationWorker();
    explicit OutlookIntegrationWorker(Options options);
    // Stops the I/O thread and the supervision; the programs this worker started are ended.
    ~OutlookIntegrationWorker() override;

    std::string name() const override { return "outlook_integration_worker"; }
    // Types with "_OUTLOOK" after their first letter, and "M_KORVEL".
    bool isSupported(const std::string& messageType) const override;
    void onAppDisconnected(const std::string& connectionId,
                           const std::string& applicationName) override;
    void onAppConnected(const AppIdentity& identity) override;
    // Waits for the handling on the I/O thread; an "M_KORVEL" that is not the answer to a pending
    // add-in request is declined at once.
    bool onMessage(const rpc::Message& message, const AppIdentity& sender) override;

    // The peers' state: {"status", "imstatus", "outlook"}, each "running" or "notrunning".
    nlohmann::json connectionStatuses() const;

  private:
    // One supervised program, touched only by the supervision pass.
    struct Program {
        const char* logName;
        const char* trackerName;
        const char* dumpApp;
        const char* dumpFolder;
        ext::ProcessHandle handle;
        std::unique_ptr<KvlRestartTracker> tracker;
        TimePoint checkStamp = 0;
        TimePoint startedAt = 0;
    };
    struct Supervision {
        Program sync;
        Program presence;
        OutlookInstallation outlook;
        bool enabled = false;
        // The machine hive as it was when the switch was read last; nullopt before the first read.
        std::optional<std::optional<ext::FileIdentity>> switchHive;
        TimePoint outlookStamp = 0;
        TimePoint switchStamp = 0;
        TimePoint memoryStamp = 0;
        TimePoint leakStamp = 0;
        bool leakReported = false;
    };
    // A request passed to the sync program: who asked, and under which id.
    struct Requester {
        std::string connectionId;
        std::string id;
        TimePoint since = 0;
    };
    // One Outlook-side peer: its application name, its names in the log and in reports, the id
    // of the connection it is known by (empty while none is open) and its open connections,
    // oldest first.
    struct Peer {
        const char* application;
        const char* logName;
        const char* reportName;
        std::string& connectionId;
        std::atomic<bool>& connected;
        std::vector<std::string> open;
    };

    void runIoThread();
    void startWatch();
    // Whether a supervision pass has a check to make: one is due, and for the switch the machine
    // hive was written since it was last read (between writes its value cannot change). On the
    // I/O thread while no pass runs, or in the pass.
    bool supervisionDue(bool syncIsConnected, bool presenceIsConnected) const;
    bool switchDue() const;
    bool programDue(const Program& program, bool connected, bool wanted) const;
    void onWatchTick(const boost::system::error_code& error);
    void supervise(bool syncConnected, bool presenceConnected);
    void superviseProgram(Program& program, const std::string& imageName, bool connected,
                          bool wanted, std::uint32_t session);
    void launch(Program& program, const std::string& imageName);
    void checkPresenceMemory();
    void applySwitch(bool enabled);

    void handleAppConnected(const AppIdentity& identity);
    void handleAppDisconnected(const std::string& connectionId, const std::string& applicationName);
    // The peer of the application name; none for another name.
    Peer* peerNamed(const std::string& application);
    // The connection leaves the peer's open ones; when it was the one the peer is known by, the
    // newest other open one takes its place. False when it was not open.
    bool closePeerConnection(Peer& peer, const std::string& connectionId);
    bool handleMessage(const rpc::Message& message, const AppIdentity& sender);
    bool onSyncMessage(const rpc::Message& message);
    bool onPresenceMessage(const rpc::Message& message);
    bool onAddinMessage(const rpc::Message& message);
    bool onHttpResponse(const rpc::Message& message);
    void sendHttpResponseError(const std::string& id, const std::string& status);
    void onWebCommand(const rpc::Message& request, const AppIdentity& sender);
    // The error reply to a web command.
    void replyWebError(const rpc::Message& request, const char* reason);
    // The web commands that go to TavrinOutlookSync, to the add-in and (all others) to the
    // presence program; each is refused while its peer is not connected.
    void askSync(const std::string& command, const rpc::Message& request,
                 const std::string& requester);
    void forwardToAddin(const rpc::Message& request);
    void forwardToPresence(const std::string& command, const rpc::Message& request,
                           const AppIdentity& sender, const std::string& requester);
    void handleGetCalendar(const rpc::Message& request, const std::string& requester);
    void handleSearchContacts(const rpc::Message& request, const std::string& requester);
    void handleGetContact(const rpc::Message& request, const std::string& requester);
    void refreshCalendarSettings();
    // Queues the message after the delay unless another one of the key follows before.
    void sendDelayed(const std::string& command, const std::string& requester,
                     rpc::Message message);
    void onDelayTimer(const std::string& key, const std::string& command, rpc::Message& message,
                      const boost::system::error_code& error);
    void queueToSync(rpc::Message message, const std::string& requester);
    void sendStatus();
    void sendPalvaneData();
    void requestAllContacts();
    void reportConnectionIssue(const std::string& issue, const std::string& peer,
                               const std::string& oldId, const std::string& newId);
    bool takePendingAddinRequest(const std::string& id);
    void addPendingAddinRequest(const std::string& id);
    void expireOldRequests();

    void reportEvent(int eventId, const nlohmann::json& data) const;
    void reportIntegration(int eventId, const nlohmann::json& data) const;
    void reportError(const std::string& type, const nlohmann::json& message) const;

    const Options options;
    boost::asio::io_context io;
    boost::asio::steady_timer watchTimer;
    TimePoint calendarStamp = 0;
    // The add-in requests passed on, by id, with when they were; the loop thread reads them too.
    mutable std::mutex pendingMutex;
    std::map<std::string, TimePoint> pendingAddinRequests;
    // The requests passed to the sync program, by the id they went under.
    std::map<std::string, Requester> syncRequesters;
    std::string syncConnectionId;
    std::string presenceConnectionId;
    std::string addinConnectionId;
    // Read by connectionStatuses from any thread.
    std::atomic<bool> syncConnected{false};
    std::atomic<bool> presenceConnected{false};
    std::atomic<bool> addinConnected{false};
    Peer syncPeer{"outlook_sync", "Outlook Sync", "OutlookSync", syncConnectionId, syncConnected};
    Peer presencePeer{"outlook_presence", "Outlook Presence", "OutlookPresence",
                      presenceConnectionId, presenceConnected};
    Peer addinPeer{"outlook_addin", "Outlook Addin", "OutlookAddin", addinConnectionId,
                   addinConnected};
    nlohmann::json palvaneData;
    nlohmann::json calendarSettings;
    // The open Palvane connections. The core names an application in its disconnect notice only
    // when its last main connection closes, so they are known by their ids.
    std::set<std::string> palvaneConnections;
    std::unordered_map<std::string, std::unique_ptr<boost::asio::steady_timer>> delayTimers;
    std::unordered_map<std::string, std::uint64_t> droppedCounts;
    Supervision supervision;
    std::atomic<bool> supervising{false};
    // The supervision pass runs here; destroyed before the programs' handles.
    std::unique_ptr<TaskQueue> supervisor;
    std::thread ioThread;
};

}  // namespace kvl
