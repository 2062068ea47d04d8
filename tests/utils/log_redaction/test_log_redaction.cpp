// The one redaction of outside texts: what an attacker who reads a log, an archive or a usage
// event would look for (a password, a token, an Authorization header, a URL's user and password,
// a form's secret) is never there, and what is no secret stays readable.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/LogRedaction.h"

using json = nlohmann::json;

TEST(LogRedaction, SecretNames) {
    for (const char* name :
         {"password", "Passwd", "sessionToken", "access_token", "Authorization", "X-Auth-Token",
          "Cookie", "Set-Cookie", "credentials", "apiKey", "api_key", "X-Api-Key", "private.key",
          "client_secret", "ptrn", "room"})
        EXPECT_TRUE(kvl::isSecretKey(name)) << name;
    for (const char* name :
         {"hostname", "extension", "app", "url", "method", "Content-Type", "key", "id", "serial"})
        EXPECT_FALSE(kvl::isSecretKey(name)) << name;
}

TEST(LogRedaction, TextsLoseTheirSecretsAndKeepTheRest) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"Authorization: Bearer abc.def", "Authorization: <redacted>"},
        {"proxy-authorization:Basic dXNlcjpwdw==", "proxy-authorization: <redacted>"},
        {"X-Api-Key: k3y", "X-Api-Key: <redacted>"},
        {"Content-Type: text/plain", "Content-Type: text/plain"},
        {"https://user:pw@pbx.example:8443/a/b?x=1#f",
         "https://<redacted>@pbx.example:8443/a/b?x=1#f"},
        {"see ftp://me@host.example/ and http://other.example/",
         "see ftp://<redacted>@host.example/ and http://other.example/"},
        {"https://pbx.example/api?user=100&token=t0k&lang=en#top",
         "https://pbx.example/api?user=100&token=<redacted>&lang=en#top"},
        {"https://pbx.example/api?Password=pw", "https://pbx.example/api?Password=<redacted>"},
        {"name=a&password=hunter2&api_key=k", "name=a&password=<redacted>&api_key=<redacted>"},
        {"request failed: access_token=t0k, retry",
         "request failed: access_token=<redacted>, retry"},
        {R"({"user":"100","password":"pw"})", R"({"password":"<redacted>","user":"100"})"},
        {"mail me at someone@example.org", "mail me at someone@example.org"},
        {"a = b", "a = b"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kvl::redactText(c.text), c.shown) << c.text;
}

TEST(LogRedaction, MessagesAreRedactedAtAnyDepth) {
    // An httprequest as a web application sends it, with a secret in each of its places.
    const json request = {
        {"id", "h1"},
        {"message", "M_KORVEL"},
        {"msgdata",
         {{"command", "httprequest"},
          {"params",
           {{"url", "https://admin:url-pw@pbx.example/api?session=1&token=query-t0k"},
            {"method", "POST"},
            {"httpheader", {"Accept: */*", "Authorization: Bearer header-t0k"}},
            {"postfields", "user=100&password=form-pw"},
            {"nested", {{"pbx", {{"password", "nested-pw"}, {"hostname", "pbx.example"}}}}}}}}}};
    const std::string shown = kvl::redactedMessageText(request.dump());
    for (const char* secret :
         {"url-pw", "admin", "query-t0k", "header-t0k", "form-pw", "nested-pw"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    for (const char* kept : {"pbx.example", "Accept: */*", "session=1", "user=100", "POST"})
        EXPECT_NE(shown.find(kept), std::string::npos) << kept << " in " << shown;

    // A form body in JSON form, a chunk's piece of text and a received body show no content.
    const json replies = json::array(
        {{{"postfields", R"({"login":"100","secret":"json-s3cret"})"}},
         {{"message", "C_KORVEL"}, {"chunk", R"(ta":{"password":"chunk-pw"}})"}, {"chunkNum", 2}},
         {{"msgdata", {{"status", "ok"}, {"responseData", "eyJ0b2tlbiI6InQifQA="}}}}});
    EXPECT_EQ(kvl::redactSecrets(replies),
              json::array({{{"postfields", R"({"login":"100","secret":"<redacted>"})"}},
                           {{"message", "C_KORVEL"}, {"chunk", "<28 bytes>"}, {"chunkNum", 2}},
                           {{"msgdata", {{"status", "ok"}, {"responseData", "<20 bytes>"}}}}}));

    EXPECT_EQ(kvl::redactedMessageText("not json {"), "<10 bytes, not JSON>");
    EXPECT_EQ(kvl::redactedLogText(json{{"text", std::string(2000, 'x')}}.dump()).size(), 512u);
}

TEST(LogRedaction, EventsLeaveSecretMembersOut) {
    const json data = {{"pbx", {{"hostname", "pbx.example"}, {"password", "pw"}}},
                       {"apiKey", "k"},
                       {"credentials", {{"secret", "s"}}},
                       {"list", {{{"sessionToken", "t"}, {"n", 1}}}}};
    EXPECT_EQ(kvl::withoutSecrets(data),
              (json{{"pbx", {{"hostname", "pbx.example"}}}, {"list", {{{"n", 1}}}}}));
}
