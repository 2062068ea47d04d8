// The one redaction of outside texts: what an attacker who reads a log, an archive or a usage
// event would look for (a password, a token, an Authorization header, a URL's user and password,
// a form's secret) is never there, and what is no secret stays readable.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/LogRedaction.h"

using json = nlohmann::json;

TEST(LogRedaction, SecretNames) {
    for (const char* name : {"password",
                             "Passwd",
                             "sessionToken",
                             "access_token",
                             "Authorization",
                             "X-Auth-Token",
                             "Cookie",
                             "Set-Cookie",
                             "credentials",
                             "apiKey",
                             "api_key",
                             "X-Api-Key",
                             "private.key",
                             "client_secret",
                             "ptrn",
                             "room",
                             "pwd",
                             "userPwd",
                             "jwt",
                             "id_jwt",
                             "otp",
                             "OTPCode",
                             "sms_otp",
                             "pin",
                             "PIN",
                             "userPin",
                             "pin2",
                             "pin_code",
                             "bearer",
                             "accessKey",
                             "AWS_ACCESS_KEY",
                             "signature",
                             "X-Amz-Signature",
                             "pass%77ord",
                             "pass%2577ord",
                             "user[password]"})
        EXPECT_TRUE(kvl::isSecretKey(name)) << name;
    // Ordinary names stay readable, also where a short secret word hides inside a longer one.
    for (const char* name :
         {"hostname", "extension", "app",     "url",      "method",    "Content-Type",
          "key",      "id",        "serial",  "session",  "sessionId", "code",
          "ping",     "mapping",   "spinner", "shipping", "footprint", "hotplug",
          "opinion",  "signal",    "design",  "%zz"})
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
        // Header lines with blanks around the name, and the second header of a block.
        {" Authorization: Bearer abc", " Authorization: <redacted>"},
        {"Authorization : Basic dXNlcjpwdw==", "Authorization: <redacted>"},
        {"Accept: */*\r\nAuthorization: Basic dXNlcjpwdw==\r\nHost: pbx.example",
         "Accept: */*\r\nAuthorization: <redacted>\r\nHost: pbx.example"},
        {"X-OTP: 123456\nX-Request: 1", "X-OTP: <redacted>\nX-Request: 1"},
        // A token without its header.
        {"sending Bearer eyJhbGciOi.eyJzdWIi.c2ln~+/= now", "sending Bearer <redacted> now"},
        {"bearer\tabc", "bearer\t<redacted>"},
        {"the bearer's name", "the bearer's name"},
        // Percent-encoded and nested names, the new keys, fragments and OAuth codes.
        {"user=100&pass%77ord=hunter2", "user=100&pass%77ord=<redacted>"},
        {"user[name]=a&user[password]=b", "user[name]=a&user[password]=<redacted>"},
        {"pwd=1&jwt=2&otp=3&pin=4&bearer=5&accessKey=6&signature=7&key=8&session=9",
         "pwd=<redacted>&jwt=<redacted>&otp=<redacted>&pin=<redacted>&bearer=<redacted>&"
         "accessKey=<redacted>&signature=<redacted>&key=8&session=9"},
        {"https://app.example/cb#access_token=t0k&state=s",
         "https://app.example/cb#access_token=<redacted>&state=s"},
        {"https://app.example/cb?code=c0de&state=s",
         "https://app.example/cb?code=<redacted>&state=s"},
        {"https://app.example/a?jwt=j&x=1&pwd=p",
         "https://app.example/a?jwt=<redacted>&x=1&pwd=<redacted>"},
        {"grant_type=authorization_code&code=c0de",
         "grant_type=authorization_code&code=<redacted>"},
        {"request failed with code=404", "request failed with code=404"},
        // JSON inside a longer text: a form's value, an escaped text, pairs.
        {R"(data={"password":"pw","user":"100"}&x=1)",
         R"(data={"password":"<redacted>","user":"100"}&x=1)"},
        {R"(data=%7B%22password%22%3A%22pw%22%7D&x=1)", "data=<redacted>&x=1"},
        {R"(data=%7B%22user%22%3A%22100%22%7D)", R"(data=%7B%22user%22%3A%22100%22%7D)"},
        {R"(body {\"login\":\"100\",\"pin\":\"1234\"} sent)",
         R"(body {\"login\":\"100\",\"pin\":\"<redacted>\"} sent)"},
        {R"(got {"otp": 123456, "n": 1} and ['pwd', 'p w'])",
         R"(got {"otp": "<redacted>", "n": 1} and ['pwd', '<redacted>'])"},
        {R"(cut {"token":"abc\"def","a":1)", R"(cut {"token":"<redacted>","a":1)"},
        {R"(say "hello world" to "password":"x")",
         R"(say "hello world" to "password":"<redacted>")"},
        // JSON texts: a pair, an object with a secret in a text, a string.
        {R"(["password","X"])", R"(["password","<redacted>"])"},
        {R"([["Authorization","Bearer t"],["Accept","*/*"]])",
         R"([["Authorization","<redacted>"],["Accept","*/*"]])"},
        {R"({"note":"Accept: a\r\nAuthorization: Bearer t","body":"{\"pin\":\"1\"}"})",
         R"({"body":"{\"pin\":\"<redacted>\"}","note":"Accept: a\r\nAuthorization: <redacted>"})"},
        {R"("login with password=pw")", R"("login with password=<redacted>")"},
        {R"([{"name":"password","value":"pw"},{"name":"user","value":"100"}])",
         R"([{"name":"password","value":"<redacted>"},{"name":"user","value":"100"}])"},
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
    // A pair leaves with its name; a name-and-value object keeps its name only.
    EXPECT_EQ(kvl::withoutSecrets(json::array({"user", "100", "otp", "123456", "x"})),
              json::array({"user", "100", "x"}));
    EXPECT_EQ(kvl::withoutSecrets(json{{"key", "accessKey"}, {"value", "k"}}),
              (json{{"key", "accessKey"}}));
}
