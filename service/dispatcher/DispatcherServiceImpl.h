#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "communication/io/Wakeup.h"
#include "communication/wss/Server.h"
#include "ext/Clock.h"
#include "service/dispatcher/DispatcherConnections.h"
#include "service/dispatcher/DispatcherService.h"
#include "utils/IntervalStart.h"

namespace dis {

class DispatcherServiceImpl : public DispatcherService {
  public:
    explicit DispatcherServiceImpl(const DispatcherOptions& options);
    ~DispatcherServiceImpl() override;

    void run(int argc, char** argv) override;
    void stop() override;

    // What the transport calls, on its I/O thread. onMessage relays web and backend texts at once,
    // but for those of web connections not admitted, which the relay reads.
    // admit looks up the process behind the connection, binds it to a session (or refuses it) and
    // refuses a web connection beyond the bounds of web connections of its session and of the
    // machine with 503.
    wss::Verdict admit(const std::string& connectionId, const std::string& origin,
                       const wss::ConnectionEnds& ends);
    void onOpen(const std::string& connectionId);
    void onClose(const std::string& connectionId);
    void onMessage(const std::string& connectionId, const std::string& text);

    void reloadSettings();
    bool openDispatcherPort();
    // One round of relaying, then a wait until a transport callback brings work, the stop, or a
    // timed duty (the next open attempt, the expiry of connections that never opened) is due.
    void relayStep();
    // The one per-session instance running, or -1 when there is none or more than one.
    std::int64_t findSingleSessionInstance();

  private:
    // The steps of the construction, in this order: the defaults of the options not given; the
    // log file and the start's banner; the limit of open files raised for the web connections;
    // the endpoint's server and its drain callback; with the live settings, the test stand-in and
    // the reload on their changes.
    void completeOptions();
    void logStart();
    void checkOpenFileLimit();
    void createServer();
    void watchLiveSettings();

    struct Peer {
        std::int64_t pid = -1;
        std::int64_t sessionId = -1;
        std::int64_t uid = -1;
        std::string name;
        std::string user;
    };
    // The process that holds the other end of the connection's socket, found by both ends; none
    // for a peer address other than loopback's.
    Peer lookUpPeer(const wss::ConnectionEnds& ends);
    // Where a connection that is accepted belongs.
    struct Binding {
        std::int64_t sessionId = -1;
        bool syncProgram = false;
        PeerProcess process;
    };
    // The session of the connection, from the process behind it; false (logged) when it is
    // refused.
    bool validate(const std::string& connectionId, const std::string& origin,
                  const wss::ConnectionEnds& ends, const Peer& peer, Binding& binding);
    // False (logged) when one more web connection of the binding would pass a bound.
    bool withinWebBounds(const std::string& connectionId, const std::string& origin, int remotePort,
                         const Binding& binding);
    bool isOurExecutable(std::int64_t pid) const;
    // The peer's process runs as the user of the session it belongs to.
    static bool isOfSessionUser(const Peer& peer);
    // The peer is the Outlook synchronisation program of outlookSyncExecutable, of the session's
    // user, offering an origin of a program outside the browser.
    bool isSyncProgram(const std::string& origin, const Peer& peer) const;
    bool mayClaim(const std::string& connectionId, const std::string& origin, const Peer& peer);
    void writeRelayed();
    // Pauses, resumes and closes connections, and raises the bound of texts of admitted ones, as
    // the table decided.
    void applyFlowChanges(const DispatcherConnections::FlowChanges& flow);
    // Gives free memory back to the system when it is due after closes of web connections.
    void releaseFreeMemoryAfterCloses();
    // Renews the endpoint's certificate when it ends soon (the server presents the new one from
    // the next handshake on) and follows a new authority in the system store.
    void renewCredentials();

    DispatcherOptions options_;
    std::atomic<bool> stop_{false};
    kvl::Wakeup wakeup_;  // signalled by every transport callback and by stop
    DispatcherConnections connections_;
    std::mutex relayMutex_;  // held by writeRelayed from taking the texts until they are written
    std::unique_ptr<wss::Server> server_;
    kvl::TimePoint lastOpenAttempt_ = 0;
    std::atomic<int> garbageLifespanDays_{30};
    bool watchesLiveSettings_ = false;  // reloads on changes of "dissettings.json"
    std::unique_ptr<kvl::IntervalStart> credentialsRenewal_;
    // After web connections closed the relay gives the allocator's free memory back to the
    // system, 1, 2, 4 .. 32 s after the last close, since the library lets go of a connection's
    // buffers some time after its close callback. closedRecently_ starts the rounds over.
    std::atomic<bool> closedRecently_{false};
    kvl::LockedStopwatch sinceLastClose_;
    static constexpr int kReleaseRounds = 6;
    int releaseRound_ = kReleaseRounds;  // relay thread only; kReleaseRounds: none due
};

}  // namespace dis
