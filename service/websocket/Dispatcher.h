#pragma once

// The per-session service's command handler and message deliverer. The parser hands it every
// command of "M_KORVEL" and every message for the workers; the handlers and the workers put what
// they want sent into one outgoing queue, and collectWorkerMessages (one call per loop step)
// delivers that queue by each message's "target": one connection, every connection that receives
// broadcasts, or the main connection of a required application, which is started through its link
// and gets the message once it is ready when it is not connected.
//
// Threads: the handlers, dispatchToWorkers, collectWorkerMessages and onDisconnected run on the
// service's loop thread; pushOutgoing and sendCatching may be called from any thread (the hotkeys
// component, the HTTP pool). Lock order: workers holder, connections holder, connection record;
// application records are changed under their own mutex only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "communication/io/LockedQueue.h"
#include "service/websocket/AccessTables.h"
#include "service/websocket/Hotkeys.h"
#include "service/websocket/application/ApplicationInfos.h"
#include "service/websocket/connection/ConnectionsHolder.h"
#include "service/websocket/worker/AppIdentity.h"
#include "service/websocket/worker/WorkersHolder.h"
#include "utils/UsageEvents.h"
#include "utils/rpc/Message.h"

namespace cfg {
class LiveConfig;
}

namespace kvl {

class HttpRequestExecutor;

// Where the dispatcher and the parser report usage: error events by name and numbered events.
// Error events carry message types, commands, ids and names only, never whole messages or
// authorization data; the numbered events of an authorization carry the application's data, which
// the usage reporter reduces to its name, extension and PBX before sending.
struct UsageSink {
    std::function<void(const std::string& errorType, const nlohmann::json& data)> error;
    UsageEventSink event;
};

// The type of an application by the name it authorizes with; "app_" and "int_" names lose those
// four characters (so "int_outlook_sync" becomes "outlook_sync"), "int_outlook" stays as it is.
ApplicationType applicationTypeOf(std::string& name);
// "scheme://host[:port]/name": https when secure, no port for 0 and the scheme's own port; empty
// for an empty host.
std::string makeAppLink(const std::string& name, const std::string& host, std::int32_t port,
                        bool secure);

// What a usage error event tells of a message: its "id", "message", "source" and msgdata "command",
// each when present; never the payload.
nlohmann::json usageSummary(const rpc::Message& message);

// The settings an application may change with "setconfig".
bool isApplicationSetting(const std::string& key);

// The local TCP ports 8888..9087 on which processes of this program (by executable name) listen
// on IPv4, each once, in the order of the system's TCP table. The holder of another user's socket
// cannot be seen (the system side's dispatcher runs as root): the port of the dispatcher the
// instance is linked to (dispatcherPort, -1 for none) counts when a process of the program runs as
// the owner of a listening socket on it.
std::vector<std::string> candidatePorts(int dispatcherPort = -1);

class Dispatcher {
  public:
    // Shows the desktop's permissions window (accessibility, contacts); may be empty.
    using PermissionsCallback = std::function<void(bool accessibility, bool contacts)>;

    struct Options {
        // The main settings; null means cfg::liveConfig().
        cfg::LiveConfig* settings = nullptr;
        // Empty members mean the process-wide usage reporter.
        UsageSink usage;
        // The port of the dispatcher the instance's link is connected to, -1 while it is not;
        // empty: none.
        std::function<int()> dispatcherPort;
    };

    // The holders are the service's and outlive the dispatcher. Reads "http_max_threads" (default
    // 4, clamped to 1..100) for the HTTP pool.
    Dispatcher(ConnectionsHolder& connections, WorkersHolder& workers,
               PermissionsCallback permissions, Options options);
    Dispatcher(ConnectionsHolder& connections, WorkersHolder& workers,
               PermissionsCallback permissions);
    // Stops the HTTP pool first (transfers in flight get no reply); queued messages are dropped.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    ConnectionsHolder& connections() const { return connections_; }
    WorkersHolder& workers() const { return workers_; }
    ApplicationInfos& applications() { return applications_; }
    cfg::LiveConfig& settings() const { return *settings_; }

    // Delivery -----------------------------------------------------------------------------------

    // Offers the message to every worker in registration order; handled |= any worker handled it.
    void dispatchToWorkers(const rpc::Message& message, const AppIdentity& sender, bool& handled);
    // Moves at most one worker message (from the earliest registered worker that has one) into
    // the outgoing queue, then delivers everything queued. True when the queue held messages.
    bool collectWorkerMessages();
    // A broadcast with a "required" list: to the main connection of the first required
    // application that is connected; else held for the first one that has a record, whose link is
    // opened unless a start is already under way; dropped when none has a record.
    void deliverToRequiredApp(const rpc::Message& message);
    // A copy into the connection's outgoing queue; a warning when the connection is unknown.
    void sendTo(const std::string& connectionId, const rpc::Message& message);
    // sendTo by the message's "target".
    void send(const rpc::Message& message);
    // The error reply (R_KORVEL, "type" "error", "reason") to the request's "source".
    void sendError(const rpc::Message& request, const std::string& reason);
    // send, with exceptions logged as "Http request, send response error: {}"; any thread.
    void sendCatching(const rpc::Message& message);
    // A copy to every connection of the application (main ones only when mainOnly); true when
    // any matched.
    bool enqueueToApplication(const std::string& name, const rpc::Message& message, bool mainOnly);
    // Whether a connection of the application (name ignoring case) exists.
    bool isApplicationConnected(const std::string& name) const;
    // Appends a copy to the outgoing queue; any thread.
    // The loop thread's wakeup: signalled by every message queued from another thread (the
    // outgoing queue, replies of HTTP requests). It must outlive the dispatcher.
    void setWakeup(Wakeup* loop);
    void pushOutgoing(const rpc::Message& message);
    // Forgets a connection: the record goes, the workers hear of it, and an application that lost
    // its last main connection is marked disconnected and announced.
    void onDisconnected(const std::string& connectionId);

    // Authorization and application records -------------------------------------------------------

    void authorize(const rpc::Message& request);
    void ready(const rpc::Message& request);
    void onAppConnecting(const nlohmann::json& identity);
    void onAppDisconnecting(const std::string& connectionId, const std::string& name,
                            const nlohmann::json& entry);
    // The "connectionstatus" event to every connection but connectionId (and native
    // applications); "disconnected" is added unless it is null or an empty object.
    void notifyConnectionStatus(const std::string& connectionId,
                                const nlohmann::json& disconnected);
    // "authorizedApps" of the main settings from / to the application records.
    void saveAuthSettings();
    void loadAuthSettings();

    // Status, configuration and discovery commands ----------------------------------------------

    void getVersion(const rpc::Message& request);
    void getConnectionCount(const rpc::Message& request);
    void getConnectionStatus(const rpc::Message& request);
    void candidates(const rpc::Message& request);
    void setConfig(const rpc::Message& request);
    void sendBroadcast(const rpc::Message& request);
    // "sethotkey": the bindings are merged and registered again; only a refusal is answered.
    void setHotkey(const rpc::Message& request);
    // "gethotkey": the stored bindings.
    void getHotkey(const rpc::Message& request);
    void httpRequest(const rpc::Message& request);
    // "execute": starts the program of msgdata "app" (split into an argument vector, %NAME%
    // expanded from the environment, no shell). No reply unless "app" is not a text.
    void execute(const rpc::Message& request);

    // Pipe messages
    // --------------------------------------------------------------------------------

    // "M_CMDARGS": a call link among the arguments becomes a "hotkey" "call" event for q-lark or
    // Palvane.
    void commandLineArgs(const rpc::Message& message);
    // "M_KORVEL_MAC_BRIDGE": "show_apple_access" calls the permissions callback.
    void showPermissions(const rpc::Message& message);

    // Usage reporting of the dispatcher and the parser.
    void reportUsageError(const std::string& errorType, const nlohmann::json& data) const;
    void reportUsageEvent(UsageEvent event, const nlohmann::json& data) const;

  private:
    struct AuthRequest;
    static AuthRequest readAuthRequest(const rpc::Message& request);

    void deliver(rpc::Message& message);
    std::string authRejectReason(const ConnectionInfo& record) const;
    // Why an "authorize" of the application on the connection is refused (reported where the
    // refusal is the application's), or "" when it may go ahead.
    std::string authRefusal(const rpc::Message& request, const ConnectionInfo& record,
                            const std::string& app, ApplicationType type) const;

    ConnectionsHolder& connections_;
    WorkersHolder& workers_;
    ApplicationInfos applications_;
    LockedQueue outgoing;
    // Its events go through pushOutgoing; destroyed before the queue.
    Hotkeys hotkeys;
    PermissionsCallback permissions;
    std::atomic<Wakeup*> wakeup_{nullptr};
    cfg::LiveConfig* settings_;
    UsageSink usage;
    std::function<int()> dispatcherPort_;
    std::unique_ptr<HttpRequestExecutor> http;  // last: stopped first
};

}  // namespace kvl
