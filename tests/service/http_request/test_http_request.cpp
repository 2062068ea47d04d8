#include <condition_variable>
#include <mutex>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "ext/Clock.h"
#include "logging/Strings.h"
#include "service/websocket/HttpRequestExecutor.h"
#include "support/Command.h"
#include "support/HttpPeer.h"

namespace {

const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new kvlt::CurlEnvironment);

nlohmann::json requestOf(nlohmann::json params, nlohmann::json timeout = nullptr) {
    nlohmann::json msgdata = {{"command", "httprequest"}, {"params", std::move(params)}};
    if (!timeout.is_null())
        msgdata["timeout"] = timeout;
    return {{"message", "M_KORVEL"}, {"id", "r1"}, {"source", "c1"}, {"msgdata", msgdata}};
}

std::string encodedBody(const std::string& body) {
    std::string bytes = body;
    bytes.push_back('\0');
    return kvl::base64Encode(bytes.data(), bytes.size());
}

std::string decodeBase64(const std::string& text) {
    return kvlt::commandOutput("printf %s '" + text + "' | base64 -d");
}

// Performs one request directly, with nothing stopping it.
nlohmann::json perform(const nlohmann::json& request, bool verify = true) {
    std::atomic<bool> stop{false};
    const auto reply = kvl::HttpRequestExecutor::performHttpRequest(stop, request, verify);
    return reply ? reply->msgdata() : nlohmann::json("no reply");
}

// Replies collected from a pool.
struct Replies {
    std::mutex mutex;
    std::vector<nlohmann::json> all;
    kvl::HttpRequestExecutor::ReplySink sink() {
        return [this](const nlohmann::json& request, const kvl::HttpRequestReply& reply) {
            std::lock_guard<std::mutex> lock(mutex);
            all.push_back({{"id", request["id"]}, {"msgdata", reply.msgdata()}});
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return all.size();
    }
};

class HttpRequestTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer = new kvlt::HttpPeer(); }
    static void TearDownTestSuite() { delete peer; }
    static kvlt::HttpPeer* peer;
};
kvlt::HttpPeer* HttpRequestTest::peer = nullptr;

TEST_F(HttpRequestTest, ReplyShapeForAnsweredRequests) {
    struct Case {
        std::string path;
        long code;
        std::string body;
        nlohmann::json contentType;
    };
    const Case cases[] = {
        {"/body", 200, "hello", "text/plain"},     {"/empty", 200, "", "text/plain"},
        {"/nocontenttype", 200, "abc", nullptr},   {"/status/404", 404, "status 404", "text/plain"},
        {"/redirect", 200, "hello", "text/plain"},  // followed
    };
    for (const Case& c : cases) {
        const nlohmann::json reply = perform(requestOf({{"url", peer->url(c.path)}}));
        EXPECT_EQ(reply, (nlohmann::json{{"status", "ok"},
                                         {"responseCode", c.code},
                                         {"responseData", encodedBody(c.body)},
                                         {"contentType", c.contentType}}))
            << c.path;
    }
    EXPECT_EQ(encodedBody(""), "AA==");
}

TEST_F(HttpRequestTest, MethodsBodiesAndHeaders) {
    struct Case {
        nlohmann::json method;
        std::string sentMethod;
        std::string sentBody;
    };
    const Case cases[] = {
        {"POST", "POST", "a=1&b=2"}, {"post", "GET", ""}, {"PUT", "PUT", ""},
        {nullptr, "GET", ""},        {42, "GET", ""},     {"HEAD", "HEAD", ""},
    };
    for (const Case& c : cases) {
        nlohmann::json params = {{"url", peer->url("/echo?x=1")},
                                 {"postfields", "a=1&b=2"},
                                 {"httpheader", {"X-Kvlt: one", 7, "X-Other: two"}}};
        if (!c.method.is_null())
            params["method"] = c.method;
        const nlohmann::json reply = perform(requestOf(params));
        EXPECT_EQ(reply["status"], "ok") << c.method;
        const nlohmann::json sent = peer->requests().back();
        EXPECT_EQ(sent["method"], c.sentMethod) << c.method;
        EXPECT_EQ(sent["body"], c.sentBody) << c.method;
        EXPECT_EQ(sent["headers"]["x-kvlt"], "one");
        EXPECT_EQ(sent["headers"]["x-other"], "two");
    }
}

TEST_F(HttpRequestTest, ServerAuthenticationKinds) {
    struct Case {
        std::string path;
        std::string auth;
        std::string password;
        long code;
    };
    const Case cases[] = {
        {"/digest", "Digest", "secret", 200}, {"/digest", "ntlm", "secret", 200},
        {"/digest", "any", "wrong", 401},     {"/basic", "basic", "secret", 200},
        {"/basic", "digest", "secret", 401},
    };
    for (const Case& c : cases) {
        const nlohmann::json reply = perform(requestOf({{"url", peer->url(c.path)},
                                                        {"auth", c.auth},
                                                        {"username", "kvlt"},
                                                        {"password", c.password}}));
        EXPECT_EQ(reply["responseCode"], c.code) << c.path << " " << c.auth;
    }
}

TEST_F(HttpRequestTest, InvalidParametersAndRefusedUrls) {
    nlohmann::json noParams = requestOf(nullptr);
    noParams["msgdata"].erase("params");
    const nlohmann::json invalid = {
        {"type", "error"}, {"reason", "invalid_params"}, {"error", "invalid_params"}};
    EXPECT_EQ(perform(noParams), invalid);
    EXPECT_EQ(perform(requestOf("text")), invalid);
    const nlohmann::json empty = {{"type", "error"},
                                  {"reason", "invalid_params"},
                                  {"status", "error"},
                                  {"error", "invalid_params"},
                                  {"desc", "empty 'url' or 'method'"}};
    EXPECT_EQ(perform(requestOf({{"method", "GET"}})), empty);
    EXPECT_EQ(perform(requestOf({{"url", peer->url("/body")}, {"method", ""}})), empty);

    kvlt::TempDir dir{"kvl_wss_test_"};
    std::ofstream(dir.file("secret")) << "local";
    for (const std::string& url :
         {"file://" + dir.file("secret"), std::string("gopher://127.0.0.1/")}) {
        const nlohmann::json reply = perform(requestOf({{"url", url}}));
        EXPECT_EQ(reply["type"], "request_failed") << url;
        EXPECT_EQ(reply["status"], "error");
        EXPECT_EQ(reply["desc"], "Unsupported protocol");
    }
}

TEST(HttpRequestTls, SelfSignedServerNeedsVerificationOff) {
    kvlt::TempDir certDir{"kvl_wss_test_"};
    ASSERT_TRUE(kvlt::makeSelfSignedCert(certDir));
    kvlt::PortPeer server({"openssl", "s_server", "-www", "-accept", "127.0.0.1:{port}", "-cert",
                           certDir.file("cert.pem"), "-key", certDir.file("key.pem")});
    ASSERT_TRUE(server.ready);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    const nlohmann::json refused = perform(requestOf({{"url", url}}), true);
    EXPECT_EQ(refused["type"], "request_failed");
    const nlohmann::json accepted = perform(requestOf({{"url", url}}), false);
    EXPECT_EQ(accepted["status"], "ok");
    EXPECT_EQ(accepted["responseCode"], 200);
}

TEST(HttpRequestSilentServer, TimeoutAndStopDuringTransfer) {
    kvlt::PortPeer silent({"nc", "-lk", "127.0.0.1", "{port}"});
    ASSERT_TRUE(silent.ready);
    const std::string url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";

    const nlohmann::json late = perform(requestOf({{"url", url}}, "1"));
    EXPECT_EQ(late["type"], "request_failed");
    EXPECT_EQ(late["desc"], "Timeout was reached");

    Replies replies;
    auto executor = std::make_unique<kvl::HttpRequestExecutor>(
        4, [] { return true; }, replies.sink());
    executor->httpRequest(requestOf({{"url", url}}));  // no time limit of its own
    kvl::sleepMs(300);                                 // let the transfer start
    kvl::TimePoint start;
    kvl::stampNow(start);
    executor.reset();
    // A hang guard on a loaded machine: the stop takes well under a second when it works.
    EXPECT_LT(kvl::elapsedMs(start), 15000);
    EXPECT_EQ(replies.count(), 0u);
}

TEST_F(HttpRequestTest, FiveRequestsOnAPoolOfFour) {
    Replies replies;
    kvl::HttpRequestExecutor executor(
        4, [] { return true; }, replies.sink());
    for (int i = 0; i < 5; ++i) {
        nlohmann::json request = requestOf({{"url", peer->url("/gate")}});
        request["id"] = "r" + std::to_string(i);
        executor.httpRequest(request);
    }
    auto stats = [&] {
        std::atomic<bool> stop{false};
        const auto reply = kvl::HttpRequestExecutor::performHttpRequest(
            stop, requestOf({{"url", peer->url("/stats")}}), true);
        const std::string encoded = reply->data["responseData"];
        std::string text = decodeBase64(encoded);
        text.pop_back();
        return nlohmann::json::parse(text);
    };
    ASSERT_TRUE(kvlt::eventually([&] { return stats()["active"] == 4; }));
    kvl::sleepMs(300);
    EXPECT_EQ(stats()["arrived"], 4);  // the fifth waits for a free place
    EXPECT_EQ(replies.count(), 0u);
    peer->openGate();
    ASSERT_TRUE(kvlt::eventually([&] { return replies.count() == 5; }));
    EXPECT_EQ(stats()["arrived"], 5);
    std::lock_guard<std::mutex> lock(replies.mutex);
    for (const nlohmann::json& reply : replies.all)
        EXPECT_EQ(reply["msgdata"]["responseData"], encodedBody("gate"));
}

}  // namespace
