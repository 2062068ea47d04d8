#pragma once

// Reading the bodies the usage reporter posts: "event=<name>&data=<escaped JSON>&context=<escaped
// JSON>", percent-encoded with libcurl's escaping.

#include <map>
#include <sstream>
#include <string>

#include <curl/curl.h>

namespace kvlt {

inline std::string urlEscape(const std::string& text) {
    char* raw = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string result = raw ? raw : "";
    curl_free(raw);
    return result;
}

inline std::string urlUnescape(const std::string& text) {
    int length = 0;
    char* raw = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    std::string result = raw ? std::string(raw, static_cast<size_t>(length)) : "";
    curl_free(raw);
    return result;
}

// The pairs of a posted body by key, their values unescaped.
inline std::map<std::string, std::string> queryPairs(const std::string& body) {
    std::map<std::string, std::string> pairs;
    std::istringstream in(body);
    for (std::string pair; std::getline(in, pair, '&');)
        pairs[pair.substr(0, pair.find('='))] = urlUnescape(pair.substr(pair.find('=') + 1));
    return pairs;
}

}  // namespace kvlt
