#pragma once

// The form of a message's text for a debug log line: passwords, tokens and authorization data are
// replaced by "<redacted>", so that no secret of an application reaches the log.

#include <string>

#include <nlohmann/json.hpp>

namespace kvl {

inline constexpr const char* kRedacted = "<redacted>";

// Whether a member of this name holds a secret: names containing (ASCII case ignored) "pass",
// "secret", "token", "auth", "cookie", "credential", "ptrn" (a screen-sharing room's key) or
// "room" (the screen-sharing room itself).
bool isSecretKey(const std::string& key);

// A copy of the value with every member that holds a secret (at any depth) replaced by
// "<redacted>". The authorization data of an "authorize" command (msgdata.msgdata) is replaced
// whole but for its "app" member.
nlohmann::json redactSecrets(const nlohmann::json& value);

// The shortened (truncateMiddle), redacted text of a message for a log line; a text that is not
// JSON is not shown, only its length.
std::string redactedLogText(const std::string& text);

}  // namespace kvl
