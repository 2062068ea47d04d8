#include "config/LiveUsageSettings.h"

#include <memory>

#include <curl/curl.h>

#include "config/Config.h"
#include "logging/Log.h"
#include "utils/Constants.h"

namespace cfg {

namespace {

std::string urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text)
        return {};
    std::string result = text;
    curl_free(text);
    return result;
}

// True when the text is a host with at most a port: the URL made from it has exactly that host
// and port, so nothing in it changes the scheme, credentials or path of the address.
bool isHostAndPort(const std::string& text) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (text.empty() || !url ||
        curl_url_set(url.get(), CURLUPART_URL, kvl::analyticsUrl(text).c_str(), 0) != CURLUE_OK)
        return false;
    const std::string port = urlPart(url.get(), CURLUPART_PORT);
    return urlPart(url.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port) == text &&
           urlPart(url.get(), CURLUPART_PATH) == kvl::analyticsPath;
}

}  // namespace

std::string LiveUsageSettings::getString(const std::string& key, const std::string& fallback) {
    return getFrom<std::string>(config, key, fallback);
}

void LiveUsageSettings::setString(const std::string& key, const std::string& value) {
    config.set(key, value);
}

json LiveUsageSettings::getJson(const std::string& key, const json& fallback) {
    if (fallback.is_object())
        return getFrom<json>(config, key, fallback);
    return config.get(key, fallback);
}

std::string hostSetting(LiveConfig& config, const std::string& key,
                        const std::string& defaultHost) {
    const std::string host = getFrom<std::string>(config, key, defaultHost);
    if (isHostAndPort(host))
        return host;
    KLOG_WARN("'{}' value '{}' is not a host name with an optional port, using {}", key, host,
              defaultHost);
    return defaultHost;
}

kvl::UsageReporterOptions usageReporterOptions(LiveConfig& config) {
    kvl::UsageReporterOptions options;
    options.settings = std::make_shared<LiveUsageSettings>(config);
    options.analyticsHost =
        hostSetting(config, kAnalyticsHostKey, std::string(kvl::defaultAnalyticsHost));
    options.caFile = getFrom<std::string>(config, kAnalyticsCaFileKey, "");
    return options;
}

void configureUsageReporter(ConfigType type) {
    kvl::UsageReporter::configure(std::function<kvl::UsageReporterOptions()>(
        [type] { return usageReporterOptions(liveConfigOf(type)); }));
}

}  // namespace cfg
