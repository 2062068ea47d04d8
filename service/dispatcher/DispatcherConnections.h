#pragma once

// The dispatcher's table of every WebSocket connection to the local endpoint: the kind of each
// connection (from its Origin), the user session it is bound to, whether it is open or closed, and
// the texts received from it that wait to be relayed. Every routing decision of the dispatcher is
// made here; the table does no I/O. The transport's callbacks feed it (add, setOpened, setClosed,
// pushIncoming) and the relay step drains it with the take operations, writing what they return.
//
// One mutex guards the whole table; every operation holds it for its whole run and returns copies,
// so that the caller writes to the network without the lock. No callback runs under the mutex.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ext/Clock.h"
#include "service/dispatcher/BackendLink.h"
#include "utils/rpc/Message.h"

namespace dis {

enum OriginKind : int {
    BACKEND = 0,   // the per-session instance of one user session ("wss://korvel")
    WEB = 1,       // every other peer: web applications, the Outlook program, native applications
    WATCHDOG = 2,  // the watchdog process ("wss://watchdog")
    NOT_FOUND = 3  // a connection id that is not in the table; never stored
};

// Exact, case-sensitive comparison of the whole origin; anything else, the empty text included,
// is WEB.
OriginKind originKind(const std::string& origin);

// The process at the other end of a connection, as the dispatcher found it; -1 when unknown.
struct PeerProcess {
    std::int64_t uid = -1;
    std::int64_t pid = -1;
};

class DispatcherConnections {
  public:
    // What the table keeps of texts that cannot be relayed yet, and of connections that were
    // validated but never reported open or closed (a handshake that failed after validation); what
    // a web connection nobody admitted may send; and how much the link to a backend may hold.
    struct Limits {
        std::size_t maxInboxTexts = 4096;
        std::size_t maxInboxBytes = 64u * 1024u * 1024u;
        std::int64_t unopenedLifetimeMs = 60000;
        // Until its backend admits it (its origin is allowed), a web connection's texts are at
        // most this long, and the connections of one origin in a session may send bursts of so
        // many bytes and texts together, refilled at these rates (a connection that closes and
        // comes again finds the allowance as its origin left it; once the session's backend
        // admitted the origin, each connection has its own); beyond, the connection that sent is
        // closed. Such texts go to the backend only while its link holds less than the
        // mark: until then they wait, their connection is not read, and no admitted
        // connection's text waits behind them.
        std::size_t unadmittedTextBytes = std::size_t(1) << 20;
        std::size_t unadmittedBurstBytes = std::size_t(4) << 20;
        std::size_t unadmittedBytesPerSecond = std::size_t(1) << 20;
        std::size_t unadmittedBurstTexts = 200;
        std::size_t unadmittedTextsPerSecond = 100;
        std::size_t unadmittedLinkMark = std::size_t(256) << 10;
        // While the link to a backend holds at least the high-water mark of output not yet on its
        // socket, the admitted web connections of its session are not read; below the low-water
        // mark they are read again. A web text that would take the link past its bound closes its
        // sender: the backend's link, which every application of the session shares, is never
        // closed for what one peer sends.
        std::size_t backendHighWater = std::size_t(8) << 20;
        std::size_t backendLowWater = std::size_t(2) << 20;
        std::size_t backendBound = std::size_t(48) << 20;
        // While a web connection holds at least the web high-water mark of output not yet on its
        // socket, its backend keeps what it has for it (the backend is told the connection is
        // full, and a long reply in pieces is not cut further), and sends to the session's other
        // connections as before; once it holds less than the low-water mark the backend is told
        // it drained. A full connection that takes none of its output for the stall time is
        // closed (1008). Should one hold the pause mark all the same (what was on its way when
        // the backend was told), the link from the backend is not read until that connection
        // holds less than the high-water mark.
        std::size_t webHighWater = std::size_t(16) << 20;
        std::size_t webLowWater = std::size_t(4) << 20;
        std::size_t webPauseMark = std::size_t(48) << 20;
        std::int64_t webStallMs = 10000;
    };

    // What may still be sent before admission, as it was at the time: by the connections of one
    // origin in a session together, or by one connection of an origin the session's backend
    // admitted before (so that the many pages of an allowed origin that come again at once, after
    // a restart, are not taken for a flood).
    struct Allowance {
        double bytes = 0;
        double texts = 0;
        kvl::TimePoint at = 0;  // 0: not used yet, full
    };

    struct Connection {
        std::string origin;
        std::int64_t sessionId = 0;
        PeerProcess peer;
        // The peer is the installed Outlook synchronisation program run by the session's user:
        // only such a connection may authorize under the program's application name.
        bool syncProgram = false;
        bool opened = false;
        bool closed = false;
        std::deque<std::string> inbox;
        std::size_t inboxBytes = 0;
        kvl::TimePoint added = 0;
        // BACKEND only: the web connections of its session are not read.
        bool sessionPaused = false;
        // Its socket is not read (a BACKEND's while a web connection of its session holds the
        // pause mark).
        bool readingPaused = false;
        // WEB only: the backend admitted it; it is to be closed (its texts, and those to it, are
        // dropped from then on).
        bool admitted = false;
        bool closing = false;
        // WEB only: it reached the web high-water mark of output unsent and holds at least the
        // low-water mark still (its backend was told so); it reached the pause mark and holds at
        // least the high-water mark still; what it held at the last routing step, and when it
        // last took some of it (or became full).
        bool outputFull = false;
        bool holdsLink = false;
        std::size_t heldOutput = 0;
        kvl::TimePoint drainedAt = 0;
        Allowance allowance;  // used while its origin was admitted before in its session
        // WEB only: texts taken within the allowance and not read yet (deferIncoming), and how
        // many of them readDeferredIncoming reads right now; while there are any, the connection
        // is not read and its next texts wait behind them.
        std::deque<std::string> unread;
        std::size_t reading = 0;
        // WEB only: "origin" and "source" as they are appended to its texts.
        std::string relayedMembers;
    };

    using TextLists = std::map<std::string, std::vector<std::string>>;
    using IdLists = std::map<std::string, std::vector<std::string>>;
    // The bytes the transport holds for a connection and has not put on its socket yet.
    using BacklogOf = std::function<std::size_t(const std::string& connectionId)>;

    // A connection the table decided to close, with the close code and reason for its peer.
    struct Closing {
        std::string id;
        int code = 0;
        std::string reason;
    };
    // What the transport is to do besides writing: stop and go on reading connections, raise the
    // bound of texts of connections their backend admitted, close connections.
    struct FlowChanges {
        std::vector<std::string> pause;
        std::vector<std::string> resume;
        std::vector<std::string> admitted;
        std::vector<Closing> close;
    };

    DispatcherConnections();
    explicit DispatcherConnections(const Limits& limits);

    // Records a validated connection under the kind of its origin. A BACKEND supersedes at once
    // every earlier BACKEND of the same session (they are marked closed, and those not closed
    // before wait in takeDisplacedBackends). An id already recorded under that kind is left
    // unchanged. Always true.
    bool add(const std::string& connectionId, const std::string& origin, std::int64_t sessionId,
             bool syncProgram = false, const PeerProcess& peer = PeerProcess());

    // Mark the record open or closed; the kind it was found under, NOT_FOUND when none.
    OriginKind setOpened(const std::string& connectionId);
    OriginKind setClosed(const std::string& connectionId);

    // Queues a received text. A WEB text is parsed and gets "source" = the connection id and
    // "origin" = the recorded origin, whatever the sender wrote; a text that is not a JSON object
    // is logged and dropped. A WEB text that authorizes under the Outlook synchronisation
    // program's name (claimsSyncProgram) from a connection that is not the program is not relayed:
    // it is logged and answered with a refusal of its own. A WEB connection that is not admitted
    // yet and sends a text over the limits' length, or more than their allowance, is closed
    // (logged, 1009 or 1008), and so is one whose text would overfill its inbox: what it sent is
    // never dropped while it stays open. BACKEND and WATCHDOG texts are queued unchanged; one that
    // would overfill the inbox is dropped (logged), so queued texts keep their order.
    OriginKind pushIncoming(const std::string& connectionId, const std::string& text);

    // The same for the text of a web connection that is not admitted (or has texts waiting to be
    // read), in two steps, so that the transport's thread, which serves the admitted connections
    // too, does not read such texts: deferIncoming applies the limits' length and allowance at
    // once and keeps the text, and the connection is not read until it went on (takeFlowChanges
    // tells); readDeferredIncoming, on another thread, reads the kept texts as pushIncoming would,
    // outside the lock. False, with nothing done, for any other connection: its text is for
    // pushIncoming. readDeferredIncoming returns whether it read any.
    bool deferIncoming(const std::string& connectionId, const std::string& text);
    bool readDeferredIncoming();

    // The texts to write now, by target connection id: backend replies to the open web
    // connections of the backend's session named by their "source" (which is removed), the
    // queued texts of every open web connection to the open backend of its session, and the
    // refusals of claims to the open connections that made them. A backend's requests
    // (isBackendRequest) are taken here: an admitted connection, or one to close. With backlogOf,
    // the link to each backend is held to the limits: the session's web connections are paused
    // and resumed at its marks, and a text that would take it past its bound closes its sender
    // (logged) instead of going out. With it too, each backend is told (a notice among the texts
    // to it) when a web connection of its session becomes full and when it drained, taking what
    // is routed to it now as held; one that is full and took nothing since the stall time before
    // now is closed (logged), without the texts routed to it now; and the link from the backend
    // is not read while one of them holds past its pause mark.
    TextLists routeMessages(const BacklogOf& backlogOf = nullptr,
                            kvl::TimePoint now = kvl::steadyNowNs());

    // What the decisions since the last call ask of the transport.
    FlowChanges takeFlowChanges();

    // The backends that a newer backend of their session superseded while the transport still
    // held them: their connections are to be closed, so that the instance behind learns that it
    // was cut off.
    std::vector<std::string> takeDisplacedBackends();

    // The open web connections of every session whose backend closed (removing those backends).
    std::vector<std::string> takeOrphanedWebConnections();

    // For each open backend, the web connections of its session that closed (removing them).
    IdLists takeClosedWebConnections();

    // The queued texts of each open watchdog connection (removing closed watchdog records).
    TextLists takeWatchdogMessages();

    // Removes the records that were never opened nor closed within the limit's lifetime, as seen
    // at now, and returns their ids so that the caller can close what the transport may hold.
    // Forgets the allowances of origins that are full again.
    std::vector<std::string> takeExpiredConnections(kvl::TimePoint now);

    // The WEB connections that are not closed: all of them, those of the session, those of the
    // origin in the session, and those of the peer process (none for a peer whose pid is not
    // known).
    struct WebCount {
        std::size_t all = 0;
        std::size_t ofSession = 0;
        std::size_t ofOrigin = 0;
        std::size_t ofProcess = 0;
    };
    WebCount countWebConnections(std::int64_t sessionId, const std::string& origin,
                                 const PeerProcess& peer = PeerProcess()) const;

    // A copy of the record, for inspection; false when the id is not in the table.
    bool find(const std::string& connectionId, Connection& connection, OriginKind& kind) const;
    std::size_t size() const;
    const Limits& limits() const { return limits_; }

  private:
    using Records = std::map<std::string, Connection>;

    Connection* findLocked(const std::string& connectionId, OriginKind& kind);
    OriginKind mark(const std::string& connectionId, bool Connection::*flag);
    void queueLocked(const std::string& connectionId, Connection& record, OriginKind kind,
                     std::string text);
    // What a web text becomes on its way to the backend: queued as it goes, answered with a
    // refusal, or dropped (logged). Reads only its arguments: called with or without the lock.
    struct ReadText {
        enum What { QUEUE, REFUSE, DROP } what = DROP;
        std::string text;
    };
    static ReadText readWebText(const std::string& connectionId, const std::string& origin,
                                const std::string& relayedMembers, bool syncProgram,
                                const std::string& text);
    void takeReadLocked(const std::string& connectionId, Connection& record, ReadText read);
    // False when the web connection's text goes no further: it is being closed, or the text is
    // beyond what it may send before admission (which closes it).
    bool mayPassLocked(const std::string& connectionId, Connection& record, std::size_t length);
    using AllowanceKey = std::pair<std::int64_t, std::string>;  // session, origin
    // The allowance refilled up to now.
    void refill(Allowance& allowance, kvl::TimePoint now) const;
    // False (and the connection closed) when a text of this length is beyond what the
    // connection, not admitted yet, may send now.
    bool withinAllowanceLocked(const std::string& connectionId, Connection& record,
                               std::size_t length);
    void closeLocked(const std::string& connectionId, Connection& record, int code,
                     const std::string& reason);
    void takeRequestLocked(const std::string& backendId, const Connection& backend,
                           const rpc::Message& request);
    // One routing step of a backend: its texts to the web, the web's texts to it, the reading of
    // its session's web connections paused or resumed by the link's backlog, and the backend told
    // which of them are full or drained by their backlogs.
    void routeBackendLocked(const std::string& backendId, Connection& backend, TextLists& output,
                            const BacklogOf& backlogOf, kvl::TimePoint now);
    void routeBackendTextsLocked(const std::string& backendId, Connection& backend,
                                 TextLists& output);
    std::size_t routeWebTextsLocked(const std::string& backendId, const Connection& backend,
                                    TextLists& output, std::size_t backlog);
    void pauseOrResumeSessionLocked(Connection& backend, std::size_t backlog);
    void followWebBacklogsLocked(const std::string& backendId, Connection& backend,
                                 TextLists& output, const BacklogOf& backlogOf, kvl::TimePoint now);

    Limits limits_;
    mutable std::mutex mutex_;
    std::map<int, Records> table_;
    std::map<AllowanceKey, Allowance> allowances_;
    std::set<AllowanceKey> admittedOrigins_;  // origins a backend of the session admitted
    TextLists refusals_;                      // by web connection id, in the order the claims came
    std::vector<std::string> displaced_;      // backends superseded while open, to be closed
    FlowChanges flow_;
};

// Whether a web text asks the per-session instance to authorize it as the Outlook synchronisation
// program, read as the instance reads it: the command "authorize" (any letter case) of an
// "M_KORVEL" message whose application name, lower-cased and without an "int_" or "app_" in
// front, is "outlook_sync".
bool claimsSyncProgram(const nlohmann::json& message);

}  // namespace dis
