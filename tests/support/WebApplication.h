#pragma once

// A web application as the tests and benchmarks play it: the texts it sends, and the Node `ws`
// client (tests/data/wss/ws_client.js) that sends them and prints what it received.

#include <cstddef>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/WssTestSupport.h"

namespace kvlt {

// A request of the core ("M_KORVEL") under the id.
inline nlohmann::json korvelRequest(const std::string& id, nlohmann::json msgdata) {
    return {{"id", id}, {"message", "M_KORVEL"}, {"msgdata", std::move(msgdata)}};
}

// "authorize" with what the application tells of itself: its "app", and as it may send them its
// "version", "pbx", "user", "supportedFeatures" (appAuthorization gives the usual ones).
inline nlohmann::json authorizeRequest(const std::string& id, nlohmann::json authorization) {
    return korvelRequest(id, {{"command", "authorize"}, {"msgdata", std::move(authorization)}});
}

// An application of the version with a PBX (its host name, port 443, secure) and a user of the
// extension; the user's password only when one is given.
inline nlohmann::json appAuthorization(const std::string& app, const std::string& version = "1",
                                       const std::string& pbxHost = "pbx.example",
                                       const std::string& extension = "7",
                                       const std::string& password = "") {
    nlohmann::json user = {{"extension", extension}};
    if (!password.empty())
        user["password"] = password;
    return {{"app", app},
            {"version", version},
            {"pbx", {{"hostname", pbxHost}, {"port", 443}, {"secure", true}}},
            {"user", std::move(user)}};
}

// "sendbroadcast" of an event of the type whose msgdata holds a "blob" of so many bytes.
inline nlohmann::json broadcastRequest(const std::string& type, std::size_t blobBytes) {
    return {{"id", "b"},
            {"message", "M_KORVEL"},
            {"msgdata",
             {{"command", "sendbroadcast"},
              {"broadcast",
               {{"message", type}, {"msgdata", {{"blob", std::string(blobBytes, 'b')}}}}}}}};
}

// A ws_client.js peer of the endpoint on 127.0.0.1 at the port, from the origin, trusting the
// authority certificate, running the steps (kept in a file of the folder, so that they may be
// long); its output goes to the folder's "<name>.out".
inline std::unique_ptr<Process> startWebClient(const std::string& folder, const std::string& name,
                                               int port, const std::string& origin,
                                               const std::string& authorityFile,
                                               const nlohmann::json& steps) {
    const std::string stepsFile = folder + "/" + name + ".steps";
    std::ofstream(stepsFile) << steps.dump();
    return std::make_unique<Process>(
        std::vector<std::string>{"node", dataPath("ws_client.js"),
                                 "wss://127.0.0.1:" + std::to_string(port), origin, authorityFile,
                                 "@" + stepsFile},
        folder + "/" + name + ".out",
        std::map<std::string, std::string>{{"NODE_PATH", "/usr/share/nodejs"}});
}

// The last event of the kind ("message", "close", ...) that a ws_client.js peer printed; null
// when there is none.
inline nlohmann::json lastWebClientEvent(const Process& client, const std::string& kind) {
    nlohmann::json found;
    std::istringstream lines(client.output());
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object() && event.value("event", "") == kind)
            found = event;
    }
    return found;
}

}  // namespace kvlt
