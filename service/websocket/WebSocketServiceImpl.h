#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "communication/io/LockedQueue.h"
#include "communication/io/Wakeup.h"
#include "ext/Clock.h"
#include "gui/Gui.h"
#include "service/StopSignal.h"
#include "service/websocket/OpenWebAppsMenu.h"
#include "service/websocket/WebSocketService.h"
#include "service/websocket/connection/ConnectionsHolder.h"
#include "service/websocket/worker/WorkersHolder.h"

namespace wss {
class Client;
class UserTrustKeeper;
}  // namespace wss

namespace kvl {

class Dispatcher;
class ForeignTexts;
class Parser;
class PipeServer;

// The faults the "connection_issue" setting simulates.
enum class ConnectionIssue : std::int32_t {
    NONE = 0,
    CRASH = 1,
    CONNECTION_DROP = 2,
    NO_RESPONSE = 3,
    INVALID_MESSAGE_FORMAT = 4,
    INVALID_MESSAGE_DATA = 5,
    RANDOM = 6,  // replaced by one of 1..5 each time the settings are applied
};

// Threads: the main thread builds the object and runs the GUI loop (run); the connection thread
// keeps the link to the dispatcher and runs both client callbacks, which make the records of new
// connections and queue their texts (those of connections the user has not allowed are read on a
// thread of their own, foreignTexts_, and queued from there); the loop thread makes every call into
// the workers and moves worker output, held messages, incoming messages (through the parser) and
// the connections' queued output, so a slow worker holds up the loop but never the link; the pipe
// thread takes the command lines of later starts; a signal thread turns SIGINT, SIGTERM and SIGHUP
// into a clean stop.
class WebSocketServiceImpl : public WebSocketService {
  public:
    explicit WebSocketServiceImpl(const WebSocketServiceOptions& options = {});
    // Stops the threads and tears everything down; returns promptly also while the dispatcher
    // connection is open.
    ~WebSocketServiceImpl() override;

    // Runs the GUI loop; returns when the GUI ends (the user quit, a stop signal, or the loop
    // thread ended after the stop flag was set).
    void run(int argc, char** argv) override;
    // Ends the instance as a stop signal does: the stop flag is set and the GUI closes, so that
    // run returns. Any thread.
    void stop();

    // Entry points, public for the tests.
    void applySettings();
    void onPipeMessage(std::uint64_t client, const std::string& text);
    void onCommandLine(const std::string& text);
    void onDispatcherConnected();
    void onDispatcherMessage(const std::string& text);
    void onNewConnection(const std::string& id, const std::string& origin);
    void onConnectionMessage(const std::string& id, const std::string& text);
    void onConnectionAnswer(const std::string& origin, gui::ConsentAnswer answer);
    // One round of the loop's work; true when it found any (then the next round follows at once).
    bool loopStep();
    // Routes the messages that wait for the loop: those that were queued when it began, for a
    // second at most. True when it routed any.
    bool processIncoming();
    // Sends the connection's queued messages over the dispatcher link, for a second at most and
    // while the link is not full.
    void flushConnection(const std::string& id);
    // True while the link to the dispatcher holds as much unsent output as the flush lets it.
    bool linkIsFull() const;
    bool savePortsConfig(int port, int lotusPort);

    ConnectionsHolder& connections() { return connections_; }
    // Whether an open connection's application has the name (letter case aside).
    bool isAppConnected(const std::string& name) const;
    ConnectionIssue activeIssue() const { return activeIssue_.load(); }
    int garbageLifespanDays() const { return garbageLifespan_.load(); }
    bool isStopping() const { return stop_.load(); }

  private:
    // The constructor's steps, in their order: the GUI facade; the dispatcher of messages with
    // its parser; the tray's web-apps entries; the usage event of the start and the log's head;
    // the check of the installation; the link to the dispatcher process with the trust in its
    // certificate; the threads.
    void makeGui();
    void makeMessageRouting();
    void addWebAppsMenu();
    void announceStart();
    void checkInstallation();
    void makeDispatcherClient();
    void startThreads();
    // onConnectionMessage with the record of the id (null when there is none) looked up and the
    // text already read into message (result: how the reading went); true when the message goes
    // on to the loop.
    bool acceptConnectionMessage(const ConnectionsHolder::Record& record, const std::string& id,
                                 const std::string& text, const rpc::Message& message,
                                 const rpc::Result& result);
    // onDispatcherMessage up to the queueing: true when message goes on to the loop.
    bool readDispatcherMessage(const std::string& text, rpc::Message& message);
    // The record of the web connection, made (onNewConnection) when there is none.
    ConnectionsHolder::Record connectionFor(const std::string& id, const std::string& origin);
    // On the thread of foreignTexts_: a text of a connection the user has not allowed read into
    // message; true when the message goes on to the loop.
    bool readForeignText(const std::string& id, const std::string& text, rpc::Message& message);
    // On the loop thread: forgets every web connection when the link asked for it since the last
    // round (a new link opened); true when it did.
    bool forgetEarlierLink();
    void dispatcherConnectionThread();
    // The attempts to reach the dispatcher since the last link that opened or the last long
    // pause: how many, when the first began, when the last ended.
    struct ConnectSeries {
        int tries = 0;
        TimePoint start = 0;
        TimePoint lastEnd = 0;
    };
    // The dispatcher's port to connect to, written into the ports file when it is not the one
    // remembered; -1 when none is found or the file cannot be written (nothing is remembered then).
    int dispatcherPortToUse(int& rememberedPort, int lotusPort);
    // One link to the dispatcher on the port, run until it ends; then counts the attempt in the
    // series and asks for a restart when the series is too long.
    void runDispatcherLink(int port, ConnectSeries& series);
    void loopThread();
    void signalThread();
    void initWorkers(int lotusPort);
    void stampActivity();
    // Sets the stop flag and wakes the loop thread.
    void requestStop();
    void promptForOrigin(const std::string& origin);
    // Allows the record's origin and tells the dispatcher that the connection is admitted.
    void admit(ConnectionInfo& record);
    // Stops reading the link while the connections' queues or the messages waiting for the loop
    // (the texts still to be read among them) are long, and reads it again once both are short.
    // Any thread.
    void followBacklog();
    std::string dispatcherAddress(int port) const;

    const WebSocketServiceOptions options_;
    // First, so that every thread of the object starts with the stop signals blocked.
    StopSignal stopSignal_;
    // The loop thread sleeps on it; every producer of its work signals it. Before everything that
    // may signal it.
    Wakeup wakeup_;
    std::atomic<int> garbageLifespan_{14};
    const std::unordered_map<std::string, ConnectionIssue> connectionIssueNames_;
    std::atomic<ConnectionIssue> activeIssue_{ConnectionIssue::NONE};
    std::unique_ptr<gui::Gui> gui_;
    std::unique_ptr<wss::Client> client_;
    // The local integration host name of the machine's settings, by which the endpoint is reached
    // when the hosts file maps it.
    std::string localHostName_;
    // Keeps the endpoint's certificate authority in the user's browser certificate stores.
    std::unique_ptr<wss::UserTrustKeeper> trustKeeper_;
    std::atomic<bool> connected_{false};
    std::atomic<int> linkPort_{-1};  // the dispatcher's port of the latest link
    std::mutex linkReadingMutex_;
    bool linkReadingPaused_ = false;  // under linkReadingMutex_
    ConnectionsHolder connections_;
    LockedQueue incoming_;
    // The texts of connections not allowed, read off the link's thread on their way to incoming_.
    std::unique_ptr<ForeignTexts> foreignTexts_;
    std::mutex activityMutex_;
    TimePoint lastActivity_ = 0;
    // Connection requests per origin: when the last one was posted, which are still open, and
    // which nobody could answer (a "no" that is remembered for the life of the process).
    std::mutex promptMutex_;
    std::map<std::string, TimePoint> promptTimes_;
    std::set<std::string> openPrompts_;
    std::set<std::string> refusedUnanswered_;
    WorkersHolder workers_;
    // The tray's web-apps entries ("WebAppsHelper"); GUI thread.
    std::unique_ptr<OpenWebAppsMenu> webAppsMenu_;
    std::mutex settingsMutex_;
    std::thread loopThread_;
    // The link's request that the loop thread forget the web connections of an earlier link; the
    // link waits until it is done.
    std::mutex forgetMutex_;
    std::condition_variable forgotten_;
    bool forgetRequested_ = false;
    std::thread connectionThread_;
    std::thread signalThread_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<Parser> parser_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> destroying_{false};
    std::unique_ptr<PipeServer> pipeServer_;
};

}  // namespace kvl
