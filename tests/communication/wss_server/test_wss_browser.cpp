#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "communication/wss/Server.h"
#include "support/TestPaths.h"
#include "support/WssTestSupport.h"

using namespace kvlt;

// A real browser: headless Chromium loads a page from a local HTTP server; the page opens the
// secure WebSocket endpoint, so the browser's own Origin header reaches validate.
TEST(WssBrowser, ChromiumOriginReachesValidateAndTextsFlowBothWays) {
    TempDir creds{"kvl_wss_test_"};
    TempDir work{"kvl_wss_test_"};
    TempDir profile{"kvl_wss_test_"};
    wss::TlsSettings tls;
    tls.folder = creds.path;
    ServerEvents events;
    int wssPort = freePort();
    wss::Server* serverPtr = nullptr;
    auto server = std::make_unique<wss::Server>(
        wssPort,
        [&](const std::string& id, const std::string& origin, int) {
            events.add("validate " + id + " " + origin);
            return true;
        },
        [&](const std::string& id) { events.add("open " + id); },
        [&](const std::string& id) { events.add("close " + id); },
        [&](const std::string& id, const std::string& text) {
            events.add("message " + text);
            if (text == "hello from chromium") {
                serverPtr->write(id, "ping");
            }
        },
        tls);
    serverPtr = server.get();
    ASSERT_TRUE(server->open());

    int httpPort = freePort();
    Process http({"python3", "-m", "http.server", std::to_string(httpPort), "--bind", "127.0.0.1",
                  "--directory", kvlt::testDataDir() + "/wss"},
                 work.file("http.out"));
    ASSERT_TRUE(eventually([&] { return canConnect(httpPort); })) << http.output();

    std::string page = "http://127.0.0.1:" + std::to_string(httpPort) +
                       "/chromium_page.html?port=" + std::to_string(wssPort);
    Process chromium(
        {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--ignore-certificate-errors",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--no-first-run", "--disable-dev-shm-usage", "--user-data-dir=" + profile.path, page},
        work.file("chromium.out"));

    std::string origin = "http://127.0.0.1:" + std::to_string(httpPort);
    EXPECT_TRUE(eventually([&] { return events.count("validate ") > 0; }, 120000))
        << chromium.output();
    EXPECT_TRUE(eventually([&] { return events.has("message echo:ping"); }, 60000))
        << chromium.output();
    auto seen = events.snapshot();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "validate wss:1 " + origin);
    EXPECT_TRUE(events.has("message hello from chromium"));
    chromium.kill();
    EXPECT_TRUE(eventually([&] { return events.has("close wss:1"); }));
    http.kill();
}
