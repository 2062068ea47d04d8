#pragma once

// The dispatcher run mode: owns the local secure WebSocket endpoint, binds every web connection to
// the user session of the process behind its TCP connection, relays texts between the web
// connections and the per-session instance (backend) of their session, tells backends when a web
// connection goes, drops the web connections of a session whose backend went, and answers the
// watchdog.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "communication/wss/TlsMaterial.h"
#include "config/SystemModeSettings.h"
#include "service/Service.h"
#include "utils/EndpointPorts.h"

namespace dis {

// The dispatcher's settings ("log_level", "garbage_lifespan_days"); the live configuration plugs
// in here. The base reads nothing and gives the defaults.
using DispatcherSettings = cfg::SystemModeSettings;

// What a dispatcher needs of its environment; the defaults are the product's.
struct DispatcherOptions {
    std::vector<int> ports = kvl::endpointPorts();
    // Listening sockets of the endpoint that the service host bound and holds across the
    // dispatcher's restarts, so that no other account can take the port in between; the
    // dispatcher listens on them in place of ports. Empty: those the process was handed at its
    // start (ext::take_inherited_listeners), and without any the dispatcher binds ports itself.
    std::vector<int> listeners;
    wss::TlsSettings tls = wss::TlsSettings::defaults();
    // The program whose processes may claim "wss://korvel" and "wss://watchdog"; empty: the
    // running executable.
    std::string trustedExecutable;
    // The program whose processes, run by their session's user, may authorize as the Outlook
    // synchronisation program ("int_outlook_sync"); empty: "TavrinOutlookSync" beside
    // trustedExecutable, where the product installs it. Builds with the test seams take the setting
    // "outlook_sync_executable" of "dissettings.json", read at the start, in its place.
    std::string outlookSyncExecutable;
    // The run mode of a Korvel process from its command line (0 the per-session instance, -1
    // unreadable); empty: a reading that takes any "--" option but "--delay=" for another mode.
    // The run-mode switch passes the program's own option table here.
    std::function<int(const std::string& commandLine)> runModeOf;
    // For measurements in one process only: binds every non-watchdog peer to the returned
    // session without looking at the process behind its port. Empty in the product.
    std::function<std::int64_t(const std::string& origin)> fixedSessionOf;
    std::int64_t openRetryMs = 3000;
    // How often the endpoint's certificate is checked and renewed when it ends soon.
    std::int32_t credentialsCheckMs = 3600000;
    // Web connections beyond these are refused at the handshake with HTTP 503; the open ones keep
    // working. They are counted by the user session a connection is bound to, so that no account
    // takes what another's session may open: those of the session that are not closed, those of
    // one origin in the session, and those of one peer process (by uid and pid), which may name
    // any origin and so leaves a quarter of its session's bound to the others. The whole machine
    // takes at most maxWebConnections, the bounds of four sessions.
    std::size_t maxWebConnections = 4000;
    std::size_t maxWebConnectionsPerSession = 1000;
    std::size_t maxWebConnectionsPerOrigin = 512;
    std::size_t maxWebConnectionsPerProcess = 750;
    bool configureLogFile = true;
    std::shared_ptr<DispatcherSettings> settings;
};

// The mode's service object; run relays until a relay step fails or stop is called (its
// arguments are not used).
class DispatcherService : public kvl::Service {
  public:
    // Ends run at its next step; any thread.
    virtual void stop() = 0;

    static std::unique_ptr<DispatcherService> create(
        const DispatcherOptions& options = DispatcherOptions());
};

// Runs the dispatcher mode to its end; the exit code of the process.
int runDispatcher(int argc, char** argv, const DispatcherOptions& options = DispatcherOptions());

}  // namespace dis
