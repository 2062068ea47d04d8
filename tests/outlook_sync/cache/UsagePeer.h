#pragma once

// The synchronisation program's usage reports caught by a local HTTPS peer: Korvel's settings
// file in a private configuration folder names the peer, for the life of the object. Made before
// the first report of the process, since the reporter reads the settings once.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outlook_sync/app/SyncUsageReporter.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/UsageQuery.h"
#include "utils/Singleton.h"

namespace kvlt {

class UsagePeer {
  public:
    UsagePeer() {
        std::filesystem::create_directories(dir.file("config/Tavrin/Korvel"));
        writeText(dir.file("config/Tavrin/Korvel/kvlsettings.json"),
                  nlohmann::json{{"analytics_host", peer.hostAndPort()},
                                 {"analytics_ca_file", peer.certFile()}}
                      .dump());
    }

    // The "data" objects of the reports received, once every report made has been sent.
    std::vector<nlohmann::json> reports() {
        kvl::Singleton<kvl::SyncUsageReporter>::instance().waitForPendingReports();
        std::vector<nlohmann::json> found;
        for (const nlohmann::json& request : peer.requests()) {
            const auto pairs = queryPairs(request.value("body", ""));
            if (pairs.count("data"))
                found.push_back(nlohmann::json::parse(pairs.at("data"), nullptr, false));
        }
        return found;
    }

  private:
    TempDir dir{"kvlt_usage_"};
    HttpPeer peer{true};
    ScopedEnv config{"XDG_CONFIG_HOME", dir.file("config")};
};

}  // namespace kvlt
