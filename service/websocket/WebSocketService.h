#pragma once

// The per-session run mode (no mode option): one instance per user session. It connects to the
// dispatcher process as the backend of its session, admits the web connections the dispatcher
// relays by their origin, routes their messages through the parser to its own commands and the
// workers, and sends replies and events back. Its main thread runs the GUI loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/AppGui.h"
#include "gui/Gui.h"
#include "service/Service.h"
#include "service/websocket/worker/WorkerInterface.h"

namespace kvl {

// What an instance needs of its environment; the defaults are the product's.
struct WebSocketServiceOptions {
    // The GUI's application object; empty: the headless one.
    gui::AppFactory appFactory;
    // The dispatcher's port, -1 when no dispatcher runs; empty: findDispatcherPort.
    std::function<int()> findPort;
    // Where the endpoint's certificate authority lives; empty: the machine-wide folder.
    std::string credentialsFolder;
    // Whether the constructor sends the program's log to "kvllog.txt" in the writable folder.
    bool configureLogFile = true;
    // Whether a failing loop starts the program anew ("--delay=5") before the instance ends.
    bool restartOnLoopFailure = true;
    // Told of the instance's GUI facade once it is made, and with null before it goes.
    std::function<void(gui::Gui* facade)> guiChanged;
    // Workers registered after the product's, in this order (tests).
    std::vector<std::shared_ptr<WorkerInterface>> extraWorkers;
    // The bound of each connection's queue of outgoing texts in bytes; 0: the product's.
    std::size_t outgoingByteLimit = 0;
};

class WebSocketService : public Service {
  public:
    static std::unique_ptr<Service> create();
    static std::unique_ptr<Service> create(const WebSocketServiceOptions& options);
};

// The port (8888..8890) of the dispatcher process, found from the processes of the program and
// the TCP sockets they hold; -1 when there is none.
int findDispatcherPort();

// The local TCP port of the Lotus Notes plug-in in a session: 9891 + 10 x the session, a session
// outside 1..200 counting as 1.
int lotusPortOf(std::int64_t sessionId);

// The text of the port file "kvlcfg.txt".
std::string portFileText(int port, int lotusPort);

// What the "whitelist" setting says of an origin (a member that is not a boolean counts as not
// listed).
enum class WhitelistDecision { Unlisted = -1, Blocked = 0, Allowed = 1 };
WhitelistDecision whitelistDecision(const nlohmann::json& whitelist, const std::string& origin);

}  // namespace kvl
