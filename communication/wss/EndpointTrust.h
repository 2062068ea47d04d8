#pragma once

// Trust in the local endpoint's certificate authority where the browsers look: the per-session
// instance keeps it in its user's NSS databases, the installation puts it into the system store,
// and the removal takes it out of all of them. Only the authority's public certificate goes
// anywhere, and only one whose name constraints hold it to loopback names. Failures are logged;
// none of these throws.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "communication/wss/TlsMaterial.h"
#include "ext/Clock.h"

namespace wss {

// Puts the folder's authority into the NSS databases of the home folder's user. True when every
// one of them holds it afterwards.
bool trustInUserStores(const TlsSettings& settings, const std::string& home);

// Takes the authority out of the NSS databases of the home folder's user.
void untrustInUserStores(const std::string& home);

// The same for every user (uid 1000 and above) whose home folder exists; for the removal, as root.
void untrustForAllUsers();

// Makes sure the credentials exist, then puts the authority into the system store.
bool trustInSystemStore(const TlsSettings& settings);

// Where the system store holds an older authority of ours, puts the current one in its place.
void refreshSystemTrust(const TlsSettings& settings);

// Keeps the NSS databases of the calling user holding the authority: once right after
// construction, on a thread of its own, and again each time the authority's certificate file
// changed (looked at every checkMs). The destructor stops and joins the thread.
class UserTrustKeeper {
  public:
    UserTrustKeeper(TlsSettings settings, std::string home, std::int32_t checkMs = 60000);
    ~UserTrustKeeper();

    UserTrustKeeper(const UserTrustKeeper&) = delete;
    UserTrustKeeper& operator=(const UserTrustKeeper&) = delete;

  private:
    void run();

    const TlsSettings settings_;
    const std::string home_;
    const std::int32_t checkMs_;
    kvl::StopFlag stop_;
    std::thread thread_;
};

}  // namespace wss
