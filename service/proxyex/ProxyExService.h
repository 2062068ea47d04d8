#pragma once

// The proxy-exception run mode: puts the local integration host name on the current user's
// proxy-bypass list and maps it to 127.0.0.1 in the hosts file, then ends. Running it again
// changes nothing.

#include <memory>
#include <string>

#include "service/Service.h"

namespace kvl {

class ProxyExService : public Service {
  public:
    // host: the local integration host name; empty: the product's.
    static std::unique_ptr<ProxyExService> create(const std::string& host = {});
};

class ProxyExServiceImpl : public ProxyExService {
  public:
    explicit ProxyExServiceImpl(std::string host);
    void run(int argc, char** argv) override;

  private:
    const std::string host_;
};

}  // namespace kvl
