#include "platform/ProxyOverride.h"

#include <boost/algorithm/string.hpp>
#include <vector>

namespace platform {

bool proxyOverrideLists(const std::string& list, const std::string& host) {
    std::vector<std::string> entries;
    boost::algorithm::split(entries, list, boost::algorithm::is_any_of(";"));
    for (auto& entry : entries) {
        if (boost::algorithm::iequals(boost::algorithm::trim_copy(entry), host))
            return true;
    }
    return false;
}

std::string proxyOverrideWith(const std::string& list, const std::string& host) {
    std::string result = list;
    if (!result.empty() && result.back() != ';')
        result += ';';
    return result + host + ";";
}

int addProxyOverride(ProxyOverrideStore& store, const std::string& host) {
    if (host.empty())
        return -1;
    if (!store.available())
        return -2;
    const auto list = store.read();
    if (!list)
        return -1;
    if (proxyOverrideLists(*list, host))
        return 1;
    return store.write(proxyOverrideWith(*list, host)) ? 0 : -3;
}

}  // namespace platform
