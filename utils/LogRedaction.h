#pragma once

// The one redaction of the program's outside texts, for its logs (every run mode's, and the
// synchronisation program's), the archives it sends and its usage events: passwords, tokens and
// authorization data are replaced by "<redacted>" (or, in usage events, left out), so that no
// secret of an application reaches a log or a server. One list of names says what a secret is.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvl {

inline constexpr const char* kRedacted = "<redacted>";

// Whether a member, header or parameter of this name holds a secret: names containing, with ASCII
// case and the separators '_', '-' and '.' ignored, "pass", "pwd", "secret", "token", "auth",
// "bearer", "jwt", "cookie", "apikey", "credential", "accesskey", "privatekey", "signature", "ptrn"
// (a screen-sharing room's key) or "room" (the screen-sharing room itself), and names with the
// word "pin" or "otp" ("userPin", "OTP_CODE"; not "mapping"). A percent-encoded name is decoded
// first ("pass%77ord"). A bare "key", "session" or "code" is no secret.
bool isSecretKey(std::string_view key);

// The text with the secrets it may carry in the clear replaced by "<redacted>":
// - every header line of a secret's name, also with blanks around the name or after another
//   header and CRLF ("Authorization : Bearer x" gives "Authorization: <redacted>");
// - the user and password of a URL ("https://user:pw@host/" gives "https://<redacted>@host/");
// - the value of every parameter of a secret's name, in a URL's query or fragment, a form body or
//   free text ("a=1&password=x" gives "a=1&password=<redacted>"; "#access_token=", "user[pin]="),
//   of an OAuth "code" in a query, fragment or form, and a percent-encoded value that holds a
//   secret once decoded;
// - the value of every quoted member or pair of a secret's name in a text that is no JSON of its
//   own ("data={"password":"x"}", an escaped JSON text, ["password","x"]);
// - the token of every "Bearer <token>";
// - a JSON text (an object, an array or a string) as redactSecrets redacts the value (written
//   compactly).
std::string redactText(std::string_view text);

// A copy of the value with every member that holds a secret (at any depth) replaced by
// "<redacted>" and every text redacted as redactText does; so is the element after a secret's
// name in an array (["password","X"]) and the "value" of an object whose "name" or "key" is a
// secret's. The authorization data of an "authorize" command (msgdata.msgdata) is replaced whole
// but for its "app" member. What cannot be redacted member by member is shown by its length only
// ("<N bytes>"): the piece of a longer text that a "C_KORVEL" chunk carries ("chunk") and the
// received body of an HTTP request ("responseData", base64).
nlohmann::json redactSecrets(const nlohmann::json& value);

// A copy of the value without its members that hold a secret (at any depth), without the pairs of
// a secret's name and its value in arrays, and with every text redacted as redactText does: what
// an event may carry to a server.
nlohmann::json withoutSecrets(const nlohmann::json& value);

// The redacted text of a message for a log line (compact JSON); a text that is not JSON is not
// shown, only its length ("<N bytes, not JSON>").
std::string redactedMessageText(const std::string& text);

// redactedMessageText shortened with truncateMiddle.
std::string redactedLogText(const std::string& text);

}  // namespace kvl
