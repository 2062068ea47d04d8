#pragma once

// What an update object needs of the updater run: where packages go, where they come from, whom
// their signatures must chain to and which package database installs go into.

#include <string>

namespace kvl {

// The certificate of the maker's package signer, which every downloaded package's signature must
// chain to.
extern const char kBuiltInPackageSigner[];

struct UpdateContext {
    // The update folder, kept private to the updater (mode 0700, its own).
    std::string folder;
    // "https://" + update host + "/integrations/".
    std::string baseUrl;
    // The certificates, in PEM text, that a package's signature must chain to; nothing else is
    // trusted, and an empty text trusts nothing.
    std::string signers = kBuiltInPackageSigner;
    // A PEM file of certificates that the transfers trust besides the system's store; empty: the
    // system's store alone. (Builds with the test seams only.)
    std::string transferTrustFile;
    // The root folder of the package database that installs and package queries use (dpkg's
    // --root, its maintainer scripts run without chroot); empty: the system's own. (Builds with
    // the test seams only.)
    std::string installRoot;
};

}  // namespace kvl
