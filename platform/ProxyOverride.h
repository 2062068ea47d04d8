#pragma once

// The proxy-bypass list of the current user ("ProxyOverride" of the Internet settings): entries
// separated by ";". Where the list is kept is the store's business.

#include <optional>
#include <string>

namespace platform {

class ProxyOverrideStore {
  public:
    virtual ~ProxyOverrideStore() = default;
    // False when the settings cannot be opened at all.
    virtual bool available() = 0;
    // The list; std::nullopt when the value cannot be read (a missing value reads as empty).
    virtual std::optional<std::string> read() = 0;
    virtual bool write(const std::string& list) = 0;
};

// Whether the list holds host as one whole entry (blanks around entries and ASCII case aside).
bool proxyOverrideLists(const std::string& list, const std::string& host);

// The list with "host;" added, a ";" put first when the list does not end in one.
std::string proxyOverrideWith(const std::string& list, const std::string& host);

// 1 when host is listed already, 0 when it was written; -1 the value cannot be read, -2 the
// settings cannot be opened, -3 the write failed; -1 as well for an empty host.
int addProxyOverride(ProxyOverrideStore& store, const std::string& host);

}  // namespace platform
