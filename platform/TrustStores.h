#pragma once

// The certificate stores that browsers and other programs trust, and the one certificate of ours
// that goes into them: the local endpoint's certificate authority. Every store holds it under one
// fixed name, so that putting it in again changes nothing and a new authority replaces the old:
//   - a user's NSS databases (certutil of libnss3-tools, always run from an argument vector):
//     ~/.pki/nssdb, which Chromium and other NSS programs read, and the cert9.db of every Firefox
//     profile under ~/.mozilla/firefox; trust "C,," (a CA for TLS servers), nickname
//     kTrustNickname;
//   - the system store: kSystemTrustFileName in /usr/local/share/ca-certificates, then
//     update-ca-certificates. Tests redirect it with $KORVEL_SYSTEM_TRUST_DIR: the file then goes
//     to its "local" folder and update-ca-certificates writes its bundle and links below "certs"
//     there, reading nothing of the machine's own store.
// Only the certificate's public text is handled here; failures are logged and reported, never
// thrown.

#include <string>
#include <vector>

namespace platform {

constexpr const char* kTrustNickname = "Korvel local endpoint CA";
constexpr const char* kSystemTrustFileName = "korvel-local-ca.crt";

enum class TrustChange {
    unchanged,  // the store already was as asked
    changed,    // the certificate was put in, replaced or taken out
    failed,     // logged
};

// The NSS databases of a user's browsers below the home folder: ~/.pki/nssdb (also when it does
// not exist yet) and each Firefox profile folder under ~/.mozilla/firefox that holds a cert9.db.
std::vector<std::string> userCertificateDatabases(const std::string& home);

// Makes the NSS database in the folder hold exactly this certificate under the nickname, trusted
// as "C,,"; other certificates under the nickname are taken out. A missing database is created
// (empty password, folder 0700). certificateFile holds the same PEM text, for certutil to read.
// When the caller is root, certutil runs with the rights of the folder's owner.
TrustChange trustInDatabase(const std::string& folder, const std::string& certificatePem,
                            const std::string& certificateFile);

// Takes every certificate under the nickname out of the NSS database in the folder; a missing
// database is left alone.
TrustChange untrustInDatabase(const std::string& folder);

// The certificate's file in the system store.
std::string systemTrustFile();

// Puts the certificate into the system store (replacing an older one of ours) and runs
// update-ca-certificates; nothing is run when it is there already.
TrustChange trustInSystemStore(const std::string& certificatePem);

// Replaces our certificate in the system store by this one, only where an older one of ours is
// there: a store we never put it in stays untouched.
TrustChange refreshSystemStore(const std::string& certificatePem);

// Takes our certificate out of the system store and rebuilds it (update-ca-certificates --fresh).
TrustChange untrustInSystemStore();

}  // namespace platform
