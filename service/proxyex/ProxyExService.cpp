#include "service/proxyex/ProxyExService.h"

#include <utility>

#include "communication/wss/TlsMaterial.h"
#include "logging/Log.h"
#include "platform/PlatformApi.h"

namespace kvl {

ProxyExServiceImpl::ProxyExServiceImpl(std::string host)
    : host_(host.empty() ? std::string(wss::kDefaultLocalHostName) : std::move(host)) {}

void ProxyExServiceImpl::run(int /*argc*/, char** /*argv*/) {
    const int proxy = kvl_platform_add_proxy_override(host_.c_str());
    if (proxy < 0)
        KLOG_ERROR("couldn't add host '{}' to proxy exceptions, rcode {}", host_, proxy);
    else if (proxy == 1)
        KLOG_INFO("host '{}' is already among proxy exceptions", host_);
    else
        KLOG_INFO("added host '{}' to proxy exceptions", host_);

    const int hosts = kvl_platform_add_hosts_entry(host_.c_str());
    if (hosts < 0)
        KLOG_ERROR("couldn't add hosts entry for '{}', rcode {}", host_, hosts);
    else if (hosts == 1)
        KLOG_INFO("there is already an entry for '{}' in hosts file", host_);
    else
        KLOG_INFO("added '{}' to hosts file", host_);
}

std::unique_ptr<ProxyExService> ProxyExService::create(const std::string& host) {
    return std::make_unique<ProxyExServiceImpl>(host);
}

}  // namespace kvl
