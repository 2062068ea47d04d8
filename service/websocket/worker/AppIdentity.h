#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kvl {

// What a worker learns of the application on one connection. connectionId and origin are fixed
// when the connection record is made; the rest is filled when the application authorizes.
//
// authData is what the application sent to authorize (PBX and user data): it is handed to the
// workers but never written to a log; logText() is the form for log lines.
struct AppIdentity {
    std::string connectionId;
    std::string origin;
    // The application name, lower case.
    std::string name;
    std::string host;
    std::string version;
    // An empty object until authorization.
    nlohmann::json authData = nlohmann::json::object();

    // "name (version) from host on connectionId, origin origin", without the authorization data.
    std::string logText() const;
};

}  // namespace kvl
