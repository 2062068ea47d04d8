// The per-session instance started from an installation whose Outlook integration files are
// missing reports event 48 ("installationCorruption") with the missing files.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/LiveConfig.h"
#include "config/LiveUsageSettings.h"
#include "logging/Strings.h"
#include "support/Folders.h"
#include "support/HttpPeer.h"
#include "support/TestPaths.h"
#include "support/UsageQuery.h"
#include "utils/ServiceFilesystem.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(InstallCheck, BrokenInstallationIsReportedAtTheStart) {
    kvlt::IsolatedFolders folders;
    kvlt::ScopedEnv runtime{"XDG_RUNTIME_DIR", folders.root / "run"};
    fs::create_directories(folders.root / "run");
    kvlt::HttpPeer peer(true);
    kvlt::writeText(kvl::joinPath(ServiceFilesystem::writableDir(), cfg::configFileName(cfg::Main)),
                    json({{cfg::kAnalyticsHostKey, peer.hostAndPort()},
                          {cfg::kAnalyticsCaFileKey, peer.certFile()}})
                        .dump());
    const std::string install = folders.root / "opt/Tavrin/Korvel";
    fs::create_directories(install);
    fs::copy_file(kvlt::binaryDir() + "/korvel", install + "/korvel");
    // Only the presence program is there, in an old version.
    kvlt::writeText(install + "/TavrinOutlookIntegration", "");
    kvlt::writeText(install + "/TavrinOutlookIntegration.version", "3.16.1.0\n");

    kvlt::Process korvel({install + "/korvel"}, folders.root / "korvel.log");
    json data;
    ASSERT_TRUE(kvlt::eventually(
        [&] {
            for (const json& request : peer.requests()) {
                auto pairs = kvlt::queryPairs(request.value("body", ""));
                if (pairs["event"] == "installationCorruption")
                    data = json::parse(pairs["data"]);
            }
            return !data.is_null();
        },
        60000))
        << korvel.output();
    EXPECT_EQ(
        data["missingFiles"],
        json::parse(R"([{"path":")" + install + R"(/TavrinOutlookSync"},{"path":")" + install +
                    R"(/libtavrin-mapi-store.so"},{"path":")" + install + R"(/kvl-store"}])"));
    EXPECT_EQ(data["wrongVersionFiles"],
              json::parse(R"([{"path":")" + install +
                          R"(/TavrinOutlookIntegration","version":"3.16.1"}])"));
    EXPECT_TRUE(korvel.outputContains("Corrupted installation detected"));
}

}  // namespace
