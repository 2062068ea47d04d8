#include <fstream>

#include <gtest/gtest.h>

#include "support/HttpPeer.h"
#include "utils/CurlUtils.h"
#include "utils/FsUtils.h"

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

class CurlUtilsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new kvlt::HttpPeer(); }
    static void TearDownTestSuite() { delete peer; }
    static kvlt::HttpPeer* peer;
};
kvlt::HttpPeer* CurlUtilsTest::peer = nullptr;

std::string closedPortUrl() {
    return "http://127.0.0.1:" + std::to_string(kvlt::freePort());
}

TEST_F(CurlUtilsTest, GetGivesBodyAndJudgesStatus) {
    struct Case {
        std::string path;
        bool ok;
        std::string body;
    };
    const Case cases[] = {
        {"/body", true, "hello"},
        {"/empty", true, ""},
        {"/status/404", false, ""},
        {"/redirect", true, "moved"},  // a redirect is the final answer
    };
    for (const Case& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(kvl::httpGet(peer->url(c.path), ok), c.body) << c.path;
        EXPECT_EQ(ok, c.ok) << c.path;
    }
    EXPECT_EQ(peer->requests().back()["path"], "/redirect");  // /body was not fetched again
}

TEST_F(CurlUtilsTest, GetAgainstPythonHttpServerReadsTheFile) {
    kvlt::TempDir root{"kvl_wss_test_"};
    std::ofstream(root.file("manifest.json")) << R"({"version":"1.2.3"})";
    kvlt::PortPeer server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "{port}"},
                          root.path);
    ASSERT_TRUE(server.ready);
    bool ok = false;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    EXPECT_EQ(kvl::httpGet(base + "/manifest.json", ok), R"({"version":"1.2.3"})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(kvl::httpGet(base + "/missing.json", ok), "");
    EXPECT_FALSE(ok);
}

TEST_F(CurlUtilsTest, AttemptsRepeatOnlyFailures) {
    const auto before = peer->requests().size();
    bool ok = true;
    EXPECT_EQ(kvl::httpGetWithAttempts(peer->url("/status/500"), ok, 2, 0), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(peer->requests().size(), before + 2);

    EXPECT_EQ(kvl::httpGetWithAttempts(peer->url("/body"), ok, 3, 0), "hello");
    EXPECT_TRUE(ok);
    EXPECT_EQ(peer->requests().size(), before + 3);

    EXPECT_EQ(kvl::httpGetWithAttempts(peer->url("/body"), ok, 0, 0), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(peer->requests().size(), before + 3);
}

TEST_F(CurlUtilsTest, OnlyHttpAndHttpsAreSpoken) {
    kvlt::TempDir dir{"kvl_wss_test_"};
    std::ofstream(dir.file("secret.txt")) << "local file";
    bool ok = true;
    EXPECT_EQ(kvl::httpGet("file://" + dir.file("secret.txt"), ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(kvl::downloadFile("file://" + dir.file("secret.txt"), dir.file("copy")));
    EXPECT_FALSE(kvl::pathExists(dir.file("copy")));
}

TEST_F(CurlUtilsTest, SelfSignedServerIsRefused) {
    kvlt::HttpPeer tlsPeer(true);
    bool ok = true;
    EXPECT_EQ(kvl::httpGet(tlsPeer.url("/body"), ok), "");
    EXPECT_FALSE(ok);
    EXPECT_FALSE(kvl::isUrlReachable(tlsPeer.url("/body")));
    EXPECT_TRUE(tlsPeer.requests().empty());
}

TEST_F(CurlUtilsTest, DownloadReplacesTargetOnlyWhenComplete) {
    kvlt::TempDir dir{"kvl_wss_test_"};
    const std::string target = dir.file("installer.bin");
    std::ofstream(target) << "old";

    EXPECT_FALSE(kvl::downloadFile(peer->url("/partial"), target));
    EXPECT_EQ(kvlt::readText(target), "old");
    EXPECT_FALSE(kvl::pathExists(target + ".tmp"));

    EXPECT_FALSE(kvl::downloadFile(peer->url("/status/404"), target));
    EXPECT_EQ(kvlt::readText(target), "old");
    EXPECT_FALSE(kvl::pathExists(target + ".tmp"));

    EXPECT_TRUE(kvl::downloadFile(peer->url("/body"), target));
    EXPECT_EQ(kvlt::readText(target), "hello");
    EXPECT_FALSE(kvl::pathExists(target + ".tmp"));

    EXPECT_FALSE(kvl::downloadFile(peer->url("/body"), dir.file("no/such/folder/file")));
}

TEST_F(CurlUtilsTest, MultipartPostSendsFieldsAndArchive) {
    kvlt::TempDir dir{"kvl_wss_test_"};
    const std::string archive = dir.file("logs.zip");
    std::ofstream(archive, std::ios::binary) << std::string("PK\x03\x04zipdata", 11);
    const nlohmann::json fields = {{"comment", "hi there"}, {"info", {{"a", 1}}}};

    EXPECT_TRUE(kvl::postMultipart(fields, peer->url("/upload"), archive, 30));
    const nlohmann::json request = peer->requests().back();
    const std::string body = request["body"];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_NE(request["headers"]["content-type"].get<std::string>().find("multipart/form-data"),
              std::string::npos);
    EXPECT_FALSE(request["headers"].contains("expect"));
    EXPECT_NE(body.find("name=\"comment\"\r\n\r\nhi there\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"info\"\r\n\r\n{\"a\":1}\r\n"), std::string::npos);
    EXPECT_NE(body.find("name=\"file\"; filename=\"logs.zip"
                        "\"\r\nContent-Type: application/zip\r\n\r\nPK\x03\x04zipdata\r\n"),
              std::string::npos);
    EXPECT_NE(body.find("name=\"submit\"\r\n\r\nsend\r\n"), std::string::npos);
    EXPECT_LT(body.find("name=\"comment\""), body.find("name=\"info\""));

    EXPECT_TRUE(kvl::postMultipart(fields, peer->url("/upload"), "", 30));
    const std::string fieldsOnly = peer->requests().back()["body"];
    EXPECT_NE(fieldsOnly.find("hi there"), std::string::npos);
    EXPECT_EQ(fieldsOnly.find("submit"), std::string::npos);

    EXPECT_THROW(kvl::postMultipart({{"n", 1}}, peer->url("/upload"), "", 30),
                 nlohmann::json::type_error);

    // An archive that exists but cannot be read sends nothing.
    const auto before = peer->requests().size();
    EXPECT_FALSE(kvl::postMultipart(fields, peer->url("/upload"), dir.path, 30));
    EXPECT_EQ(peer->requests().size(), before);
}

TEST_F(CurlUtilsTest, TrustStoreGivenPerCall) {
    kvlt::HttpPeer tlsPeer(true);
    bool ok = false;
    EXPECT_EQ(kvl::httpGet(tlsPeer.url("/body"), ok, tlsPeer.certFile()), "hello");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(
        kvl::postMultipart({{"a", "b"}}, tlsPeer.url("/upload"), "", 30, tlsPeer.certFile()));
}

TEST_F(CurlUtilsTest, MultipartPostSucceedsOnlyWith200) {
    const nlohmann::json fields = {{"a", "b"}};
    EXPECT_FALSE(kvl::postMultipart(fields, peer->url("/status/201"), "", 30));
    EXPECT_FALSE(kvl::postMultipart(fields, peer->url("/redirect"), "", 30));
    EXPECT_FALSE(kvl::postMultipart(fields, closedPortUrl(), "", 30));
    const auto before = peer->requests().size();
    EXPECT_FALSE(kvl::postMultipart(fields, "", "", 30));
    EXPECT_EQ(peer->requests().size(), before);
}

TEST_F(CurlUtilsTest, ReachableWhateverTheStatus) {
    EXPECT_TRUE(kvl::isUrlReachable(peer->url("/status/405")));
    EXPECT_TRUE(kvl::isUrlReachable(peer->url("/body")));
    EXPECT_FALSE(kvl::isUrlReachable(closedPortUrl()));
}

TEST(UrlForLog, DropsCredentialsQueryAndFragment) {
    EXPECT_EQ(kvl::urlForLog("https://user:pw@host.example:8443/a/b?token=x#frag"),
              "https://host.example:8443/a/b");
    EXPECT_EQ(kvl::urlForLog("http://host.example/"), "http://host.example/");
    EXPECT_EQ(kvl::urlForLog("not a url"), "<invalid url>");
}

}  // namespace
